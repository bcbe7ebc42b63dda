/*
 * Holds a picture in memory and reads and writes it as a BMP file without compression. Pixels are
 * kept as full RGBApixel values at each depth; a new depth leaves them alone, and they are reduced
 * to it when rows are packed for writing. Reading checks the headers, sets the depth and then the
 * size, fills the colour table or takes the masks, and last decodes the rows from the bottom up;
 * each step relies on what the earlier ones set. Writing produces the same layout through the
 * matching row methods.
 */
#include "quilvex2/mrx_bmp.h"

#include <algorithm>
#include <array>
#include <new>
#include <vector>

namespace Quilvex2 {
namespace {

constexpr double kInchesPerMetre = 39.37007874015748;
constexpr uint32_t kDefaultPixelsPerMetre = 3780;
constexpr uint32_t kFileHeaderBytes = 14;
constexpr uint32_t kInfoHeaderBytes = 40;
constexpr uint32_t kHeadersBytes = kFileHeaderBytes + kInfoHeaderBytes;
constexpr uint16_t kBmpType = 0x4D42;  // "BM"
constexpr uint32_t kBitFields = 3;
// A file may hold fewer rows than it declares (the rest stay white), but a
// picture far beyond the bytes the file carries is refused rather than
// allocated: a 54-byte file must not claim gigabytes.
constexpr int64_t kMaxPixelsBeyondData = int64_t{1} << 24;
// Keeps sizes within 32 bits: a pixel takes at most four bytes in the file, row padding included,
// so 2^28 pixels need at most 2^30 bytes, which fits an int as well.
constexpr int64_t kMaxPixels = int64_t{1} << 28;
constexpr RGBApixel kWhite = {255, 255, 255, 0};

uint16_t Swap16(uint16_t v)
{
    return static_cast<uint16_t>(v >> 8 | v << 8);
}
uint32_t Swap32(uint32_t v)
{
    return v >> 24 | (v >> 8 & 0xFF00u) | (v << 8 & 0xFF0000u) | v << 24;
}

// Little-endian whatever the host. The top byte is widened to unsigned first, since a byte of 128
// or more shifted by 24 would reach the sign bit of an int.
uint32_t Get32(const unsigned char* at)
{
    return at[0] | at[1] << 8 | at[2] << 16 | uint32_t{at[3]} << 24;
}
uint16_t Get16(const unsigned char* at)
{
    return static_cast<uint16_t>(at[0] | at[1] << 8);
}
void Put32(unsigned char*& at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        *at++ = static_cast<unsigned char>(v >> (8 * i));
    }
}
void Put16(unsigned char*& at, uint16_t v)
{
    *at++ = static_cast<unsigned char>(v);
    *at++ = static_cast<unsigned char>(v >> 8);
}

bool IsDepth(int depth)
{
    return depth == 1 || depth == 4 || depth == 8 || depth == 16 || depth == 24 || depth == 32;
}
bool IsPaletteDepth(int depth)
{
    return depth == 1 || depth == 4 || depth == 8;
}

// Bits are rounded up to bytes, then to a multiple of 4 as BMP rows require: 5 pixels of 24 bits
// are 15 bytes and take 16, 3 pixels of 1 bit take 4. The product is 64-bit, so a large width from
// a file cannot overflow it.
int64_t RowBytes(int width, int depth)
{
    return (((int64_t{width} * depth) + 7) / 8 + 3) / 4 * 4;
}

// How far a mask moves right until at most 5 bits remain: 0x7C00 gives 10, 0x001F gives 0. The
// 6-bit mask 0x07E0 gives 6, so its lowest bit is dropped. A zero mask gives 0, and its component
// reads as 0.
int MaskShift(uint32_t mask)
{
    int shift = 0;
    while (mask > 31) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

}  // namespace

BMFH::BMFH() : bfType(kBmpType), bfSize(0), bfReserved1(0), bfReserved2(0), bfOffBits(0)
{}

// Applying it twice restores the fields. ReadFromFile and WriteToFile do without it, as they
// assemble their numbers byte by byte.
void BMFH::SwitchEndianess()
{
    bfType = Swap16(bfType);
    bfSize = Swap32(bfSize);
    bfReserved1 = Swap16(bfReserved1);
    bfReserved2 = Swap16(bfReserved2);
    bfOffBits = Swap32(bfOffBits);
}

BMIH::BMIH()
    : biSize(0), biWidth(0), biHeight(0), biPlanes(1), biBitCount(0), biCompression(0),
      biSizeImage(0), biXPelsPerMeter(kDefaultPixelsPerMetre),
      biYPelsPerMeter(kDefaultPixelsPerMetre), biClrUsed(0), biClrImportant(0)
{}

void BMIH::SwitchEndianess()
{
    biSize = Swap32(biSize);
    biWidth = static_cast<int32_t>(Swap32(static_cast<uint32_t>(biWidth)));
    biHeight = static_cast<int32_t>(Swap32(static_cast<uint32_t>(biHeight)));
    biPlanes = Swap16(biPlanes);
    biBitCount = Swap16(biBitCount);
    biCompression = Swap32(biCompression);
    biSizeImage = Swap32(biSizeImage);
    biXPelsPerMeter = Swap32(biXPelsPerMeter);
    biYPelsPerMeter = Swap32(biYPelsPerMeter);
    biClrUsed = Swap32(biClrUsed);
    biClrImportant = Swap32(biClrImportant);
}

int IntPow(int base, int exponent)
{
    int result = 1;
    for (int i = 0; i < exponent; ++i) {
        result *= base;
    }
    return result;
}

// True only when all `count` items arrive; a short read fails even though part of the buffer may
// be filled. The readers here pass a size of 1, so count is in bytes.
bool SafeFread(char* buffer, int size, int count, std::FILE* stream)
{
    if (std::feof(stream) || size <= 0 || count < 0) {
        return false;
    }
    return std::fread(buffer, static_cast<size_t>(size), static_cast<size_t>(count), stream) >=
           static_cast<size_t>(count);
}

// pixels holds width * height entries; colors holds 2^depth entries at a palette depth and is
// empty at the others. A resolution of 0 means that none is set.
struct MRXBMP::Impl {
    int depth = 24;
    int width = 1;
    int height = 1;
    std::vector<RGBApixel> pixels{kWhite};  // column by column
    std::vector<RGBApixel> colors;
    int xPelsPerMeter = 0;
    int yPelsPerMeter = 0;

    // Coordinates outside the picture are pulled to its edge, so At(-3, 0) is in column 0. In a
    // picture 10 high, pixel (2, 3) is entry 2 * 10 + 3 = 23. Methods that must refuse such
    // coordinates check them before calling this.
    RGBApixel& At(int i, int j)
    {
        i = std::clamp(i, 0, width - 1);
        j = std::clamp(j, 0, height - 1);
        return pixels[static_cast<size_t>(i) * height + j];
    }
};

MRXBMP::MRXBMP() : impl_(std::make_unique<Impl>())
{}

MRXBMP::MRXBMP(const MRXBMP& source) : impl_(std::make_unique<Impl>(*source.impl_))
{}

MRXBMP::~MRXBMP() = default;

// The pointer leads into the pixel buffer and is good until SetSize or ReadFromFile replaces it;
// coordinates out of range give the nearest edge pixel, not null.
RGBApixel* MRXBMP::operator()(int i, int j)
{
    return &impl_->At(i, j);
}

RGBApixel MRXBMP::GetPixel(int i, int j) const
{
    return impl_->At(i, j);
}

bool MRXBMP::SetPixel(int i, int j, RGBApixel pixel)
{
    if (i < 0 || j < 0 || i >= impl_->width || j >= impl_->height) {
        return false;
    }
    impl_->At(i, j) = pixel;
    return true;
}

int MRXBMP::TellBitDepth() const
{
    return impl_->depth;
}
int MRXBMP::TellWidth() const
{
    return impl_->width;
}
int MRXBMP::TellHeight() const
{
    return impl_->height;
}

// 32 bits count as 2^24 colours, since the fourth byte is alpha; this also keeps the power inside
// an int.
int MRXBMP::TellNumberOfColors() const
{
    return impl_->depth == 32 ? IntPow(2, 24) : IntPow(2, impl_->depth);
}

// With no resolution set, the first call stores the default, so this getter changes the bitmap;
// later calls then compute 3780 / 39.37 = 96.01, cut to the same 96.
int MRXBMP::TellHorizontalDPI()
{
    if (impl_->xPelsPerMeter == 0) {
        impl_->xPelsPerMeter = kDefaultPixelsPerMetre;
        return 96;
    }
    return static_cast<int>(impl_->xPelsPerMeter / kInchesPerMetre);
}

int MRXBMP::TellVerticalDPI()
{
    if (impl_->yPelsPerMeter == 0) {
        impl_->yPelsPerMeter = kDefaultPixelsPerMetre;
        return 96;
    }
    return static_cast<int>(impl_->yPelsPerMeter / kInchesPerMetre);
}

void MRXBMP::SetDPI(int horizontal, int vertical)
{
    impl_->xPelsPerMeter = static_cast<int>(horizontal * kInchesPerMetre);
    impl_->yPelsPerMeter = static_cast<int>(vertical * kInchesPerMetre);
}

// The new buffer is built before anything changes, so a refused size or a failed allocation leaves
// the old picture intact; on success the old pixels are gone and all are white. The product is
// 64-bit so that the limit check itself cannot overflow.
bool MRXBMP::SetSize(int width, int height)
{
    if (width <= 0 || height <= 0 || int64_t{width} * height > kMaxPixels) {
        return false;
    }
    try {
        std::vector<RGBApixel> pixels(static_cast<size_t>(width) * height, kWhite);
        impl_->pixels.swap(pixels);
    } catch (const std::bad_alloc&) {
        return false;
    }
    impl_->width = width;
    impl_->height = height;
    return true;
}

// Resets the colour table even when the depth stays the same, so SetColor calls belong after it.
// The table must have its 2^depth entries before CreateStandardColorTable runs, which writes them
// by index without growing it.
bool MRXBMP::SetBitDepth(int depth)
{
    if (!IsDepth(depth)) {
        return false;
    }
    impl_->depth = depth;
    impl_->colors.clear();
    if (IsPaletteDepth(depth)) {
        impl_->colors.assign(static_cast<size_t>(IntPow(2, depth)), kWhite);
        CreateStandardColorTable();
    }
    return true;
}

RGBApixel MRXBMP::GetColor(int index) const
{
    if (index < 0 || static_cast<size_t>(index) >= impl_->colors.size()) {
        return kWhite;
    }
    return impl_->colors[static_cast<size_t>(index)];
}

bool MRXBMP::SetColor(int index, RGBApixel color)
{
    if (index < 0 || static_cast<size_t>(index) >= impl_->colors.size()) {
        return false;
    }
    impl_->colors[static_cast<size_t>(index)] = color;
    return true;
}

bool MRXBMP::CreateStandardColorTable()
{
    auto rgb = [](int r, int g, int b) {
        return RGBApixel{static_cast<unsigned char>(b), static_cast<unsigned char>(g),
                         static_cast<unsigned char>(r), 0};
    };
    std::vector<RGBApixel>& t = impl_->colors;
    switch (impl_->depth) {
    case 1:
        t[0] = rgb(0, 0, 0);
        t[1] = rgb(255, 255, 255);
        return true;
    case 4:
    case 8: {
        RGBApixel four[16];
        // Bits 0, 1 and 2 of k switch on red, green and blue at half strength: k = 3 gives (128,
        // 128, 0). The second loop does the same at full strength for entries 9 to 15, with light
        // grey between them at 8.
        for (int k = 0; k < 8; ++k) {
            four[k] = rgb(k & 1 ? 128 : 0, k & 2 ? 128 : 0, k & 4 ? 128 : 0);
        }
        four[8] = rgb(192, 192, 192);
        for (int k = 1; k < 8; ++k) {
            four[8 + k] = rgb(k & 1 ? 255 : 0, k & 2 ? 255 : 0, k & 4 ? 255 : 0);
        }
        if (impl_->depth == 4) {
            std::copy(four, four + 16, t.begin());
            return true;
        }
        // A grid of 8 reds, 8 greens and 4 blues: i = 100 gives red 4 * 32, green 4 * 32 and blue
        // 1 * 64. The fixed colours below overwrite entries 0 to 9 and 246 to 255, so they must
        // come after it.
        for (int i = 0; i < 256; ++i) {
            t[i] = rgb((i % 8) * 32, ((i / 8) % 8) * 32, (i / 64) * 64);
        }
        std::copy(four, four + 7, t.begin());
        t[7] = rgb(192, 192, 192);
        t[8] = rgb(192, 220, 192);
        t[9] = rgb(166, 202, 240);
        const int tail[10][3] = {{255, 251, 240}, {160, 160, 164}, {128, 128, 128}, {255, 0, 0},
                                 {0, 255, 0},     {255, 255, 0},   {0, 0, 255},     {255, 0, 255},
                                 {0, 255, 255},   {255, 255, 255}};
        for (int k = 0; k < 10; ++k) {
            t[246 + k] = rgb(tail[k][0], tail[k][1], tail[k][2]);
        }
        return true;
    }
    default:
        return false;
    }
}

// The nearest entry by squared distance over red, green and blue; alpha is ignored. The starting
// distance lies above the largest possible, 3 * 255 * 255 = 195075, so the first entry always
// replaces it. On a tie the lower index wins, and an empty table gives 0.
int MRXBMP::FindClosestColor(RGBApixel& input) const
{
    int best = 0;
    int bestDistance = 999999;
    for (size_t k = 0; k < impl_->colors.size(); ++k) {
        const RGBApixel& c = impl_->colors[k];
        const int dr = c.Red - input.Red;
        const int dg = c.Green - input.Green;
        const int db = c.Blue - input.Blue;
        const int distance = dr * dr + dg * dg + db * db;
        if (distance < bestDistance) {
            bestDistance = distance;
            best = static_cast<int>(k);
            if (distance == 0) {
                break;
            }
        }
    }
    return best;
}

namespace {

// Decodes or encodes the packed table indices of a palette row.
template <typename Visit> bool ForIndices(int width, int depth, int rowBytes, Visit visit)
{
    if (int64_t{width} * depth > int64_t{rowBytes} * 8) {
        return false;
    }
    const int perByte = 8 / depth;
    const int mask = (1 << depth) - 1;
    for (int i = 0; i < width; ++i) {
        // The leftmost pixel sits in the highest bits. At 4 bits, pixel 5 is in byte 5 / 2 = 2
        // with shift 8 - 4 * 2 = 0, the low half; at 1 bit, pixel 9 is in byte 1 with shift 6.
        const int shift = 8 - depth * (i % perByte + 1);
        visit(i, i / perByte, shift, mask);
    }
    return true;
}

}  // namespace

// The bitmap's depth, not the method's name, decides how the row is unpacked, so the three palette
// readers share one body.
bool MRXBMP::Read1bitRow(unsigned char* row, int rowBytes, int rowIndex)
{
    return Read8bitRow(row, rowBytes, rowIndex);
}

bool MRXBMP::Read4bitRow(unsigned char* row, int rowBytes, int rowIndex)
{
    return Read8bitRow(row, rowBytes, rowIndex);
}

bool MRXBMP::Read8bitRow(unsigned char* row, int rowBytes, int rowIndex)
{
    if (rowIndex < 0 || rowIndex >= impl_->height || !IsPaletteDepth(impl_->depth)) {
        return false;
    }
    return ForIndices(impl_->width, impl_->depth, rowBytes,
                      [&](int i, int byte, int shift, int mask) {
                          impl_->At(i, rowIndex) = GetColor(row[byte] >> shift & mask);
                      });
}

bool MRXBMP::Write1bitRow(unsigned char* row, int rowBytes, int rowIndex)
{
    return Write8bitRow(row, rowBytes, rowIndex);
}

bool MRXBMP::Write4bitRow(unsigned char* row, int rowBytes, int rowIndex)
{
    return Write8bitRow(row, rowBytes, rowIndex);
}

// ORs the indices into the bytes, so the caller must hand in a zeroed row; leftover bits would
// change the indices. Each pixel costs a search of the colour table, up to 256 entries at 8 bits.
bool MRXBMP::Write8bitRow(unsigned char* row, int rowBytes, int rowIndex)
{
    if (rowIndex < 0 || rowIndex >= impl_->height || !IsPaletteDepth(impl_->depth)) {
        return false;
    }
    return ForIndices(impl_->width, impl_->depth, rowBytes, [&](int i, int byte, int shift, int) {
        row[byte] = static_cast<unsigned char>(row[byte] | FindClosestColor(impl_->At(i, rowIndex))
                                                               << shift);
    });
}

// Bytes come blue first. Alpha stays as it was, as the row carries none. The buffer may be longer
// than the pixels need, which leaves room for the padding.
bool MRXBMP::Read24bitRow(unsigned char* row, int rowBytes, int rowIndex)
{
    if (rowIndex < 0 || rowIndex >= impl_->height || int64_t{impl_->width} * 3 > rowBytes) {
        return false;
    }
    for (int i = 0; i < impl_->width; ++i) {
        RGBApixel& p = impl_->At(i, rowIndex);
        p.Blue = row[3 * i];
        p.Green = row[3 * i + 1];
        p.Red = row[3 * i + 2];
    }
    return true;
}

bool MRXBMP::Read32bitRow(unsigned char* row, int rowBytes, int rowIndex)
{
    if (rowIndex < 0 || rowIndex >= impl_->height || int64_t{impl_->width} * 4 > rowBytes) {
        return false;
    }
    for (int i = 0; i < impl_->width; ++i) {
        RGBApixel& p = impl_->At(i, rowIndex);
        p = RGBApixel{row[4 * i], row[4 * i + 1], row[4 * i + 2], row[4 * i + 3]};
    }
    return true;
}

bool MRXBMP::Write24bitRow(unsigned char* row, int rowBytes, int rowIndex)
{
    if (rowIndex < 0 || rowIndex >= impl_->height || int64_t{impl_->width} * 3 > rowBytes) {
        return false;
    }
    for (int i = 0; i < impl_->width; ++i) {
        const RGBApixel& p = impl_->At(i, rowIndex);
        row[3 * i] = p.Blue;
        row[3 * i + 1] = p.Green;
        row[3 * i + 2] = p.Red;
    }
    return true;
}

bool MRXBMP::Write32bitRow(unsigned char* row, int rowBytes, int rowIndex)
{
    if (rowIndex < 0 || rowIndex >= impl_->height || int64_t{impl_->width} * 4 > rowBytes) {
        return false;
    }
    for (int i = 0; i < impl_->width; ++i) {
        const RGBApixel& p = impl_->At(i, rowIndex);
        row[4 * i] = p.Blue;
        row[4 * i + 1] = p.Green;
        row[4 * i + 2] = p.Red;
        row[4 * i + 3] = p.Alpha;
    }
    return true;
}

bool MRXBMP::WriteToFile(const char* name)
{
    if (name == nullptr) {
        return false;
    }
    std::FILE* file = std::fopen(name, "wb");
    if (file == nullptr) {
        return false;
    }
    const int depth = impl_->depth;
    const int64_t rowBytes = RowBytes(impl_->width, depth);
    // The pixel data starts after the table or the masks: 54 + 4 * 256 = 1078 at 8 bits, 54 + 12 =
    // 66 at 16 bits, 54 at 24 and 32.
    const uint32_t offset = IsPaletteDepth(depth)
                                ? kHeadersBytes + 4 * IntPow(2, depth)
                                : (depth == 16 ? kHeadersBytes + 12 : kHeadersBytes);
    const uint32_t imageSize = static_cast<uint32_t>(rowBytes * impl_->height);
    unsigned char header[kHeadersBytes];
    unsigned char* at = header;
    Put16(at, kBmpType);
    Put32(at, offset + imageSize);
    Put16(at, 0);
    Put16(at, 0);
    Put32(at, offset);
    Put32(at, kInfoHeaderBytes);
    Put32(at, static_cast<uint32_t>(impl_->width));
    Put32(at, static_cast<uint32_t>(impl_->height));
    Put16(at, 1);
    Put16(at, static_cast<uint16_t>(depth));
    Put32(at, depth == 16 ? kBitFields : 0);
    Put32(at, imageSize);
    Put32(at, impl_->xPelsPerMeter != 0 ? impl_->xPelsPerMeter : kDefaultPixelsPerMetre);
    Put32(at, impl_->yPelsPerMeter != 0 ? impl_->yPelsPerMeter : kDefaultPixelsPerMetre);
    Put32(at, 0);
    Put32(at, 0);
    bool ok = std::fwrite(header, 1, sizeof(header), file) == sizeof(header);
    if (ok && IsPaletteDepth(depth)) {
        if (impl_->colors.size() != static_cast<size_t>(IntPow(2, depth))) {
            impl_->colors.assign(static_cast<size_t>(IntPow(2, depth)), kWhite);
            CreateStandardColorTable();
        }
        for (const RGBApixel& c : impl_->colors) {
            const unsigned char entry[4] = {c.Blue, c.Green, c.Red, c.Alpha};
            ok = ok && std::fwrite(entry, 1, 4, file) == 4;
        }
    }
    if (ok && depth == 16) {
        unsigned char masks[12];
        unsigned char* m = masks;
        // Red, green and blue of 5, 6 and 5 bits. They have to be in the file, since 16 bits
        // without masks are read as 5-5-5.
        Put32(m, 0xF800);
        Put32(m, 0x07E0);
        Put32(m, 0x001F);
        ok = std::fwrite(masks, 1, sizeof(masks), file) == sizeof(masks);
    }
    std::vector<unsigned char> row(static_cast<size_t>(rowBytes));
    // The header gives a positive height, which in a BMP means that the bottom row is stored
    // first.
    for (int j = impl_->height - 1; ok && j >= 0; --j) {
        // Clears what the previous row left: the palette writers OR into the buffer, and the
        // padding bytes stay zero.
        std::fill(row.begin(), row.end(), 0);
        const int bytes = static_cast<int>(rowBytes);
        switch (depth) {
        case 1:
            ok = Write1bitRow(row.data(), bytes, j);
            break;
        case 4:
            ok = Write4bitRow(row.data(), bytes, j);
            break;
        case 8:
            ok = Write8bitRow(row.data(), bytes, j);
            break;
        case 24:
            ok = Write24bitRow(row.data(), bytes, j);
            break;
        case 32:
            ok = Write32bitRow(row.data(), bytes, j);
            break;
        default: {
            uint16_t value = 0;
            for (int i = 0; i < impl_->width; ++i) {
                const RGBApixel& p = impl_->At(i, j);
                // Red moves up 11 bits and green 5: (255, 128, 64) gives 31 * 2048 + 32 * 32 + 8 =
                // 64520, or 0xFC08, stored as the bytes 08 FC.
                value = static_cast<uint16_t>((p.Red / 8) * 2048 + (p.Green / 4) * 32 + p.Blue / 8);
                row[2 * i] = static_cast<unsigned char>(value);
                row[2 * i + 1] = static_cast<unsigned char>(value >> 8);
            }
            if (impl_->width % 2 != 0) {
                row[2 * impl_->width] = static_cast<unsigned char>(value);
                row[2 * impl_->width + 1] = static_cast<unsigned char>(value);
            }
        }
        }
        ok = ok && std::fwrite(row.data(), 1, row.size(), file) == row.size();
    }
    std::fclose(file);
    return true;
}

namespace {

// What the reader takes from the two headers of a file.
struct BmpFormat {
    uint32_t offset = 0;  // of the pixel data, from the start of the file
    int32_t width = 0;
    int32_t height = 0;  // negative: rows stored top-down
    int depth = 0;
    uint32_t compression = 0;
    int xPelsPerMeter = 0;
    int yPelsPerMeter = 0;
};

// The red, green and blue masks of a 16-bit pixel.
using BitMasks = std::array<uint32_t, 3>;
constexpr BitMasks k555Masks = {0x7C00, 0x03E0, 0x001F};

// A file the reader refuses leaves the bitmap 1 bit, 1 x 1.
bool Refuse(MRXBMP& bmp, std::FILE* file)
{
    if (file != nullptr) {
        std::fclose(file);
    }
    bmp.SetBitDepth(1);
    bmp.SetSize(1, 1);
    return false;
}

// The file header, which must say "BM", then the information header.
bool ReadHeaders(std::FILE* file, BmpFormat& format)
{
    unsigned char header[kHeadersBytes];
    if (!SafeFread(reinterpret_cast<char*>(header), 1, kFileHeaderBytes, file) ||
        Get16(header) != kBmpType ||
        !SafeFread(reinterpret_cast<char*>(header + kFileHeaderBytes), 1, kInfoHeaderBytes, file)) {
        return false;
    }
    // Fields are picked out at their byte offsets from the start of the file, so neither struct
    // padding nor the host's byte order matters.
    format.offset = Get32(header + 10);
    format.width = static_cast<int32_t>(Get32(header + 18));
    format.height = static_cast<int32_t>(Get32(header + 22));
    format.depth = Get16(header + 28);
    format.compression = Get32(header + 30);
    format.xPelsPerMeter = static_cast<int>(Get32(header + 38));
    format.yPelsPerMeter = static_cast<int>(Get32(header + 42));
    return true;
}

// Uncompressed at any depth, or 16 bits with bit masks.
bool AcceptFormat(MRXBMP& bmp, const BmpFormat& format)
{
    if (!(format.compression == 0 && IsDepth(format.depth)) &&
        !(format.compression == kBitFields && format.depth == 16)) {
        return false;
    }
    // Also creates the colour table at its full size, which ReadColorTable needs, as SetColor
    // refuses an index beyond it.
    return bmp.SetBitDepth(format.depth);
}

// A size above 0 that the file can back: a picture far beyond the bytes the
// file carries is refused before anything is allocated. Leaves the file at
// the end of the headers.
bool AcceptSize(MRXBMP& bmp, std::FILE* file, const BmpFormat& format)
{
    // Rows stored top-down (negative height) are not read.
    if (format.width <= 0 || format.height <= 0) {
        return false;
    }
    const int64_t rowBytes = RowBytes(format.width, format.depth);
    std::fseek(file, 0, SEEK_END);
    const int64_t fileBytes = std::ftell(file);
    std::fseek(file, kHeadersBytes, SEEK_SET);
    const int64_t pixels = int64_t{format.width} * format.height;
    // A 24-bit picture of 5000 x 5000 needs 75,000,000 bytes after the offset; its 25,000,000
    // pixels exceed 2^24, so it is refused if the file holds fewer. One of 4000 x 4000 has
    // 16,000,000 pixels and is let through, however short the file.
    if (pixels > kMaxPixels || (rowBytes * format.height > fileBytes - int64_t{format.offset} &&
                                pixels > kMaxPixelsBeyondData)) {
        return false;
    }
    return bmp.SetSize(format.width, format.height);
}

void SkipForward(std::FILE* file, int64_t bytes)
{
    if (bytes > 0) {
        std::fseek(file, static_cast<long>(bytes), SEEK_CUR);
    }
}

// The first `entries` of the table from the file; the rest white.
void ReadColorTable(std::FILE* file, MRXBMP& bmp, int64_t tableSize, int64_t entries)
{
    // The table keeps its full size whatever the file holds, so each index a row can contain finds
    // an entry.
    for (int64_t k = 0; k < tableSize; ++k) {
        unsigned char entry[4];
        if (k < entries && SafeFread(reinterpret_cast<char*>(entry), 1, 4, file)) {
            bmp.SetColor(static_cast<int>(k), RGBApixel{entry[0], entry[1], entry[2], entry[3]});
        } else {
            bmp.SetColor(static_cast<int>(k), kWhite);
        }
    }
}

// What lies between the headers and the pixel data: the colour table of a
// palette depth (as many entries as the offset leaves room for, at most
// 2^depth), or the masks of 16 bits with bit fields (their low 16 bits);
// then whatever remains before the offset is skipped. The masks for the
// rows: 5-5-5 unless the file gives them.
BitMasks ReadTableOrMasks(std::FILE* file, MRXBMP& bmp, const BmpFormat& format)
{
    // At 4 bits with an offset of 86, extra is 32: 8 entries come from the file and 8 are white.
    // Taking off the full 64 bytes leaves -32, so nothing is skipped, and the file already stands
    // at 86. With an offset of 130, extra is 76, and 12 bytes are skipped after the table.
    int64_t extra = int64_t{format.offset} - kHeadersBytes;
    BitMasks masks = k555Masks;
    if (IsPaletteDepth(format.depth)) {
        const int64_t tableSize = IntPow(2, format.depth);
        ReadColorTable(file, bmp, tableSize, std::clamp<int64_t>(extra / 4, 0, tableSize));
        extra -= 4 * tableSize;
    } else if (format.depth == 16 && format.compression == kBitFields) {
        unsigned char raw[12];
        if (SafeFread(reinterpret_cast<char*>(raw), 1, sizeof(raw), file)) {
            for (int k = 0; k < 3; ++k) {
                masks[k] = Get32(raw + 4 * k) & 0xFFFF;
            }
        }
        extra -= static_cast<int64_t>(sizeof(raw));
    }
    SkipForward(file, extra);
    return masks;
}

// A 16-bit row: each component is its masked bits, shifted down to at most
// five, times 8; alpha stays as it is.
bool Read16bitRow(MRXBMP& bmp, const BitMasks& masks, const unsigned char* row, int rowBytes,
                  int rowIndex)
{
    const int width = bmp.TellWidth();
    if (rowIndex < 0 || rowIndex >= bmp.TellHeight() || int64_t{width} * 2 > rowBytes) {
        return false;
    }
    for (int i = 0; i < width; ++i) {
        // With 5-6-5 masks 0xFC08 gives red 31 * 8 = 248, green 16 * 8 = 128 and blue 8 * 8 = 64.
        // Full strength thus reads back as 248, not 255.
        const uint32_t value = Get16(row + 2 * i);
        RGBApixel& p = *bmp(i, rowIndex);
        unsigned char* channel[3] = {&p.Red, &p.Green, &p.Blue};
        for (int k = 0; k < 3; ++k) {
            // The shift leaves at most 5 bits, so the product fits a byte.
            *channel[k] =
                static_cast<unsigned char>(((value & masks[k]) >> MaskShift(masks[k])) * 8);
        }
    }
    return true;
}

bool DecodeRow(MRXBMP& bmp, const BitMasks& masks, unsigned char* row, int rowBytes, int rowIndex)
{
    switch (bmp.TellBitDepth()) {
    case 1:
        return bmp.Read1bitRow(row, rowBytes, rowIndex);
    case 4:
        return bmp.Read4bitRow(row, rowBytes, rowIndex);
    case 8:
        return bmp.Read8bitRow(row, rowBytes, rowIndex);
    case 24:
        return bmp.Read24bitRow(row, rowBytes, rowIndex);
    case 32:
        return bmp.Read32bitRow(row, rowBytes, rowIndex);
    default:
        return Read16bitRow(bmp, masks, row, rowBytes, rowIndex);
    }
}

// The rows from the bottom one up, each of the row size (its padding
// included); a file that ends early or a row that fails to decode leaves the
// rows above it white.
void ReadRows(std::FILE* file, MRXBMP& bmp, const BitMasks& masks)
{
    const int64_t rowBytes = RowBytes(bmp.TellWidth(), bmp.TellBitDepth());
    std::vector<unsigned char> row(static_cast<size_t>(rowBytes));
    const int bytes = static_cast<int>(rowBytes);
    // The first row in the file is the last of the picture: a file that holds 3 of 10 rows fills
    // rows 9, 8 and 7.
    for (int j = bmp.TellHeight() - 1; j >= 0; --j) {
        if (!SafeFread(reinterpret_cast<char*>(row.data()), 1, bytes, file) ||
            !DecodeRow(bmp, masks, row.data(), bytes, j)) {
            return;
        }
    }
}

}  // namespace

bool MRXBMP::ReadFromFile(const char* name)
{
    std::FILE* file = name != nullptr ? std::fopen(name, "rb") : nullptr;
    BmpFormat format;
    // The checks stop at the first failure, and their order matters: AcceptSize needs the depth
    // for its row size. A null name or a file that does not open is refused too, so the previous
    // picture is lost in each of these cases.
    if (file == nullptr || !ReadHeaders(file, format) || !AcceptFormat(*this, format) ||
        !AcceptSize(*this, file, format)) {
        return Refuse(*this, file);
    }
    // The resolution is taken only from a file that is read, so a refused
    // one leaves it as it was.
    impl_->xPelsPerMeter = format.xPelsPerMeter;
    impl_->yPelsPerMeter = format.yPelsPerMeter;
    const BitMasks masks = ReadTableOrMasks(file, *this, format);
    ReadRows(file, *this, masks);
    std::fclose(file);
    return true;
}

}  // namespace Quilvex2
