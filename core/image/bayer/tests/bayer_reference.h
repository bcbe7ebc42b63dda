// Slow, literal versions of the six demosaic algorithms, written pixel by
// pixel from their definitions with no regard for speed, and the helpers the
// tests share. The optimised kernels must match them bit for bit.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

#include "core/image/bayer/bayer_to_color.h"
#include "core/image/bayer/fourth_channel.h"

namespace Quilvex2::bayer_test {

// A mosaic: samples as plain integers (0..255 for 8-bit, 0..65535 for 16-bit).
struct Mosaic {
    // Samples are stored row by row without padding. Neither accessor checks its indexes, so code
    // that reaches past an edge must mirror or skip first.
    int rows = 0;
    int cols = 0;
    std::vector<int> samples;
    int s(int y, int x) const { return samples[static_cast<size_t>(y) * cols + x]; }
    int& at(int y, int x) { return samples[static_cast<size_t>(y) * cols + x]; }
};

// What a kernel writes: 16-bit samples to 8-bit channels keep the high byte.
enum class Depth { In8Out8, In16Out8, In16Out16 };

inline int MaxOf(Depth d)
{
    return d == Depth::In8Out8 ? 255 : 65535;
}

// Channels 0, 1, 2 of every pixel, blue first, in the output's value range.
using Colour = std::vector<int>;

inline Mosaic Flat(int rows, int cols, int v)
{
    // Widening before the multiplication keeps the element count from overflowing int.
    return Mosaic{rows, cols, std::vector<int>(static_cast<size_t>(rows) * cols, v)};
}

inline Mosaic Random(int rows, int cols, int maxValue, uint32_t seed)
{
    // The generator's sequence for a seed is fixed by the C++ standard, but the mapping done by
    // the distribution is not, so the mosaic is repeatable within one standard library and may
    // differ in another.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> dist(0, maxValue);
    Mosaic m = Flat(rows, cols, 0);
    for (int& v : m.samples) {
        v = dist(rng);
    }
    return m;
}

// Tile geometry of a tile code: red site (row, column); blue is opposite.
struct Sites {
    int rr, rc, br, bc;
};
inline Sites SitesOf(int tile)
{
    // Bit 1 of the code is the row of red and bit 0 its column, so a code must lie in 0..3. Code 1
    // puts red at (0, 1) and blue at (1, 0); code 3 puts red at (1, 1) and blue at (0, 0).
    return {tile >> 1, tile & 1, 1 - (tile >> 1), 1 - (tile & 1)};
}
inline bool IsRed(int tile, int y, int x)
{
    const Sites t = SitesOf(tile);
    return (y & 1) == t.rr && (x & 1) == t.rc;
}
inline bool IsBlue(int tile, int y, int x)
{
    const Sites t = SitesOf(tile);
    return (y & 1) == t.br && (x & 1) == t.bc;
}
inline bool IsGreenSite(int tile, int y, int x)
{
    return !IsRed(tile, y, x) && !IsBlue(tile, y, x);
}

inline int Clamp(long long v, int maxValue)
{
    // The wide parameter lets callers pass an unreduced 64-bit result; narrowing to int happens
    // after the range is known to fit.
    return v < 0 ? 0 : (v > maxValue ? maxValue : int(v));
}

// Copied sample, and computed value of the sample range, to an output channel.
inline int CopyOut(int v, Depth d)
{
    return d == Depth::In16Out8 ? v >> 8 : v;
}
inline int ComputedOut(long long q, Depth d)
{
    // Clamping has to come before the shift: 70000 is limited to 65535 and gives 255, whereas
    // 70000 >> 8 would be 273.
    const int c = Clamp(q, d == Depth::In8Out8 ? 255 : 65535);
    return d == Depth::In16Out8 ? c >> 8 : c;
}

inline void Put(Colour& out, const Mosaic& m, int y, int x, int b, int g, int r)
{
    const size_t i = (static_cast<size_t>(y) * m.cols + x) * 3;
    out[i] = b;
    out[i + 1] = g;
    out[i + 2] = r;
}

inline int Mod2(int v)
{
    // The remainder of a negative number is negative in C++, so -1 % 2 is -1; the added 2 brings
    // it to 1. EdgeDirectedRef passes differences that can be -1.
    return ((v % 2) + 2) % 2;
}

// ---- Tile replication ----
inline void TileFillPixel(const Mosaic& m, int tile, Depth d, int y, int x, Colour& out)
{
    const Sites t = SitesOf(tile);
    // Top left corner of the 2x2 tile holding the pixel. The four pixels of a tile share its red
    // and blue sample. The whole tile is read, so a pixel of an odd last row or column would reach
    // outside the mosaic.
    const int ty = y - Mod2(y), tx = x - Mod2(x);
    const int red = m.s(ty + t.rr, tx + t.rc);
    const int blue = m.s(ty + t.br, tx + t.bc);
    int green;
    if (IsGreenSite(tile, y, x)) {
        green = CopyOut(m.s(y, x), d);
    } else {
        // The two greens of the tile are at the other two positions.
        const int g1 = m.s(ty + t.rr, tx + t.bc), g2 = m.s(ty + t.br, tx + t.rc);
        // Averaging and dropping the low byte happen in one shift, so the low bytes still count in
        // the sum: 384 and 128 give 512 >> 9 = 1, while shifting each first would give (1 + 0) >>
        // 1 = 0.
        green = d == Depth::In16Out8 ? (g1 + g2) >> 9 : (g1 + g2) >> 1;
    }
    Put(out, m, y, x, CopyOut(blue, d), green, CopyOut(red, d));
}

inline Colour TileReplicationRef(const Mosaic& m, int tile, Depth d)
{
    Colour out(static_cast<size_t>(m.rows) * m.cols * 3);
    for (int y = 0; y < m.rows; ++y)
        for (int x = 0; x < m.cols; ++x)
            TileFillPixel(m, tile, d, y, x, out);
    return out;
}

// ---- Edge-directed replication ----
inline Colour EdgeDirectedRef(const Mosaic& m, int tile, Depth d)
{
    Colour out(static_cast<size_t>(m.rows) * m.cols * 3);
    const Sites t = SitesOf(tile);
    for (int y = 0; y < m.rows; ++y) {
        for (int x = 0; x < m.cols; ++x) {
            int green;
            if (IsGreenSite(tile, y, x)) {
                green = CopyOut(m.s(y, x), d);
            } else if (y == 0 || y == m.rows - 1) {
                // The first and last row lack a vertical pair. Flipping the lowest column bit
                // picks the other pixel of the same tile row, which is green beside a red or blue
                // site: column 4 reads 5 and column 5 reads 4.
                green = CopyOut(m.s(y, x ^ 1), d);
            } else {
                const int n = m.s(y - 1, x), s = m.s(y + 1, x);
                // The vertical pair is the default and also wins a tie; the horizontal pair
                // replaces it only if its difference is strictly smaller. With 10 and 50 above and
                // below and 30 and 32 at the sides, the sum becomes 62 and green 31.
                int sum = n + s;
                if (x > 0 && x < m.cols - 1) {  // the side columns have only the vertical pair
                    const int w = m.s(y, x - 1), e = m.s(y, x + 1);
                    if (std::abs(w - e) < std::abs(n - s))
                        sum = w + e;
                }
                green = d == Depth::In16Out8 ? sum >> 9 : sum >> 1;
            }
            int chroma[2];
            // Index 0 is blue and index 1 red, the order in which the results go to Put.
            const int siteRow[2] = {t.br, t.rr}, siteCol[2] = {t.bc, t.rc};
            for (int k = 0; k < 2; ++k) {
                // The nearest row at or above y that holds this colour. For y = 2 and a colour on
                // odd rows it is row 1, from the tile above, and not row 3 of the pixel's own
                // tile.
                const int yS = y - Mod2(y - siteRow[k]);
                if (yS >= 1 && yS <= m.rows - 2) {
                    // Likewise the nearest column at or to the left. In column 0 a colour on odd
                    // columns would land on -1, hence the replacement by column 1.
                    int xS = x - Mod2(x - siteCol[k]);
                    if (xS == -1)
                        xS = 1;
                    chroma[k] = m.s(yS, xS);
                } else {
                    // When the row found is -1, 0 or the last one, the pixel's own tile supplies
                    // the sample instead. This also changes the column: x = 2 with a colour on odd
                    // columns reads column 3 here but column 1 in the branch above.
                    chroma[k] = m.s(2 * (y / 2) + siteRow[k], 2 * (x / 2) + siteCol[k]);
                }
            }
            Put(out, m, y, x, CopyOut(chroma[0], d), green, CopyOut(chroma[1], d));
        }
    }
    return out;
}

// ---- Gradient-corrected linear ----
inline Colour GradientCorrectedRef(const Mosaic& m, int tile, Depth d)
{
    Colour out(static_cast<size_t>(m.rows) * m.cols * 3);
    for (int y = 0; y < m.rows; ++y) {
        for (int x = 0; x < m.cols; ++x) {
            // The kernels reach two samples in each direction and read without bounds checks, so
            // the two-pixel frame has to be handled before they are evaluated.
            if (y < 2 || y >= m.rows - 2 || x < 2 || x >= m.cols - 2) {
                TileFillPixel(m, tile, d, y, x, out);
                continue;
            }
            auto s = [&](int dy, int dx) { return m.s(y + dy, x + dx); };
            const int c = s(0, 0);
            const int N1 = s(-1, 0), S1 = s(1, 0), W1 = s(0, -1), E1 = s(0, 1);
            const int N2 = s(-2, 0), S2 = s(2, 0), W2 = s(0, -2), E2 = s(0, 2);
            const int D = s(-1, -1) + s(-1, 1) + s(1, -1) + s(1, 1);
            auto half = [](int a, int b) { return (a + b) >> 1; };
            int b, g, r;
            if (IsGreenSite(tile, y, x)) {
                // Estimates the colour of the left and right neighbours, and the next line that of
                // the upper and lower ones. The weights add up to 8 (8 + 5 - 4 - 2 + 1), so a flat
                // area keeps its value. A negative quotient is later clamped to 0 by ComputedOut.
                const int lr = (4 * (W1 + E1) + 5 * c - D - W2 - E2 + half(N2, S2)) / 8;
                const int ud = (4 * (N1 + S1) + 5 * c - D - N2 - S2 + half(W2, E2)) / 8;
                // In a red row the left and right neighbours of a green site are red and those
                // above and below are blue; in a blue row it is the reverse.
                const bool redRow = Mod2(y) == SitesOf(tile).rr;
                g = CopyOut(c, d);
                r = ComputedOut(redRow ? lr : ud, d);
                b = ComputedOut(redRow ? ud : lr, d);
            } else {
                // This is the mean of the four greens plus half the amount by which the centre
                // exceeds its own colour nearby. Greens of 100, a centre of 120 and outer samples
                // of 110 give (800 + 480 - 440) / 8 = 105.
                const int green = (2 * (N1 + S1 + W1 + E1) + 4 * c - (N2 + S2 + W2 + E2)) / 8;
                // The colour missing at a red or blue site lies on its four diagonals. The weights
                // are 16 + 12 - 12 = 16, matching the divisor.
                const int opposite = (4 * D + 12 * c - 3 * (N2 + S2 + W2 + E2)) / 16;
                g = ComputedOut(green, d);
                const bool red = IsRed(tile, y, x);
                r = red ? CopyOut(c, d) : ComputedOut(opposite, d);
                b = red ? ComputedOut(opposite, d) : CopyOut(c, d);
            }
            Put(out, m, y, x, b, g, r);
        }
    }
    return out;
}

// ---- Weighted variable gradients ----
struct Pair {
    // Two offsets from the current pixel, row before column. pairSum takes the absolute difference
    // of the samples at these places.
    int y0, x0, y1, x1;
};
struct Term {
    std::vector<std::pair<int, int>> samples;
};

inline Colour WeightedVariableRef(const Mosaic& m, int tile, Depth d)
{
    Colour out(static_cast<size_t>(m.rows) * m.cols * 3);
    // Straight gradients: the first two pairs count twice.
    const std::vector<std::vector<Pair>> straight = {
        {{-2, 0, 0, 0},
         {-1, 0, 1, 0},
         {-1, -1, 1, -1},
         {-1, 1, 1, 1},
         {-2, -1, 0, -1},
         {-2, 1, 0, 1}},
        {{2, 0, 0, 0}, {1, 0, -1, 0}, {1, -1, -1, -1}, {1, 1, -1, 1}, {2, -1, 0, -1}, {2, 1, 0, 1}},
        {{0, 2, 0, 0}, {0, 1, 0, -1}, {-1, 1, -1, -1}, {1, 1, 1, -1}, {-1, 2, -1, 0}, {1, 2, 1, 0}},
        {{0, -2, 0, 0},
         {0, -1, 0, 1},
         {-1, -1, -1, 1},
         {1, -1, 1, 1},
         {-1, -2, -1, 0},
         {1, -2, 1, 0}}};
    // Rows run NE, SW, SE, NW, as in the diagonal half of the sum tables. Green sites need a table
    // of their own: (-1, 0) and (0, -1), paired in the chroma table, are both green around a red
    // or blue site but red and blue around a green one.
    const std::vector<std::vector<Pair>> diagonalGreen = {
        {{-1, 2, 1, 0}, {-2, 1, 0, -1}, {-2, 2, 0, 0}, {-1, 1, 1, -1}},
        {{1, -2, -1, 0}, {2, -1, 0, 1}, {2, -2, 0, 0}, {1, -1, -1, 1}},
        {{1, 2, -1, 0}, {2, 1, 0, -1}, {2, 2, 0, 0}, {1, 1, -1, -1}},
        {{-1, -2, 1, 0}, {-2, -1, 0, 1}, {-2, -2, 0, 0}, {-1, -1, 1, 1}}};
    const std::vector<std::vector<Pair>> diagonalChroma = {
        {{-2, 2, 0, 0}, {-1, 1, 1, -1}, {-1, 0, 0, -1}, {1, 0, 0, 1}, {-2, 1, 1, 0}, {-1, 2, 0, 1}},
        {{2, -2, 0, 0},
         {1, -1, -1, 1},
         {-1, 0, 0, -1},
         {1, 0, 0, 1},
         {2, -1, -1, 0},
         {1, -2, 0, -1}},
        {{2, 2, 0, 0}, {1, 1, -1, -1}, {0, 1, -1, 0}, {0, 1, 0, -1}, {2, 1, 1, 0}, {1, 2, 0, 1}},
        {{-2, -2, 0, 0},
         {-1, -1, 1, 1},
         {0, -1, 1, 0},
         {0, -1, 0, 1},
         {-2, -1, -1, 0},
         {-1, -2, 0, -1}}};
    // Directions N, S, E, W, NE, SW, SE, NW; per direction three sample lists.
    using L = std::vector<std::pair<int, int>>;
    // The row index is the direction k that also indexes g, and the list index j is the slot in
    // sums. Reordering either table alone would weight samples by another direction's gradient.
    const std::vector<std::vector<L>> greenSums = {
        // Sv, Sh, Sg
        {{{-1, 0}}, {{0, -1}, {0, 1}, {-2, -1}, {-2, 1}}, {{0, 0}, {-2, 0}}},
        {{{1, 0}}, {{0, -1}, {0, 1}, {2, -1}, {2, 1}}, {{0, 0}, {2, 0}}},
        {{{-1, 0}, {1, 0}, {-1, 2}, {1, 2}}, {{0, 1}}, {{0, 0}, {0, 2}}},
        {{{-1, 0}, {1, 0}, {-1, -2}, {1, -2}}, {{0, -1}}, {{0, 0}, {0, -2}}},
        {{{-1, 0}, {-1, 2}}, {{0, 1}, {-2, 1}}, {{-1, 1}}},
        {{{1, 0}, {1, -2}}, {{0, -1}, {2, -1}}, {{1, -1}}},
        {{{1, 0}, {1, 2}}, {{0, 1}, {2, 1}}, {{1, 1}}},
        {{{-1, 0}, {-1, -2}}, {{0, -1}, {-2, -1}}, {{-1, -1}}}};
    const std::vector<std::vector<L>> chromaSums = {
        // So, Sg, Sx
        {{{0, 0}, {-2, 0}}, {{-1, 0}}, {{-1, -1}, {-1, 1}}},
        {{{0, 0}, {2, 0}}, {{1, 0}}, {{1, -1}, {1, 1}}},
        {{{0, 0}, {0, 2}}, {{0, 1}}, {{-1, 1}, {1, 1}}},
        {{{0, 0}, {0, -2}}, {{0, -1}}, {{-1, -1}, {1, -1}}},
        {{{0, 0}, {-2, 2}}, {{-1, 0}, {0, 1}, {-2, 1}, {-1, 2}}, {{-1, 1}}},
        {{{0, 0}, {2, -2}}, {{1, 0}, {0, -1}, {2, -1}, {1, -2}}, {{1, -1}}},
        {{{0, 0}, {2, 2}}, {{1, 0}, {0, 1}, {2, 1}, {1, 2}}, {{1, 1}}},
        {{{0, 0}, {-2, -2}}, {{-1, 0}, {0, -1}, {-2, -1}, {-1, -2}}, {{-1, -1}}}};

    for (int y = 0; y < m.rows; ++y) {
        for (int x = 0; x < m.cols; ++x) {
            // The offsets in the tables reach only two samples, yet the frame is four wide, and
            // its width is part of the result to be matched. A mosaic with fewer than nine rows or
            // columns comes entirely from tile replication.
            if (y < 4 || y > m.rows - 5 || x < 4 || x > m.cols - 5) {
                TileFillPixel(m, tile, d, y, x, out);
                continue;
            }
            // 64-bit arithmetic is required further down: for 16-bit samples a weight times a
            // sample sum can reach the order of 10^12.
            auto P = [&](int dy, int dx) -> long long { return m.s(y + dy, x + dx); };
            auto pairSum = [&](const std::vector<Pair>& pairs, bool doubleFirstTwo) {
                long long sum = 0;
                for (size_t i = 0; i < pairs.size(); ++i) {
                    const long long a =
                        std::llabs(P(pairs[i].y0, pairs[i].x0) - P(pairs[i].y1, pairs[i].x1));
                    sum += (doubleFirstTwo && i < 2) ? 2 * a : a;
                }
                return sum;
            };
            const bool green = IsGreenSite(tile, y, x);
            long long g[8];
            // With the first two pairs doubled, a straight gradient adds up eight differences.
            // Diagonal sums hold four at a green site and six elsewhere, and are multiplied by 181
            // instead of 128.
            for (int k = 0; k < 4; ++k)
                g[k] = 128 * pairSum(straight[k], true);
            for (int k = 0; k < 4; ++k)
                g[4 + k] = 181 * pairSum(green ? diagonalGreen[k] : diagonalChroma[k], false);
            long long gmin = g[0], gmax = g[0];
            for (long long v : g) {
                gmin = std::min(gmin, v);
                gmax = std::max(gmax, v);
            }
            // The threshold is the smallest gradient plus half the largest: 100 and 1000 give 600.
            const long long T = (2 * gmin + gmax) / 2;
            long long sums[3] = {0, 0, 0}, wsum = 0;
            for (int k = 0; k < 8; ++k) {
                // Directions at or above the threshold are ignored, and the rest weigh more the
                // smoother they are. With a threshold of 600, a gradient of 100 gets weight 500
                // and one of 550 gets 50.
                if (g[k] >= T)
                    continue;
                const long long w = T - g[k];
                wsum += w;
                const auto& lists = green ? greenSums[k] : chromaSums[k];
                for (int j = 0; j < 3; ++j) {
                    long long s = 0;
                    for (auto [dy, dx] : lists[j])
                        s += P(dy, dx);
                    // Each list contributes its weighted mean, multiplied before it is divided:
                    // weight 500 with samples 10 and 11 adds 500 * 21 / 2 = 5250. The truncation
                    // happens once per list and direction, so moving the division out of the loop
                    // could change the result.
                    sums[j] += w * s / static_cast<long long>(lists[j].size());
                }
            }
            const long long c = P(0, 0);
            const bool redRow = Mod2(y) == SitesOf(tile).rr;
            int b, gr, r;
            if (green) {
                int vertical, horizontal;
                // This happens only if all eight gradients are 0, since a nonzero one is at least
                // 128 and lifts the threshold above the minimum. The compared samples of each
                // colour are then equal, so a neighbour can be copied, and the division by zero is
                // avoided.
                if (wsum == 0) {
                    vertical = CopyOut(int(P(-1, 0)), d);
                    horizontal = CopyOut(int(P(0, -1)), d);
                } else {
                    // Adds the weighted mean difference between the vertical neighbours' colour
                    // and green to the centre. A centre of 100, a weight sum of 500 and sums of
                    // 60000 and 50000 give 100 + 10000 / 500 = 120.
                    vertical = ComputedOut(c + (sums[0] - sums[2]) / wsum, d);
                    horizontal = ComputedOut(c + (sums[1] - sums[2]) / wsum, d);
                }
                gr = CopyOut(int(c), d);
                // In the red row the samples above and below are blue.
                b = redRow ? vertical : horizontal;
                r = redRow ? horizontal : vertical;
            } else {
                int opposite;
                if (wsum == 0) {
                    gr = CopyOut(int(P(-1, 0)), d);
                    opposite = CopyOut(int(P(-1, -1)), d);
                } else {
                    // At a red or blue site slot 0 holds the site's own colour, so that is what
                    // gets subtracted; slot 1 is green and slot 2 the opposite colour.
                    gr = ComputedOut(c + (sums[1] - sums[0]) / wsum, d);
                    opposite = ComputedOut(c + (sums[2] - sums[0]) / wsum, d);
                }
                const bool red = IsRed(tile, y, x);
                r = red ? CopyOut(int(c), d) : opposite;
                b = red ? opposite : CopyOut(int(c), d);
            }
            Put(out, m, y, x, b, gr, r);
        }
    }
    return out;
}

// ---- Inverse-gradient weighted ----
inline int MirrorIndex(int i, int n)
{
    // Reflects about the edge sample without repeating it: for n = 8, -1 becomes 1 and 8 becomes
    // 6. Parity is kept, so a mirrored position has the same filter colour. It reflects just once,
    // so an index may overshoot by at most n - 1.
    return i < 0 ? -i : (i > n - 1 ? 2 * (n - 1) - i : i);
}

inline Colour InverseGradientRef(const Mosaic& m, int tile, Depth d)
{
    const int rows = m.rows, cols = m.cols;
    auto s = [&](int y, int x) { return m.s(MirrorIndex(y, rows), MirrorIndex(x, cols)); };
    // Pass 1: the stored green plane.
    std::vector<int> G(static_cast<size_t>(rows) * cols);
    auto storeGreen = [&](int g) {
        if (d == Depth::In8Out8)
            return Clamp(g, 255);
        if (d == Depth::In16Out16)
            return Clamp(g, 65535);
        // For 8-bit output of 16-bit input the plane is stored already rounded to 8 bits, 40000 as
        // 156. The second pass works from this reduced value, so keeping more precision here would
        // change red and blue.
        const int t = g + 128;
        return t < 0 ? 0 : std::min(t >> 8, 255);
    };
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            int g;
            if (IsGreenSite(tile, y, x)) {
                g = s(y, x);
            } else {
                // Single precision and the grouping of the terms below are part of the result:
                // float addition is not associative, so a reordered sum may round to a different
                // integer.
                const float c = float(s(y, x));
                const float N1 = float(s(y - 1, x)), S1 = float(s(y + 1, x));
                const float W1 = float(s(y, x - 1)), E1 = float(s(y, x + 1));
                const float N2 = float(s(y - 2, x)), S2 = float(s(y + 2, x));
                const float W2 = float(s(y, x - 2)), E2 = float(s(y, x + 2));
                const float dV = std::fabs(N1 - S1), dH = std::fabs(W1 - E1);
                // The added 1 keeps the divisor positive when both differences are 0, so each
                // weight lies above 0 and at most at 1, and the weight sum is never 0.
                const float wN = 1.0f / ((std::fabs(c - N2) + dV) + 1.0f);
                const float wS = 1.0f / ((dV + std::fabs(c - S2)) + 1.0f);
                const float wW = 1.0f / ((std::fabs(c - W2) + dH) + 1.0f);
                const float wE = 1.0f / ((dH + std::fabs(c - E2)) + 1.0f);
                // Each estimate is the adjacent green plus half the step in the site's own colour
                // on that side: a centre of 120, an outer sample of 100 and a green of 90 give
                // 100.
                const float eN = (c - N2) * 0.5f + N1, eS = (c - S2) * 0.5f + S1;
                const float eW = (c - W2) * 0.5f + W1, eE = (c - E2) * 0.5f + E1;
                const float v =
                    (((eN * wN + eS * wS) + eW * wW) + eE * wE) / (wE + (wW + (wS + wN)));
                // Rounds halves away from zero, 2.5 to 3 and -2.5 to -3.
                const float rounded = v >= 0 ? std::floor(v + 0.5f) : std::ceil(v - 0.5f);
                g = int(rounded);
            }
            G[static_cast<size_t>(y) * cols + x] = storeGreen(g);
        }
    }
    // The second pass reads green to the right and below as well, so the plane must be complete
    // before it starts.
    auto Gm = [&](int y, int x) {
        return G[static_cast<size_t>(MirrorIndex(y, rows)) * cols + MirrorIndex(x, cols)];
    };
    // Brings the stored 8-bit green back to the scale of the 16-bit samples, so that the two can
    // be subtracted.
    const int k = d == Depth::In16Out8 ? 256 : 1;
    auto outv = [&](int a) {
        if (d == Depth::In8Out8)
            return Clamp(a, 255);
        if (d == Depth::In16Out16)
            return Clamp(a, 65535);
        return Clamp((a + 128) >> 8, 255);
    };
    auto own = [&](int a) {
        // From 0xFF80 on, adding 128 would carry to 65536 and give 256, so those samples are set
        // to 255.
        return d == Depth::In16Out8 ? (a < 0xFF80 ? (a + 128) >> 8 : 255) : a;
    };
    Colour out(static_cast<size_t>(rows) * cols * 3);
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            int b, r;
            if (IsGreenSite(tile, y, x)) {
                // Green plus the mean of chroma minus green at the two side neighbours. For equal
                // scales, green 100, sides of 120 and 130 and their greens of 90 and 110 give (200
                // + 250 - 200) / 2 = 125.
                const int h = (2 * k * Gm(y, x) + s(y, x - 1) + s(y, x + 1) - k * Gm(y, x - 1) -
                               k * Gm(y, x + 1)) /
                              2;
                const int v = (2 * k * Gm(y, x) + s(y - 1, x) + s(y + 1, x) - k * Gm(y - 1, x) -
                               k * Gm(y + 1, x)) /
                              2;
                const bool redRow = Mod2(y) == SitesOf(tile).rr;
                r = outv(redRow ? h : v);
                b = outv(redRow ? v : h);
            } else {
                // The same colour-difference step over the four diagonal neighbours, where the
                // colour opposite to this site's lies.
                const int dd = (4 * k * Gm(y, x) + s(y - 1, x - 1) + s(y - 1, x + 1) +
                                s(y + 1, x - 1) + s(y + 1, x + 1) -
                                k * (Gm(y - 1, x - 1) + Gm(y - 1, x + 1) + Gm(y + 1, x - 1) +
                                     Gm(y + 1, x + 1))) /
                               4;
                const bool red = IsRed(tile, y, x);
                r = red ? own(s(y, x)) : outv(dd);
                b = red ? outv(dd) : own(s(y, x));
            }
            // Green goes out unconverted because storeGreen has already brought it to the output
            // range.
            Put(out, m, y, x, b, Gm(y, x), r);
        }
    }
    return out;
}

// ---- Directional colour difference ----
inline Colour DirectionalColourRef(const Mosaic& m, int tile, Depth d)
{
    const int rows = m.rows, cols = m.cols;
    using Plane = std::vector<std::vector<long long>>;
    auto plane = [&] { return Plane(rows, std::vector<long long>(cols, 0)); };
    auto S = [&](int y, int x) {
        return (long long)m.s(MirrorIndex(y, rows), MirrorIndex(x, cols));
    };
    Plane GH = plane(), GV = plane(), DH = plane(), DV = plane(), KH = plane(), KV = plane();
    Plane CE = plane(), CO = plane();
    // The interior corners are skipped when directions are chosen, so they keep this 1 and with it
    // the horizontal estimate.
    std::vector<std::vector<int>> DIR(rows, std::vector<int>(cols, 1));
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            if (IsGreenSite(tile, y, x)) {
                // The planes hold values times 16, so the fractions of the estimates below stay
                // whole numbers until conv. At a green site both directions agree, which makes the
                // later choice between them harmless there.
                GH[y][x] = GV[y][x] = 16 * S(y, x);
            } else {
                // The mean of the side greens plus a quarter of the own-colour difference 2c - W2
                // - E2, at 16 times scale. Sides of 100, a centre of 120 and outer samples of 110
                // give 1680, which is 16 * 105.
                GH[y][x] =
                    8 * (S(y, x - 1) + S(y, x + 1)) + 8 * S(y, x) - 4 * (S(y, x - 2) + S(y, x + 2));
                GV[y][x] =
                    8 * (S(y - 1, x) + S(y + 1, x)) + 8 * S(y, x) - 4 * (S(y - 2, x) + S(y + 2, x));
            }
            DH[y][x] = 16 * S(y, x) - GH[y][x];
            DV[y][x] = 16 * S(y, x) - GV[y][x];
        }
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            // Compares the colour difference with the one two columns on, a site of the same
            // filter colour; in the last two columns it looks back instead.
            KH[y][x] = std::llabs(DH[y][x] - DH[y][x <= cols - 3 ? x + 2 : x - 2]);
            KV[y][x] = std::llabs(DV[y][x] - DV[y <= rows - 3 ? y + 2 : y - 2][x]);
        }
    for (int y = 1; y <= rows - 2; ++y)
        for (int x = 1; x <= cols - 2; ++x) {
            const bool rowEdge = y == 1 || y == rows - 2, colEdge = x == 1 || x == cols - 2;
            if (rowEdge && colEdge)
                continue;
            // Turns a step of two rows or columns that would leave the image round to the other
            // side, so row 1 reads row 3 instead of -1. This needs at least four rows and columns.
            auto mv = [&](int dy, int dx) {
                if (y == 1 && dy == -2)
                    dy = 2;
                else if (y == rows - 2 && dy == 2)
                    dy = -2;
                if (x == 1 && dx == -2)
                    dx = 2;
                else if (x == cols - 2 && dx == 2)
                    dx = -2;
                return std::pair<int, int>(y + dy, x + dx);
            };
            auto kh = [&](int dy, int dx) {
                auto [a, b] = mv(dy, dx);
                return KH[a][b];
            };
            auto kv = [&](int dy, int dx) {
                auto [a, b] = mv(dy, dx);
                return KV[a][b];
            };
            // Sums the horizontal changes around the pixel. Offsets 0 and -2 in its own row cover
            // the steps to the right and left of it and count three times; SV is the same pattern
            // with rows and columns exchanged.
            const long long SH = 3 * kh(0, 0) + 3 * kh(0, -2) + kh(-2, 0) + kh(-2, -2) + kh(2, 0) +
                                 kh(2, -2) + kh(-1, -1) + kh(1, -1);
            const long long SV = 3 * kv(0, 0) + 3 * kv(-2, 0) + kv(0, -2) + kv(-2, -2) + kv(0, 2) +
                                 kv(-2, 2) + kv(-1, -1) + kv(-1, 1);
            int dir;
            // 1 is horizontal, 0 vertical and 2 a blend of both. Next to the frame there is no
            // blend, and a tie goes to vertical. Further in, one sum must be less than half the
            // other: 20 against 50 gives 1, while 30 against 50 gives 2.
            if (rowEdge || colEdge)
                dir = SH < SV ? 1 : 0;
            else
                dir = 2 * SH < SV ? 1 : (2 * SV < SH ? 0 : 2);
            DIR[y][x] = dir;
            // GH is turned into the final green in place. That does not disturb later pixels, as
            // the decisions read only KH and KV, which are already complete.
            if (dir == 0)
                GH[y][x] = GV[y][x];
            else if (dir == 2)
                GH[y][x] = (GV[y][x] + GH[y][x]) / 2;
        }
    // A reference, not a copy: G and GH are the same plane from here on.
    Plane& G = GH;
    for (int y = 0; y < rows; ++y) {
        // In the side columns mirroring makes the horizontal estimate use a single neighbour
        // twice, so the vertical one is taken.
        G[y][0] = GV[y][0];
        G[y][cols - 1] = GV[y][cols - 1];
    }
    // Red and blue sites lie on columns of opposite parity, so CE holds the colour of the even
    // columns and CO that of the odd ones. chroma(x) is the colour found in column x and chroma(x
    // + 1) the other one.
    auto chroma = [&](int x) -> Plane& {
        return (x & 1) ? CO : CE;
    };  // plane of sites on x's parity
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x)
            if (!IsGreenSite(tile, y, x))
                chroma(x)[y][x] = 16 * S(y, x);
    // Green sites come first, because the last chroma step reads both colours from them. P is the
    // colour of the side neighbours, Q that of the ones above and below, and each takes green plus
    // the mean colour difference of its pair.
    for (int y = 1; y <= rows - 2; ++y)
        for (int x = 1; x <= cols - 2; ++x) {
            if (!IsGreenSite(tile, y, x))
                continue;
            Plane& P = chroma(x + 1);
            Plane& Q = chroma(x);
            P[y][x] = (P[y][x - 1] + P[y][x + 1] - G[y][x - 1] - G[y][x + 1]) / 2 + G[y][x];
            Q[y][x] = (Q[y - 1][x] + Q[y + 1][x] - G[y - 1][x] - G[y + 1][x]) / 2 + G[y][x];
        }
    // Carries the colour difference of a single neighbour over to a frame pixel. The neighbour's
    // value in that plane must already be filled in, which fixes the order of the loops that
    // follow.
    auto from = [&](Plane& P, int y, int x, int qy, int qx) {
        P[y][x] = G[y][x] + P[qy][qx] - G[qy][qx];
    };
    for (int y : {0, rows - 1}) {
        const int in = y == 0 ? 1 : rows - 2;
        for (int x = 1; x <= cols - 2; ++x) {
            if (!IsGreenSite(tile, y, x)) {
                from(chroma(x + 1), y, x, in, x);
            } else {
                from(chroma(x), y, x, in, x);
                // The row neighbour is a sampled site, so its value is known: odd columns look
                // left and even ones right, which stays inside the row because x is at most cols -
                // 2.
                from(chroma(x + 1), y, x, y, (x % 2 == 1) ? x - 1 : x + 1);
            }
        }
    }
    // Must run after the top and bottom rows, since the corners take their values from pixels
    // filled there.
    for (int x : {0, cols - 1}) {
        const int in = x == 0 ? 1 : cols - 2;
        for (int y = 0; y < rows; ++y) {
            if (!IsGreenSite(tile, y, x)) {
                from(chroma(x + 1), y, x, y, in);
            } else {
                from(chroma(x + 1), y, x, y, in);
                // Odd rows look up and even rows down; the correction below is for an odd number
                // of rows, where the last row is even and has nothing beneath it.
                int qy = (y % 2 == 1) ? y - 1 : y + 1;
                if (y == rows - 1 && y % 2 == 0)
                    qy = y - 1;
                from(chroma(x), y, x, qy, x);
            }
        }
    }
    // Fills in the opposite colour at red and blue sites, relative to the site's own plane Q
    // rather than to green, and along the direction chosen for green. It reads frame pixels too,
    // so it has to come last.
    for (int y = 1; y <= rows - 2; ++y)
        for (int x = 1; x <= cols - 2; ++x) {
            if (IsGreenSite(tile, y, x))
                continue;
            Plane& P = chroma(x + 1);
            Plane& Q = chroma(x);
            if (DIR[y][x] == 1)
                P[y][x] = (P[y][x - 1] + P[y][x + 1] - Q[y][x - 1] - Q[y][x + 1]) / 2 + Q[y][x];
            else if (DIR[y][x] == 0)
                P[y][x] = (P[y - 1][x] + P[y + 1][x] - Q[y - 1][x] - Q[y + 1][x]) / 2 + Q[y][x];
            else
                P[y][x] = (P[y][x - 1] + P[y][x + 1] + P[y - 1][x] + P[y + 1][x] - Q[y][x - 1] -
                           Q[y][x + 1] - Q[y - 1][x] - Q[y + 1][x]) /
                              4 +
                          Q[y][x];
        }
    // The largest scaled value that still fits: 255 * 16 + 15 = 4095, and 65535 * 16 + 15 =
    // 0xFFFFF for 16-bit input.
    const long long limit = d == Depth::In8Out8 ? 4095 : 0xFFFFF;
    // Four bits undo the scale of 16 and eight more keep the high byte. The shift truncates: 3209
    // >> 4 is 200.
    const int shift = d == Depth::In16Out8 ? 12 : 4;
    const int maxOut = d == Depth::In16Out16 ? 65535 : 255;
    auto conv = [&](long long v) { return v < 0 ? 0 : (v > limit ? maxOut : int(v >> shift)); };
    // Codes 0 and 2 put red on the even columns, so blue is in CO.
    const bool blueOdd = tile == 0 || tile == 2;
    Colour out(static_cast<size_t>(rows) * cols * 3);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x)
            Put(out, m, y, x, conv(blueOdd ? CO[y][x] : CE[y][x]), conv(G[y][x]),
                conv(blueOdd ? CE[y][x] : CO[y][x]));
    return out;
}

// The reference of an algorithm code.
inline Colour ReferenceOf(int algorithm, const Mosaic& m, int tile, Depth d)
{
    switch (algorithm) {
    case kBayerTileReplication:
        return TileReplicationRef(m, tile, d);
    case kBayerEdgeDirectedReplication:
        return EdgeDirectedRef(m, tile, d);
    case kBayerGradientCorrectedLinear:
        return GradientCorrectedRef(m, tile, d);
    case kBayerDirectionalColorDifference:
        return DirectionalColourRef(m, tile, d);
    case kBayerInverseGradientWeighted:
        return InverseGradientRef(m, tile, d);
    // Weighted variable gradients has no case of its own, so any code not listed above ends up
    // here as well.
    default:
        return WeightedVariableRef(m, tile, d);
    }
}

// ---- Running the library ----

// Where an empty buffer points: a valid address that nothing may read.
inline void* NonNull()
{
    // Static storage keeps the address valid after the return, and the alignment suits 16-bit
    // samples too.
    alignas(8) static uint8_t empty[8];
    return empty;
}

// An output buffer of any layout, read back as channels 0..2 per pixel.
struct Output {
    // Just one of the two vectors is filled, depending on the type; the other stays empty.
    int type = kBayerOutputBGR8;
    int rows = 0, cols = 0;
    std::vector<uint8_t> bytes8;
    std::vector<uint16_t> words16;

    static int Channels(int type)
    {
        // Types 3, 5, 7 and 9 have a fourth channel, which counts in the pixel stride.
        return (type == 3 || type == 5 || type == 7 || type == 9) ? 4 : 3;
    }
    static bool RedFirst(int type) { return type >= 6 && type <= 9; }
    static bool Wide(int type) { return type == 4 || type == 5 || type == 8 || type == 9; }

    Output(int outputType, int r, int c, int fill) : type(outputType), rows(r), cols(c)
    {
        const size_t n = static_cast<size_t>(r) * c * Channels(type);
        // The buffer starts with a known value, so elements a kernel leaves untouched can be
        // recognised. In 16-bit channels the default 0xA5 becomes 0x00A5.
        if (Wide(type))
            words16.assign(n, static_cast<uint16_t>(fill));
        else
            bytes8.assign(n, static_cast<uint8_t>(fill));
    }
    void* data()
    {
        void* p =
            Wide(type) ? static_cast<void*>(words16.data()) : static_cast<void*>(bytes8.data());
        // A vector without elements may return a null pointer, so an empty image passes a real
        // address instead.
        return p != nullptr ? p : NonNull();
    }
    int channel(size_t pixel, int ch) const
    {
        const size_t i = pixel * Channels(type) + ch;
        return Wide(type) ? words16[i] : bytes8[i];
    }
    // Channels 0..2 in blue-first order, whatever the layout.
    Colour BlueFirst() const
    {
        const bool redFirst = RedFirst(type);
        Colour c(static_cast<size_t>(rows) * cols * 3);
        for (size_t p = 0; p < static_cast<size_t>(rows) * cols; ++p) {
            c[p * 3] = channel(p, redFirst ? 2 : 0);
            c[p * 3 + 1] = channel(p, 1);
            c[p * 3 + 2] = channel(p, redFirst ? 0 : 2);
        }
        return c;
    }
    // Compares the raw buffers, including any fourth channel, but neither the type nor the
    // dimensions.
    bool operator==(const Output& o) const { return bytes8 == o.bytes8 && words16 == o.words16; }
};

struct Source {
    std::vector<uint8_t> bytes;
    std::vector<uint16_t> words;
    int depth;
    Source(const Mosaic& m, int inputDepth) : depth(inputDepth)
    {
        for (int v : m.samples) {
            // The casts keep just the low bits, so a mosaic meant for 8-bit input must not hold
            // values above 255.
            if (inputDepth == kBayerInput8)
                bytes.push_back(static_cast<uint8_t>(v));
            else
                words.push_back(static_cast<uint16_t>(v));
        }
    }
    const void* data() const
    {
        const void* p = depth == kBayerInput8 ? static_cast<const void*>(bytes.data())
                                              : static_cast<const void*>(words.data());
        return p != nullptr ? p : NonNull();
    }
};

inline Depth DepthOf(int inputDepth, int outputType)
{
    // With 8-bit input the output type is not consulted, so a wide type also yields In8Out8.
    if (inputDepth == kBayerInput8)
        return Depth::In8Out8;
    return Output::Wide(outputType) ? Depth::In16Out16 : Depth::In16Out8;
}

// BayerToColor's call for a kept fourth channel, the worker pool's entry's
// for an opaque one.
inline int CallEntry(int inputDepth, const void* source, int rows, int cols, int outputType,
                     void* destination, int algorithm, int tile, bayer::FourthChannel fourth)
{
    return fourth == bayer::FourthChannel::Kept
               ? BayerToColor(inputDepth, source, rows, cols, outputType, destination, algorithm,
                              tile)
               : bayer::BayerToColorWithFourthChannel(inputDepth, source, rows, cols, outputType,
                                                      destination, algorithm, tile, fourth);
}

// Runs one algorithm on a mosaic; `result` receives the code.
inline Output RunAlgorithm(int algorithm, const Mosaic& m, int inputDepth, int outputType, int tile,
                           int& result, int fill = 0xA5,
                           bayer::FourthChannel fourth = bayer::FourthChannel::Kept)
{
    // The source owns the converted samples and has to live until the call below has returned.
    const Source src(m, inputDepth);
    Output out(outputType, m.rows, m.cols, fill);
    result = CallEntry(inputDepth, src.data(), m.rows, m.cols, outputType, out.data(), algorithm,
                       tile, fourth);
    return out;
}

}  // namespace Quilvex2::bayer_test
