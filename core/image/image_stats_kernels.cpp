/*
 * Measures and converts interleaved 8-bit and 16-bit pixels, row by row, using only raw pointers,
 * a byte step and a region. Each kernel checks its arguments first and returns a status, without
 * writing a result when it refuses them. The checks cannot see how long a buffer is, so the caller
 * must guarantee that it covers every row. Sums and counts are collected in 64 bits and reduced at
 * the end. The colour conversion replaces division by a table of reciprocals that is built on
 * first use and then shared.
 */
#include "core/image/image_stats_kernels.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <emmintrin.h>

namespace Quilvex2::StatsKernels {

namespace {

// The checks every kernel makes on one image before reading it; `results`
// is false when a result pointer the kernel writes is null.
int32_t CheckImage(const void* data, int32_t step, Region roi, int32_t bytesPerPixel,
                   bool results = true)
{
    // The order decides which status is returned when several things are wrong: pointers, then
    // size, then step.
    if (data == nullptr || !results) {
        return kStatusNullPointer;
    }
    if (roi.width < 1 || roi.height < 1) {
        return kStatusSizeError;
    }
    // A row of 10 pixels at 3 bytes needs a step of at least 30. The product is taken in 64 bits
    // so that a wide region cannot wrap and pass.
    if (step < 1 || int64_t{step} < int64_t{roi.width} * bytesPerPixel) {
        return kStatusStepError;
    }
    return kStatusOk;
}

// Four-byte pixels are accepted, but the kernels use only their first three bytes.
bool ValidChannels(int32_t channels)
{
    return channels == 1 || channels == 3 || channels == 4;
}

// Low byte first: 0x34, 0x12 reads as 0x1234. Going byte by byte also puts no alignment demand on
// the row pointer.
inline uint16_t Sample16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

}  // namespace

int32_t HistogramCounts8(const uint8_t* src, int32_t step, Region roi, int32_t channels,
                         uint64_t counts[3][256])
{
    if (!ValidChannels(channels)) {
        return kStatusChannelError;
    }
    const int32_t status = CheckImage(src, step, roi, channels, counts != nullptr);
    if (status != kStatusOk) {
        return status;
    }
    // All three tables are cleared, so after a one-channel call the second and third hold zeros.
    std::fill(&counts[0][0], &counts[0][0] + 3 * 256, 0);
    if (channels == 1) {
        // Four partial tables, so that runs of equal values do not stall on
        // one counter.
        std::vector<uint64_t> partial(4 * 256, 0);
        uint64_t* c0 = partial.data();
        uint64_t* c1 = c0 + 256;
        uint64_t* c2 = c1 + 256;
        uint64_t* c3 = c2 + 256;
        for (int32_t y = 0; y < roi.height; ++y) {
            // The row offset is widened before multiplying, as a large image can exceed 2 GB.
            const uint8_t* row = src + int64_t{y} * step;
            int32_t x = 0;
            // A row of 10 pixels puts 8 through the four tables here and leaves 2 for the loop
            // below.
            for (; x + 4 <= roi.width; x += 4) {
                ++c0[row[x]];
                ++c1[row[x + 1]];
                ++c2[row[x + 2]];
                ++c3[row[x + 3]];
            }
            for (; x < roi.width; ++x) {
                ++c0[row[x]];
            }
        }
        for (int k = 0; k < 256; ++k) {
            // Which table a pixel went to depends only on its column, so their sum is the true
            // count.
            counts[0][k] = c0[k] + c1[k] + c2[k] + c3[k];
        }
        return kStatusOk;
    }
    for (int32_t y = 0; y < roi.height; ++y) {
        const uint8_t* p = src + int64_t{y} * step;
        // The pointer advances by the channel count, which steps over the fourth byte of four-byte
        // pixels.
        for (int32_t x = 0; x < roi.width; ++x, p += channels) {
            ++counts[0][p[0]];
            ++counts[1][p[1]];
            ++counts[2][p[2]];
        }
    }
    return kStatusOk;
}

int32_t Histogram8(const uint8_t* src, int32_t step, Region roi, int32_t channels,
                   int32_t* const histograms[3])
{
    if (!ValidChannels(channels)) {
        return kStatusChannelError;
    }
    const int32_t checked = CheckImage(src, step, roi, channels);
    if (checked != kStatusOk) {
        return checked;
    }
    const int32_t used = std::min(channels, 3);
    // Every pointer that will be written is tested before counting; those beyond the channels in
    // use may be null.
    for (int32_t c = 0; c < used; ++c) {
        if (histograms == nullptr || histograms[c] == nullptr) {
            return kStatusNullPointer;
        }
    }
    uint64_t counts[3][256];
    const int32_t status = HistogramCounts8(src, step, roi, channels, counts);
    if (status != kStatusOk) {
        return status;
    }
    // Narrowing happens only here, after the full 64-bit counts are known.
    for (int32_t c = 0; c < used; ++c) {
        for (int k = 0; k < 256; ++k) {
            histograms[c][k] = SaturatedCount(counts[c][k]);
        }
    }
    return kStatusOk;
}

int32_t Histogram16(const uint8_t* src, int32_t step, Region roi, int32_t* histogram)
{
    const int32_t status = CheckImage(src, step, roi, 2, histogram != nullptr);
    if (status != kStatusOk) {
        return status;
    }
    // Kept on the heap: 65536 counters of 8 bytes take 512 KB, a lot for a thread's stack.
    std::vector<uint64_t> counts(65536, 0);
    for (int32_t y = 0; y < roi.height; ++y) {
        const uint8_t* p = src + int64_t{y} * step;
        for (int32_t x = 0; x < roi.width; ++x, p += 2) {
            ++counts[Sample16(p)];
        }
    }
    std::transform(counts.begin(), counts.end(), histogram, SaturatedCount);
    return kStatusOk;
}

int32_t Mean8(const uint8_t* src, int32_t step, Region roi, int32_t channels, double means[3])
{
    if (!ValidChannels(channels)) {
        return kStatusChannelError;
    }
    const int32_t status = CheckImage(src, step, roi, channels, means != nullptr);
    if (status != kStatusOk) {
        return status;
    }
    uint64_t sums[3] = {0, 0, 0};
    for (int32_t y = 0; y < roi.height; ++y) {
        const uint8_t* row = src + int64_t{y} * step;
        if (channels == 1) {
            // 32-bit partial sums vectorise; 2^24 bytes cannot overflow one.
            for (int32_t start = 0; start < roi.width; start += 1 << 24) {
                const int32_t end = std::min(roi.width, start + (1 << 24));
                // At most 16777216 x 255 = 4278190080 is added here, just below 2^32.
                uint32_t partial = 0;
                for (int32_t x = start; x < end; ++x) {
                    partial += row[x];
                }
                sums[0] += partial;
            }
            continue;
        }
        uint64_t r0 = 0, r1 = 0, r2 = 0;
        const uint8_t* p = row;
        for (int32_t x = 0; x < roi.width; ++x, p += channels) {
            r0 += p[0];
            r1 += p[1];
            r2 += p[2];
        }
        sums[0] += r0;
        sums[1] += r1;
        sums[2] += r2;
    }
    // Multiplied as doubles, since width times height can exceed 32 bits. It cannot be 0, because
    // CheckImage refuses an empty region.
    const double pixels = double(roi.width) * double(roi.height);
    for (int32_t c = 0; c < std::min(channels, 3); ++c) {
        means[c] = double(sums[c]) / pixels;
    }
    return kStatusOk;
}

int32_t Mean16(const uint8_t* src, int32_t step, Region roi, double* mean)
{
    const int32_t status = CheckImage(src, step, roi, 2, mean != nullptr);
    if (status != kStatusOk) {
        return status;
    }
    // Exact integer sum; the only rounding comes with the conversion to double at the end.
    uint64_t sum = 0;
    for (int32_t y = 0; y < roi.height; ++y) {
        const uint8_t* p = src + int64_t{y} * step;
        uint64_t rowSum = 0;
        for (int32_t x = 0; x < roi.width; ++x, p += 2) {
            rowSum += Sample16(p);
        }
        sum += rowSum;
    }
    *mean = double(sum) / (double(roi.width) * double(roi.height));
    return kStatusOk;
}

namespace {

// Extremes of one row by byte position within blocks of 48 bytes (a
// multiple of 1, 3 and 4 bytes per pixel), so that the inner loop runs on
// whole vectors; byte k of a block belongs to channel k % channels.
void RowExtremes(const uint8_t* row, int32_t width, int32_t channels, uint8_t lo[3], uint8_t hi[3])
{
    constexpr int32_t kBlock = 48;
    const int64_t bytes = int64_t{width} * channels;
    uint8_t blockLo[kBlock];
    uint8_t blockHi[kBlock];
    // Three 16-byte lanes per block; SSE2 is part of every x86-64 processor.
    __m128i lanesLo[3], lanesHi[3];
    // Neutral starting values: 255 for a minimum, 0 for a maximum. A row shorter than one block
    // leaves them unchanged, so merging the lanes below has no effect.
    for (int v = 0; v < 3; ++v) {
        lanesLo[v] = _mm_set1_epi8(static_cast<char>(0xFF));
        lanesHi[v] = _mm_setzero_si128();
    }
    int64_t i = 0;
    // Only whole blocks are loaded, which keeps the vector reads inside the row. With 20 pixels of
    // 3 bytes, 48 of the 60 bytes are handled here and 12 in the last loop.
    for (; i + kBlock <= bytes; i += kBlock) {
        for (int v = 0; v < 3; ++v) {
            // The unaligned load is needed because rows may begin at any address.
            const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i + 16 * v));
            lanesLo[v] = _mm_min_epu8(lanesLo[v], p);
            lanesHi[v] = _mm_max_epu8(lanesHi[v], p);
        }
    }
    for (int v = 0; v < 3; ++v) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(blockLo + 16 * v), lanesLo[v]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(blockHi + 16 * v), lanesHi[v]);
    }
    for (int32_t k = 0; k < kBlock; ++k) {
        // Byte 17 of a block belongs to channel 2 with three channels and to channel 1 with four.
        const int32_t c = k % channels;
        // Drops the fourth byte of four-byte pixels, which lo and hi have no place for.
        if (c < 3) {
            lo[c] = std::min(lo[c], blockLo[k]);
            hi[c] = std::max(hi[c], blockHi[k]);
        }
    }
    // Here i starts at a multiple of 48, hence on a pixel boundary, so the remainder still names
    // the right channel.
    for (; i < bytes; ++i) {
        const int32_t c = static_cast<int32_t>(i % channels);
        if (c < 3) {
            lo[c] = std::min(lo[c], row[i]);
            hi[c] = std::max(hi[c], row[i]);
        }
    }
}

}  // namespace

int32_t MinMax8(const uint8_t* src, int32_t step, Region roi, int32_t channels, uint8_t mins[3],
                uint8_t maxs[3])
{
    if (!ValidChannels(channels)) {
        return kStatusChannelError;
    }
    const int32_t status = CheckImage(src, step, roi, channels, mins != nullptr && maxs != nullptr);
    if (status != kStatusOk) {
        return status;
    }
    // RowExtremes only tightens these values, so they carry the extremes from row to row.
    uint8_t lo[3] = {255, 255, 255};
    uint8_t hi[3] = {0, 0, 0};
    for (int32_t y = 0; y < roi.height; ++y) {
        RowExtremes(src + int64_t{y} * step, roi.width, channels, lo, hi);
    }
    // Copies out just the channels that exist; a one-channel call leaves the caller's other
    // entries alone.
    for (int32_t c = 0; c < std::min(channels, 3); ++c) {
        mins[c] = lo[c];
        maxs[c] = hi[c];
    }
    return kStatusOk;
}

int32_t MinMax16(const uint8_t* src, int32_t step, Region roi, uint16_t* min, uint16_t* max)
{
    const int32_t status = CheckImage(src, step, roi, 2, min != nullptr && max != nullptr);
    if (status != kStatusOk) {
        return status;
    }
    // The opposite ends of the 16-bit range, so the first sample replaces both or equals them.
    uint16_t lo = 0xFFFF;
    uint16_t hi = 0;
    for (int32_t y = 0; y < roi.height; ++y) {
        const uint8_t* p = src + int64_t{y} * step;
        for (int32_t x = 0; x < roi.width; ++x, p += 2) {
            const uint16_t v = Sample16(p);
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    }
    *min = lo;
    *max = hi;
    return kStatusOk;
}

namespace {

// Largest divisor RoundedQuotient meets: twice six times the widest
// component difference.
constexpr uint32_t kMaxDivisor = 2 * 6 * 255;

// ceil(2^32 / d) for every divisor: floor(n / d) is then (n x m) >> 32,
// exactly for n below 2^20, since the error n / 2^32 stays under the 1 / d
// by which n / d can fall short of the next integer.
const uint32_t* Reciprocals()
{
    // Built during the first call; the language guarantees that concurrent first calls wait for a
    // single initialisation.
    static const std::vector<uint32_t> table = [] {
        // Entries 0 and 1 stay 0: the reciprocal of 1 would be 2^32, which does not fit.
        // RoundedQuotient looks up twice its divisor, so it begins at 2.
        std::vector<uint32_t> t(kMaxDivisor + 1, 0);
        for (uint64_t d = 2; d <= kMaxDivisor; ++d) {
            // For d = 6 this is 4294967301 / 6 = 715827883; for n = 12 the product shifted right
            // by 32 is then 2.
            t[d] = static_cast<uint32_t>(((uint64_t{1} << 32) + d - 1) / d);
        }
        return t;
    }();
    return table.data();
}

// round(n / d) for n >= 0, 0 < d, 2 x d <= kMaxDivisor and 2n + d < 2^20,
// halves rounded up.
inline uint32_t RoundedQuotient(uint32_t n, uint32_t d, const uint32_t* reciprocals)
{
    // Doubling both sides and adding d rounds instead of truncating: 5 / 2 becomes 12 / 4 = 3. The
    // hue call comes closest to the limit, with 2n + d below 2 x 255 x 1530 + 1530 = 781830, under
    // 2^20 = 1048576.
    return static_cast<uint32_t>((uint64_t{2 * n + d} * reciprocals[2 * d]) >> 32);
}

// One pixel of the hue-lightness-saturation model on 8-bit components.
inline void HlsPixel(int32_t r, int32_t g, int32_t b, uint8_t* out, const uint32_t* reciprocals)
{
    const int32_t maxC = std::max(r, std::max(g, b));
    const int32_t minC = std::min(r, std::min(g, b));
    const int32_t sum = maxC + minC;  // 2 x lightness x 255
    const int32_t delta = maxC - minC;
    // Lightness, with halves rounded up; the largest sum, 510, gives 255.
    out[1] = static_cast<uint8_t>((sum + 1) / 2);
    // A grey pixel has no hue, and returning here keeps both divisors below from being 0.
    if (delta == 0) {
        out[0] = 0;
        out[2] = 0;
        return;
    }
    // Saturation: delta / sum for lightness up to one half, else
    // delta / (2 - sum), in units of 255.
    const int32_t denominator = sum <= 255 ? sum : 510 - sum;
    out[2] = static_cast<uint8_t>(
        RoundedQuotient(uint32_t(255 * delta), uint32_t(denominator), reciprocals));
    // Hue in sixths of the circle times delta: t / delta sextants.
    int32_t t;
    // When two components share the maximum, either branch yields the same t, so the order of the
    // tests does not matter.
    if (maxC == r) {
        t = g - b;
        // Hues just below red come out negative and are moved up by a full circle: 200, 50, 100
        // gives -50 + 900 = 850, and a hue of 241.
        if (t < 0) {
            t += 6 * delta;
        }
    } else if (maxC == g) {
        t = 2 * delta + (b - r);
    } else {
        t = 4 * delta + (r - g);
    }
    // The full circle maps to 0 to 255: 200, 100, 50 has t = 50 and delta = 150, so 12750 / 900 =
    // 14.17 is stored as 14.
    out[0] =
        static_cast<uint8_t>(RoundedQuotient(uint32_t(255 * t), uint32_t(6 * delta), reciprocals));
}

}  // namespace

int32_t RgbToHls(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, Region roi,
                 int32_t channels, bool blueFirst)
{
    if (channels != 3 && channels != 4) {
        return kStatusChannelError;
    }
    int32_t status = CheckImage(src, srcStep, roi, channels);
    if (status == kStatusOk) {
        // The destination is held to the same region and channel count, since it is written with
        // the source's pixel size.
        status = CheckImage(dst, dstStep, roi, channels);
    }
    if (status != kStatusOk) {
        return status;
    }
    const uint32_t* reciprocals = Reciprocals();
    // Green is in the middle in both orders, so only red and blue change places, at 0 and 2.
    const int32_t redAt = blueFirst ? 2 : 0;
    const int32_t blueAt = 2 - redAt;
    for (int32_t y = 0; y < roi.height; ++y) {
        const uint8_t* p = src + int64_t{y} * srcStep;
        uint8_t* q = dst + int64_t{y} * dstStep;
        // Both pointers move by the channel count while HlsPixel writes three bytes, so a fourth
        // destination byte keeps its old content.
        for (int32_t x = 0; x < roi.width; ++x, p += channels, q += channels) {
            HlsPixel(p[redAt], p[1], p[blueAt], q, reciprocals);
        }
    }
    return kStatusOk;
}

// Shrinks by a whole factor: each destination pixel copies the first pixel of a factor x factor
// cell, without averaging. Source and destination may differ in channel count.
int32_t ResizeNearest(const uint8_t* src, int32_t srcStep, Region srcRoi, int32_t srcChannels,
                      uint8_t* dst, int32_t dstStep, Region dstRoi, int32_t dstChannels,
                      int32_t factor)
{
    if ((srcChannels != 3 && srcChannels != 4) || (dstChannels != 3 && dstChannels != 4)) {
        return kStatusChannelError;
    }
    int32_t status = CheckImage(src, srcStep, srcRoi, srcChannels);
    if (status == kStatusOk) {
        status = CheckImage(dst, dstStep, dstRoi, dstChannels);
    }
    if (status != kStatusOk) {
        return status;
    }
    // The last pixel sampled must lie inside the source. With a source width of 10 and a factor of
    // 3, columns 0, 3, 6 and 9 are read, so the destination may be at most 4 wide.
    if (factor < 1 || int64_t{dstRoi.width - 1} * factor >= srcRoi.width ||
        int64_t{dstRoi.height - 1} * factor >= srcRoi.height) {
        return kStatusSizeError;
    }
    for (int32_t y = 0; y < dstRoi.height; ++y) {
        const uint8_t* row = src + int64_t{y} * factor * srcStep;
        uint8_t* q = dst + int64_t{y} * dstStep;
        for (int32_t x = 0; x < dstRoi.width; ++x, q += dstChannels) {
            const uint8_t* p = row + int64_t{x} * factor * srcChannels;
            // Three bytes are copied whatever the channel counts; a fourth source byte is ignored
            // and a fourth destination byte left as it was.
            q[0] = p[0];
            q[1] = p[1];
            q[2] = p[2];
        }
    }
    return kStatusOk;
}

}  // namespace Quilvex2::StatsKernels
