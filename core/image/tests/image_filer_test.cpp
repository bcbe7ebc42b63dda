/*
 * Checks saving through Image::Save and ImageFiler by writing synthetic pictures to files and
 * reading them back with separate command-line decoders, so a mistake in the writer is not hidden
 * by the same mistake in a reader. MakeFixture builds an image, a save puts it into a TempDir,
 * RunPnmReader turns the decoder's PNM output into a Picture, and Psnr compares that with
 * PictureOf the source, infinity meaning that all samples agree. A missing decoder leads to a skip
 * instead of a failure. Other tests check error types and texts, and what is left on disk after a
 * refused or failed save.
 */
#include "core/image/image_filer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/image/tests/file_reader.h"
#include "quilvex2/image.h"

namespace Quilvex2 {
namespace {

using FileReaders::Picture;
using FileReaders::TempDir;
using Format = ImageFileFormat;

// ---------------------------------------------------------------------------
// Fixtures: smooth, asymmetric pictures (red grows to the right, green
// downwards, blue differs from red), so that a file shown upside down or
// with red and blue exchanged cannot match, while lossy codecs still do well.

// At least 32 in each direction, as the JPEG 2000 coder's resolution levels
// need; columns a multiple of 4, as 4:1:1 data needs.
constexpr unsigned int kRows = 40;
constexpr unsigned int kCols = 48;
// Extra bytes after the pixels of a row. An RGB8 row of 48 columns takes 144 bytes and its stride
// becomes 149, so a writer that computes row starts from the width instead of the stride shears
// the picture and fails the comparison.
constexpr unsigned int kPadding = 5;

// Within 48 columns this runs from 20 to 20 + 47 * 4 = 208 and never wraps, which keeps the
// gradient smooth for lossy codecs. A wider fixture wraps, first at x = 59 where the sum is 256,
// so a lossy comparison on a larger picture would meet a hard edge.
uint8_t Red(unsigned int y, unsigned int x)
{
    return static_cast<uint8_t>(20 + x * 4);
}
uint8_t Green(unsigned int y, unsigned int x)
{
    return static_cast<uint8_t>(10 + y * 5);
}
// The smallest value at the default size is 230 - 94 - 78 = 58. Beyond x + y = 115 the result goes
// below zero and the cast wraps it modulo 256, which only exact comparisons tolerate.
uint8_t Blue(unsigned int y, unsigned int x)
{
    return static_cast<uint8_t>(230 - x * 2 - y * 2);
}
uint8_t Grey(unsigned int y, unsigned int x)
{
    return static_cast<uint8_t>(15 + x * 2 + y * 3);
}
// Wraps within the default size on purpose of no smoothness: 47 * 13 + 39 * 7 = 884 is cut to 116.
// The tests that look at this channel compare it exactly.
uint8_t Alpha(unsigned int y, unsigned int x)
{
    return static_cast<uint8_t>(x * 13 + y * 7);
}
// 16-bit values whose low byte differs from the high byte, to catch byte order.
uint16_t Wide(uint8_t high, unsigned int y, unsigned int x, unsigned int channel)
{
    // At y = 0, x = 1, channel 0 the red value 24 gives high byte 0x18 and low byte 11, hence
    // 0x180B; swapped bytes would read 0x0B18. The channel term moves the low bytes of the three
    // colours apart, so exchanged channels differ there too.
    return static_cast<uint16_t>(high << 8 | ((x * 11 + y * 5 + channel * 40) & 0xFF));
}

// Stores the low byte first whatever the host's byte order, matching the way PictureOf assembles
// 16-bit samples.
void Put16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v & 0xFF);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// An image over its own storage, rows padded with junk.
struct Fixture {
    // The image refers to this storage instead of copying it, as the load test confirms by
    // comparing the pointers. The vector must therefore not be resized while the image is in use;
    // being declared first, it is also destroyed last.
    std::vector<uint8_t> bytes;
    Image image;
};

// Builds one picture in the requested layout by writing each pixel from the colour functions
// above. The result sits behind a pointer so that the storage and the image over it travel
// together. For YUV422 the columns must be even and for YUV411 a multiple of 4, or the last group
// would run past the row's pixel bytes.
std::unique_ptr<Fixture> MakeFixture(PixelFormat format, unsigned int rows = kRows,
                                     unsigned int cols = kCols, unsigned int padding = kPadding)
{
    auto f = std::make_unique<Fixture>();
    const unsigned int bits = Image::DetermineBitsPerPixel(format);
    // Rounds up to whole bytes, which matters for 12-bit data with an odd width: 3 columns are 36
    // bits, and (36 + 7) / 8 gives 5 bytes.
    const unsigned int rowBytes = (cols * bits + 7) / 8;
    const unsigned int stride = rowBytes + padding;
    // The fill value stays visible in the padding, so padding that leaks into a file shows up as a
    // difference. The multiplication is done in size_t to avoid overflow in unsigned int.
    f->bytes.assign(size_t{stride} * rows, 0xC3);
    for (unsigned int y = 0; y < rows; ++y) {
        uint8_t* row = f->bytes.data() + size_t{y} * stride;
        for (unsigned int x = 0; x < cols; ++x) {
            const uint8_t rgb[3] = {Red(y, x), Green(y, x), Blue(y, x)};
            switch (format) {
            case PixelFormat::Mono8:
            case PixelFormat::Raw8:
                row[x] = Grey(y, x);
                break;
            case PixelFormat::Mono16:
            case PixelFormat::Raw16:
            case PixelFormat::SignedMono16:
                Put16(row + 2 * x, Wide(Grey(y, x), y, x, 0));
                break;
            case PixelFormat::RGB8:
            case PixelFormat::BGR:
            case PixelFormat::RGBU:
            case PixelFormat::BGRU: {
                const bool four = format == PixelFormat::RGBU || format == PixelFormat::BGRU;
                const bool blueFirst = format == PixelFormat::BGR || format == PixelFormat::BGRU;
                uint8_t* p = row + x * (four ? 4 : 3);
                p[0] = blueFirst ? rgb[2] : rgb[0];
                p[1] = rgb[1];
                p[2] = blueFirst ? rgb[0] : rgb[2];
                if (four) {
                    p[3] = Alpha(y, x);
                }
                break;
            }
            case PixelFormat::RGB16:
            case PixelFormat::BGR16: {
                const bool blueFirst = format == PixelFormat::BGR16;
                uint8_t* p = row + 6 * x;
                for (unsigned int c = 0; c < 3; ++c) {
                    // The low byte must follow the colour and not the position, so the channel
                    // index passed to Wide is the source colour. For BGR16, c = 0 picks source 2
                    // and stores blue with blue's own low byte; RGB16 and BGR16 fixtures thus hold
                    // the same picture.
                    const unsigned int source = blueFirst ? 2 - c : c;
                    Put16(p + 2 * c, Wide(rgb[source], y, x, source));
                }
                break;
            }
            case PixelFormat::Mono12:
            case PixelFormat::Raw12: {
                // Pairs of 12-bit samples p, q in three bytes: p = b0 << 4 |
                // (b1 & 15), q = b2 << 4 | b1 >> 4.
                const uint16_t v = static_cast<uint16_t>(Grey(y, x) << 4 | (x & 15));
                uint8_t* p = row + (x / 2) * 3;
                // Two samples share the middle byte, so each write keeps the other's half. In row
                // 0, x = 0 has grey 15 and v = 0x0F0, x = 1 has grey 17 and v = 0x111, which gives
                // the bytes 0F 10 11. With an odd width the upper half of the last byte keeps the
                // junk fill.
                if (x % 2 == 0) {
                    p[0] = static_cast<uint8_t>(v >> 4);
                    p[1] = static_cast<uint8_t>((p[1] & 0xF0) | (v & 15));
                } else {
                    p[2] = static_cast<uint8_t>(v >> 4);
                    p[1] = static_cast<uint8_t>((p[1] & 0x0F) | (v & 15) << 4);
                }
                break;
            }
            case PixelFormat::YUV444: {
                uint8_t* p = row + 3 * x;
                // Both chroma ramps stay near the neutral 128: Cb runs from 110 to 157 and Cr from
                // 150 down to 111 at the default size, so colours change gently.
                p[0] = static_cast<uint8_t>(110 + x);  // Cb
                p[1] = Grey(y, x);                     // Y
                p[2] = static_cast<uint8_t>(150 - y);  // Cr
                break;
            }
            case PixelFormat::YUV422: {
                uint8_t* p = row + 4 * (x / 2);  // Cb Y0 Cr Y1
                p[x % 2 == 0 ? 1 : 3] = Grey(y, x);
                // Two columns share one Cb, and the later column overwrites the earlier: for x = 0
                // and x = 1 the stored value is 111. Cr depends on the row alone, so the repeated
                // write changes nothing.
                p[0] = static_cast<uint8_t>(110 + x);
                p[2] = static_cast<uint8_t>(150 - y);
                break;
            }
            case PixelFormat::YUV411: {
                uint8_t* p = row + 6 * (x / 4);  // Cb Y0 Y1 Cr Y2 Y3
                // Maps a column's place within its group of four to the byte offset of its luma
                // sample, stepping over Cr at offset 3. For x = 6 the group starts at byte 6 and 6
                // % 4 = 2 selects offset 4, so luma lands in byte 10.
                static const int kLuma[4] = {1, 2, 4, 5};
                p[kLuma[x % 4]] = Grey(y, x);
                p[0] = static_cast<uint8_t>(110 + x);
                p[3] = static_cast<uint8_t>(150 - y);
                break;
            }
            default:
                // Writes one byte per column, which stays inside the row only for formats of at
                // least 8 bits per pixel.
                row[x] = static_cast<uint8_t>(x + y);
            }
        }
    }
    f->image = Image(rows, cols, stride, f->bytes.data(),
                     static_cast<unsigned int>(f->bytes.size()), format);
    return f;
}

// The picture an image holds, in red-green-blue order, top row first.
Picture PictureOf(const Image& image, bool alphaOnly = false)
{
    // Channels and maximum value are set pixel by pixel in the loop below, so an image without
    // pixels leaves the Picture's own defaults in place. Packed 12-bit and YUV images have no case
    // here and must be converted before they are passed in.
    Picture p;
    p.width = image.GetCols();
    p.height = image.GetRows();
    const PixelFormat format = image.GetPixelFormat();
    const uint8_t* data = image.GetData();
    const unsigned int stride = image.GetStride();
    auto sample16 = [](const uint8_t* q) { return uint32_t{q[0]} | uint32_t{q[1]} << 8; };
    for (unsigned int y = 0; y < p.height; ++y) {
        const uint8_t* row = data + size_t{y} * stride;
        for (unsigned int x = 0; x < p.width; ++x) {
            switch (format) {
            case PixelFormat::Mono8:
            case PixelFormat::Raw8:
                p.channels = 1, p.maxValue = 255;
                p.samples.push_back(row[x]);
                break;
            case PixelFormat::Mono16:
            case PixelFormat::Raw16:
            case PixelFormat::SignedMono16:
                p.channels = 1, p.maxValue = 65535;
                p.samples.push_back(sample16(row + 2 * x));
                break;
            case PixelFormat::RGB16:
            case PixelFormat::BGR16: {
                p.channels = 3, p.maxValue = 65535;
                const uint8_t* q = row + 6 * x;
                const bool blueFirst = format == PixelFormat::BGR16;
                // Channel order is normalised here: for BGR16 red sits at byte offset 4 and blue
                // at 0, and both layouts leave as red, green, blue. That lets one expected picture
                // serve files written from either order.
                p.samples.push_back(sample16(q + (blueFirst ? 4 : 0)));
                p.samples.push_back(sample16(q + 2));
                p.samples.push_back(sample16(q + (blueFirst ? 0 : 4)));
                break;
            }
            default: {
                // This branch takes whatever is left to be 3 or 4 bytes per pixel. The alpha-only
                // mode reads the fourth byte and therefore needs RGBU or BGRU; with a three-byte
                // format it would pick up the next pixel's first byte.
                const bool four = format == PixelFormat::RGBU || format == PixelFormat::BGRU;
                const bool blueFirst = format == PixelFormat::BGR || format == PixelFormat::BGRU;
                const uint8_t* q = row + x * (four ? 4 : 3);
                p.maxValue = 255;
                if (alphaOnly) {
                    p.channels = 1;
                    p.samples.push_back(q[3]);
                    break;
                }
                p.channels = 3;
                p.samples.push_back(q[blueFirst ? 2 : 0]);
                p.samples.push_back(q[1]);
                p.samples.push_back(q[blueFirst ? 0 : 2]);
            }
            }
        }
    }
    return p;
}

// Peak signal-to-noise ratio of `decoded` against `expected`, in dB; a grey
// picture decoded as three equal channels counts as grey, and a decoded
// fourth (alpha) channel is left out. -1 when the shapes differ.
double Psnr(const Picture& expected, const Picture& decodedAsIs)
{
    Picture decoded = decodedAsIs;
    // Decoders may hand back a four-channel picture for a file that carries alpha. Dropping the
    // samples at index 3, 7, 11 and so on leaves three channels that line up with the expected
    // picture.
    if (decoded.channels == 4 && expected.channels == 3) {
        decoded.samples.clear();
        for (size_t i = 0; i < decodedAsIs.samples.size(); ++i) {
            if (i % 4 != 3) {
                decoded.samples.push_back(decodedAsIs.samples[i]);
            }
        }
        decoded.channels = 3;
    }
    // A differing maximum value counts as a differing shape, so a 16-bit image that came back as
    // 8-bit yields -1 and fails both the exact and the 30 dB checks.
    if (expected.width != decoded.width || expected.height != decoded.height ||
        expected.maxValue != decoded.maxValue) {
        return -1;
    }
    const bool greyAsColour = expected.channels == 1 && decoded.channels == 3;
    if (!greyAsColour && expected.channels != decoded.channels) {
        return -1;
    }
    double squared = 0;
    for (size_t i = 0; i < expected.samples.size(); ++i) {
        // With grey decoded as colour, sample i is compared with decoded samples 3i, 3i + 1 and 3i
        // + 2, so a colour cast on a grey picture adds to the error instead of going unnoticed.
        const size_t j = greyAsColour ? i * 3 : i;
        for (unsigned int k = 0; k < (greyAsColour ? 3u : 1u); ++k) {
            const double d = double(expected.samples[i]) - double(decoded.samples[j + k]);
            squared += d * d;
        }
    }
    // Equal pictures have no finite ratio, and the division below would be by zero. The tests use
    // this value as their exact test: a single sample off by one already gives a finite result.
    if (squared == 0) {
        return INFINITY;
    }
    // The mean runs over all compared samples, three for each expected one when grey came back as
    // colour. For 8-bit data a mean squared error of 65.025 gives 10 * log10(65025 / 65.025) = 30
    // dB, the floor used for most lossy files.
    const double mse = squared / (expected.samples.size() * (greyAsColour ? 3 : 1));
    return 10 * std::log10(double(expected.maxValue) * expected.maxValue / mse);
}

// ---------------------------------------------------------------------------
// Reading files back

struct Decoded {
    // Three outcomes are kept apart: a missing program leaves this false and the test skips, a
    // failed run or unreadable output fills the problem text and the test fails, and only with
    // both in order does the picture mean something.
    bool available = false;  // the reader program exists
    std::string problem;     // empty on success
    Picture picture;
};

// Looks the program up, runs it and parses what it produced as PNM. The data comes from standard
// output unless an output file is named, which is needed for tools that write the wanted picture
// to a file of their own.
Decoded RunPnmReader(const std::string& program, const std::vector<std::string>& args,
                     const TempDir& dir, const std::string& outputFile = "")
{
    Decoded d;
    const std::string path = FileReaders::FindProgram(program);
    if (path.empty()) {
        return d;
    }
    d.available = true;
    const FileReaders::RunResult run = FileReaders::Run(path, args, dir.Root());
    if (!run.started || run.exitCode != 0) {
        d.problem = program + " failed: " + run.errors;
        return d;
    }
    const std::string bytes = outputFile.empty() ? run.output : FileReaders::ReadFile(outputFile);
    if (!FileReaders::ParsePnm(bytes, &d.picture, &d.problem)) {
        // The parser has put its own message into the problem text; the program's name is set
        // before it so that a failure shows which decoder was involved.
        d.problem = program + ": " + d.problem;
    }
    return d;
}

// Names the tool for both the skip messages and the default case of ReadBack, so the two cannot
// disagree for PGM, PPM, BMP and PNG. JPEG, JPEG 2000 and TIFF need extra arguments and are
// spelled out again in ReadBack; a change here must be repeated there.
const char* ReaderName(Format format)
{
    switch (format) {
    case Format::FileFormatPGM:
    case Format::FileFormatPPM:
        return "pamtopnm";
    case Format::FileFormatBMP:
        return "bmptopnm";
    case Format::FileFormatJPEG:
        return "djpeg";
    case Format::FileFormatJPEG2000:
        return "opj_decompress";
    case Format::FileFormatTIFF:
        return "tifftopnm";
    default:
        return "pngtopnm";
    }
}

Decoded ReadBack(Format format, const std::string& file, const TempDir& dir)
{
    switch (format) {
    case Format::FileFormatJPEG:
        return RunPnmReader("djpeg", {"-pnm", file}, dir);
    case Format::FileFormatJPEG2000: {
        // This decoder is given an output path, and its picture is read from there and not from
        // standard output. The extra file lands beside the saved one, which matters to a test that
        // counts directory entries.
        const std::string out = file + ".pnm";
        return RunPnmReader("opj_decompress", {"-quiet", "-i", file, "-o", out}, dir, out);
    }
    case Format::FileFormatTIFF:
        // Row by row keeps all 16 bits and leaves a fourth sample alone.
        return RunPnmReader("tifftopnm", {"-byrow", file}, dir);
    default:
        return RunPnmReader(ReaderName(format), {file}, dir);
    }
}

const char* Extension(Format format)
{
    // The order is that of the enumeration's values: 0 is PGM, 5 is TIFF, 7 is raw. Many tests
    // loop over those integers and rely on it.
    static const char* kNames[] = {"pgm", "ppm", "bmp", "jpg", "jp2", "tif", "png", "raw"};
    // The cast to unsigned turns a negative format value into a very large one, so the single
    // comparison below catches both ends of the range.
    const auto i = static_cast<unsigned int>(format);
    return i < 8 ? kNames[i] : "out";
}

bool FileExists(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// A macro because GTEST_SKIP returns from the function it stands in: inside a helper function it
// would end the helper and let the test run on. It can be used only where returning void is
// allowed, and within a loop it ends the whole test, not the current round.
#define SKIP_IF_NO_READER(decoded, format)                                                         \
    if (!(decoded).available) {                                                                    \
        GTEST_SKIP() << ReaderName(format) << " is not installed: reading the file back skipped";  \
    }

// Converts as the save must, or reports why the conversion is not available
// in this build.
std::optional<Image> ConvertOrSkip(const Image& source, PixelFormat to, std::string* why)
{
    // The tests derive their expected picture through the library's own converter, so what is
    // compared is the file handling and not the conversion formula. A conversion the build lacks
    // becomes a reason to skip, since the save would be stopped by the same gap.
    Image out;
    const Error e = source.Convert(to, &out);
    if (e != ErrorType::Ok) {
        *why = std::string("the image converter cannot yet convert to this format: ") +
               e.GetDescription();
        return std::nullopt;
    }
    return out;
}

// ---------------------------------------------------------------------------
// Every accepted pixel format into every file-library format, read back.

struct MatrixCase {
    PixelFormat pixel;
    Format file;
};

// The names become part of the generated test names, which GoogleTest requires to be unique and
// made of letters, digits and underscores. A pixel format added to AllCases needs its own entry,
// because two formats both called "Other" would clash.
std::string FormatName(PixelFormat f)
{
    switch (f) {
    case PixelFormat::Mono8:
        return "Mono8";
    case PixelFormat::Mono12:
        return "Mono12";
    case PixelFormat::Mono16:
        return "Mono16";
    case PixelFormat::SignedMono16:
        return "SignedMono16";
    case PixelFormat::Raw8:
        return "Raw8";
    case PixelFormat::Raw12:
        return "Raw12";
    case PixelFormat::Raw16:
        return "Raw16";
    case PixelFormat::RGB8:
        return "RGB8";
    case PixelFormat::BGR:
        return "BGR";
    case PixelFormat::RGBU:
        return "RGBU";
    case PixelFormat::BGRU:
        return "BGRU";
    case PixelFormat::RGB16:
        return "RGB16";
    case PixelFormat::BGR16:
        return "BGR16";
    case PixelFormat::YUV411:
        return "YUV411";
    case PixelFormat::YUV422:
        return "YUV422";
    case PixelFormat::YUV444:
        return "YUV444";
    default:
        return "Other";
    }
}

// What the file must hold: the conversions the save goes through (none when
// the image is written as it is), or nullopt when the pair is refused.
std::optional<std::vector<PixelFormat>> ExpectedChain(PixelFormat pixel, Format file)
{
    using P = PixelFormat;
    // The save's conversion rules are written out a second time here, independently of the filer.
    // An empty list and nullopt mean opposite things: the first expects the source's own samples
    // in the file, the second expects an error and no file. A change to the conversion rules has
    // to be made in both places.
    const bool pgm = file == Format::FileFormatPGM, ppm = file == Format::FileFormatPPM;
    const bool eightBit = file == Format::FileFormatBMP || file == Format::FileFormatJPEG ||
                          file == Format::FileFormatJPEG2000;
    switch (pixel) {
    case P::Raw12:
        // Only PGM keeps the 12-bit precision, by widening to 16 bits. TIFF and PNG could hold 16
        // bits, yet the expected route for them is the 8-bit one, the same as for BMP and JPEG.
        return pgm   ? std::vector<P>{P::Raw16}
               : ppm ? std::vector<P>{P::RGB8}
                     : std::vector<P>{P::Raw8};
    case P::Mono12:
        return pgm   ? std::vector<P>{P::Mono16}
               : ppm ? std::vector<P>{P::RGB8}
                     : std::vector<P>{P::Mono8};
    case P::Raw16:
    case P::Mono16:
        // PGM, TIFF and PNG take the 16-bit samples as they are, so the list is empty and the
        // comparison is made at full depth. The other formats hold 8 bits and go through RGB8 even
        // for grey, which Psnr accepts in either shape.
        return (ppm || eightBit) ? std::vector<P>{P::RGB8} : std::vector<P>{};
    case P::SignedMono16:
        if (ppm || eightBit) {
            return std::nullopt;
        }
        return std::vector<P>{};
    case P::Raw8:
    case P::Mono8:
        return ppm ? std::vector<P>{P::RGB8} : std::vector<P>{};
    case P::RGB16:
        return pgm                 ? std::vector<P>{P::Mono8}
               : (ppm || eightBit) ? std::vector<P>{P::RGB8}
                                   : std::vector<P>{};
    case P::BGR16:
        // The one pair that takes two steps: BGR16 is first cut to 8-bit BGR and then made grey.
        // The order matters for exact comparison, because rounding after each step can differ from
        // a direct conversion.
        return pgm                 ? std::vector<P>{P::BGR, P::Mono8}
               : (ppm || eightBit) ? std::vector<P>{P::BGR}
                                   : std::vector<P>{};
    case P::RGB8:
    case P::BGR:
    case P::RGBU:
    case P::BGRU:
        return pgm ? std::vector<P>{P::Mono8} : std::vector<P>{};
    case P::YUV411:
    case P::YUV422:
    case P::YUV444:
        // For PGM the grey image is converted from the source itself.
        return pgm ? std::vector<P>{P::Mono8} : std::vector<P>{P::RGB8};
    default:
        return std::nullopt;
    }
}

class SaveMatrix : public ::testing::TestWithParam<MatrixCase> {};

TEST_P(SaveMatrix, FileReadsBackUprightWithItsColours)
{
    const MatrixCase c = GetParam();
    TempDir dir;
    const std::string file = dir.Path(std::string("picture.") + Extension(c.file));
    const std::unique_ptr<Fixture> f = MakeFixture(c.pixel);
    const auto chain = ExpectedChain(c.pixel, c.file);

    // With no conversion steps the source image itself is the expectation. Otherwise each step
    // replaces it, so after the loop it holds what the last conversion produced.
    std::optional<Image> expected = f->image;
    std::string why;
    // A refused pair has no list; the empty substitute lets the loop pass so that the refusal is
    // checked below. Converting before saving also means that a gap in the converter skips the
    // test before the save can fail on it.
    for (PixelFormat step : chain.value_or(std::vector<PixelFormat>{})) {
        expected = ConvertOrSkip(*expected, step, &why);
        if (!expected) {
            GTEST_SKIP() << why;
        }
    }
    const Error saved = f->image.Save(file.c_str(), c.file);
    if (!chain) {
        EXPECT_EQ(saved.GetType(), ErrorType::InvalidParameter);
        // A refusal must come before the target is created, so an empty or partial file counts as
        // a failure just as a wrong error type does.
        EXPECT_FALSE(FileExists(file));
        return;
    }
    ASSERT_EQ(saved, ErrorType::Ok) << saved.GetDescription();
    const Decoded d = ReadBack(c.file, file, dir);
    SKIP_IF_NO_READER(d, c.file);
    ASSERT_EQ(d.problem, "");
    // A four-byte colour image keeps its fourth byte only where the format can.
    const Picture want = PictureOf(*expected);
    const double psnr = Psnr(want, d.picture);
    // The two lossy formats need 30 dB, which an upside-down picture or exchanged red and blue
    // cannot reach with these gradients. The other formats have to return each sample unchanged.
    if (c.file == Format::FileFormatJPEG || c.file == Format::FileFormatJPEG2000) {
        EXPECT_GE(psnr, 30.0) << "decoded " << d.picture.width << "x" << d.picture.height << "x"
                              << d.picture.channels << " max " << d.picture.maxValue;
    } else {
        EXPECT_EQ(psnr, INFINITY) << "decoded " << d.picture.width << "x" << d.picture.height << "x"
                                  << d.picture.channels << " max " << d.picture.maxValue << " psnr "
                                  << psnr;
    }
}

// Pairs 16 pixel formats with the file formats 0 to 6, which makes 112 cases. Raw, value 7, has no
// decoder to read it back and is compared byte by byte in its own test.
std::vector<MatrixCase> AllCases()
{
    const PixelFormat pixels[] = {
        PixelFormat::Mono8, PixelFormat::Mono12, PixelFormat::Mono16, PixelFormat::SignedMono16,
        PixelFormat::Raw8,  PixelFormat::Raw12,  PixelFormat::Raw16,  PixelFormat::RGB8,
        PixelFormat::BGR,   PixelFormat::RGBU,   PixelFormat::BGRU,   PixelFormat::RGB16,
        PixelFormat::BGR16, PixelFormat::YUV411, PixelFormat::YUV422, PixelFormat::YUV444};
    std::vector<MatrixCase> cases;
    for (PixelFormat pixel : pixels) {
        for (int file = 0; file <= 6; ++file) {
            cases.push_back({pixel, static_cast<Format>(file)});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(ImageFiler, SaveMatrix, ::testing::ValuesIn(AllCases()),
                         [](const auto& info) {
                             // Produces names such as Mono12_jpg, so one pair can be run by a
                             // filter.
                             return FormatName(info.param.pixel) + "_" + Extension(info.param.file);
                         });

// ---------------------------------------------------------------------------

TEST(ImageFiler, FourByteColourKeepsItsFourthByteInPngAndTiff)
{
    for (PixelFormat format : {PixelFormat::RGBU, PixelFormat::BGRU}) {
        SCOPED_TRACE(FormatName(format));
        TempDir dir;
        const std::unique_ptr<Fixture> f = MakeFixture(format);
        const Picture alpha = PictureOf(f->image, /*alphaOnly=*/true);

        const std::string png = dir.Path("a.png");
        ASSERT_EQ(f->image.Save(png.c_str(), Format::FileFormatPNG), ErrorType::Ok);
        const std::string pngAlpha = dir.Path("a-alpha.pgm");
        // With this switch the decoder writes the alpha channel to standard output in place of the
        // colours, giving a one-channel picture that matches the alpha-only one.
        Decoded d = RunPnmReader("pngtopnm", {"-alpha", png}, dir);
        SKIP_IF_NO_READER(d, Format::FileFormatPNG);
        ASSERT_EQ(d.problem, "");
        EXPECT_EQ(Psnr(alpha, d.picture), INFINITY);

        const std::string tif = dir.Path("a.tif");
        ASSERT_EQ(f->image.Save(tif.c_str(), Format::FileFormatTIFF), ErrorType::Ok);
        const std::string tifAlpha = dir.Path("a-alpha.pnm");
        // Here the alpha channel goes to a file while the colours go to standard output, so that
        // file is passed as the place to read from.
        d = RunPnmReader("tifftopnm", {"-byrow", "-alphaout=" + tifAlpha, tif}, dir, tifAlpha);
        SKIP_IF_NO_READER(d, Format::FileFormatTIFF);
        ASSERT_EQ(d.problem, "");
        EXPECT_EQ(Psnr(alpha, d.picture), INFINITY);
    }
}

TEST(ImageFiler, AsciiAndBinaryNetpbmFiles)
{
    TempDir dir;
    const std::unique_ptr<Fixture> grey = MakeFixture(PixelFormat::Mono8);
    const std::unique_ptr<Fixture> colour = MakeFixture(PixelFormat::BGR);
    struct Row {
        bool binary;
        bool pgm;
        const char* magic;
    };
    const Row table[] = {
        {true, true, "P5"}, {false, true, "P2"}, {true, false, "P6"}, {false, false, "P3"}};
    for (const Row& row : table) {
        SCOPED_TRACE(row.magic);
        const std::string file = dir.Path(std::string(row.magic) + (row.pgm ? ".pgm" : ".ppm"));
        Error saved;
        if (row.pgm) {
            PGMOption option;
            option.binaryFile = row.binary;
            saved = grey->image.Save(file.c_str(), &option);
        } else {
            PPMOption option;
            option.binaryFile = row.binary;
            saved = colour->image.Save(file.c_str(), &option);
        }
        ASSERT_EQ(saved, ErrorType::Ok);
        // The two leading characters tell the four variants apart: P2 and P3 are text, P5 and P6
        // binary. This is checked before the decoder is called, because the decoder accepts all
        // four and would not show that the wrong one was written.
        EXPECT_EQ(FileReaders::ReadFile(file).substr(0, 2), row.magic);
        const Decoded d = RunPnmReader("pamtopnm", {file}, dir);
        SKIP_IF_NO_READER(d, Format::FileFormatPGM);
        ASSERT_EQ(d.problem, "");
        EXPECT_EQ(Psnr(PictureOf(row.pgm ? grey->image : colour->image), d.picture), INFINITY);
    }
}

TEST(ImageFiler, PngInterlaceAndCompressionLevel)
{
    TempDir dir;
    // At 64 columns red and green wrap past 255, which is harmless since PNG is compared exactly.
    const std::unique_ptr<Fixture> f = MakeFixture(PixelFormat::RGB8, 64, 64, 3);
    struct Row {
        bool interlaced;
        uint32_t level;
    };
    // Slot 0 takes the file size at level 0 and slot 1 the size at level 9. Interlacing alters the
    // size too, so only the two files without it are recorded.
    size_t sizes[2] = {0, 0};
    for (const Row& row : {Row{false, 0}, Row{true, 9}, Row{false, 9}}) {
        SCOPED_TRACE(row.level);
        const std::string file =
            dir.Path("level" + std::to_string(row.level) + (row.interlaced ? "i.png" : ".png"));
        PNGOption option;
        option.interlaced = row.interlaced;
        option.compressionLevel = row.level;
        ASSERT_EQ(f->image.Save(file.c_str(), &option), ErrorType::Ok);
        const std::string bytes = FileReaders::ReadFile(file);
        // Guards the direct access to byte 28 below; a truncated file then fails here instead of
        // being read past its end.
        ASSERT_GT(bytes.size(), 29u);
        // IHDR follows the 8-byte signature; its interlace method is byte 28.
        EXPECT_EQ(bytes.substr(12, 4), "IHDR");
        EXPECT_EQ(bytes[28], row.interlaced ? 1 : 0);
        if (!row.interlaced) {
            sizes[row.level == 0 ? 0 : 1] = bytes.size();
        }
        const Decoded d = RunPnmReader("pngtopnm", {file}, dir);
        SKIP_IF_NO_READER(d, Format::FileFormatPNG);
        ASSERT_EQ(d.problem, "");
        EXPECT_EQ(Psnr(PictureOf(f->image), d.picture), INFINITY);
    }
    // 64 rows of 192 bytes are 12288 bytes, and stored data cannot be smaller than that. Level 9
    // must come to less than half of the level 0 file, which shows that the level reaches the
    // compressor.
    EXPECT_GE(sizes[0], 64u * 64 * 3);  // level 0 stores the rows uncompressed
    EXPECT_LT(sizes[1], sizes[0] / 2);

    PNGOption tooHigh;
    // One above the highest level used, 9. The value has to be refused before a file is opened,
    // hence the check for absence below.
    tooHigh.compressionLevel = 10;
    const std::string refused = dir.Path("refused.png");
    const Error e = f->image.Save(refused.c_str(), &tooHigh);
    EXPECT_EQ(e.GetType(), ErrorType::InvalidParameter);
    EXPECT_STREQ(e.GetDescription(), "Invalid compression level.");
    EXPECT_STREQ(e.GetFilename(), "ImageFiler");
    EXPECT_FALSE(FileExists(refused));
}

// Start-of-frame marker the decoder reports: 0xc0 baseline, 0xc2 progressive.
std::string JpegFrameKind(const std::string& file, const TempDir& dir, bool* available)
{
    // Runs the decoder in verbose mode and searches its messages on standard error for the frame
    // marker. The decoded picture is sent to a file beside the input, because only the messages
    // are of interest here.
    const std::string djpeg = FileReaders::FindProgram("djpeg");
    *available = !djpeg.empty();
    const FileReaders::RunResult run =
        FileReaders::Run(djpeg, {"-verbose", "-pnm", "-outfile", file + ".pnm", file}, dir.Root());
    for (const char* marker : {"0xc0", "0xc2", "0xc1"}) {
        if (run.errors.find(std::string("Start Of Frame ") + marker) != std::string::npos) {
            return marker;
        }
    }
    // Returned when none of the three markers was reported, for instance when the file could not
    // be decoded; it equals no expected value, so the caller's comparison fails.
    return "none";
}

TEST(ImageFiler, JpegQualityRaisesFidelityAndProgressiveIsMarked)
{
    TempDir dir;
    const std::unique_ptr<Fixture> f = MakeFixture(PixelFormat::RGB8);
    struct Row {
        uint32_t quality;
        bool progressive;
        double floorDb;
    };
    // Rows must stay in order of rising quality, because each result is required to exceed the one
    // before. Progressive alternates between rows so that both frame kinds are seen; it changes
    // how the coefficients are stored, not how finely they are quantised.
    const Row table[] = {
        {20, false, 26}, {50, true, 30}, {80, false, 33}, {95, true, 38}, {100, false, 44}};
    double previous = 0;
    for (const Row& row : table) {
        SCOPED_TRACE(row.quality);
        const std::string file = dir.Path("q" + std::to_string(row.quality) + ".jpg");
        JPEGOption option;
        option.quality = row.quality;
        option.progressive = row.progressive;
        ASSERT_EQ(f->image.Save(file.c_str(), &option), ErrorType::Ok);
        bool available = false;
        const std::string kind = JpegFrameKind(file, dir, &available);
        if (!available) {
            GTEST_SKIP() << "djpeg is not installed: reading the file back skipped";
        }
        EXPECT_EQ(kind, row.progressive ? "0xc2" : "0xc0");
        const Decoded d = RunPnmReader("djpeg", {"-pnm", file}, dir);
        ASSERT_EQ(d.problem, "");
        const double psnr = Psnr(PictureOf(f->image), d.picture);
        EXPECT_GE(psnr, row.floorDb);
        EXPECT_GT(psnr, previous);
        // Quality floors alone would pass if the setting had little effect; the strict rise from
        // row to row shows that each value reaches the encoder.
        previous = psnr;

        const std::string identify = FileReaders::FindProgram("identify");
        // An additional check that does not decide whether the test is skipped: the tool estimates
        // the quality from the file's quantisation tables and must arrive at the number that was
        // set.
        if (!identify.empty()) {
            const FileReaders::RunResult q =
                FileReaders::Run(identify, {"-format", "%Q", file}, dir.Root());
            EXPECT_EQ(q.output, std::to_string(row.quality));
        }
    }
}

TEST(ImageFiler, TwelveBitJpegIsWrittenWithDefaultSettings)
{
    TempDir dir;
    const std::unique_ptr<Fixture> f = MakeFixture(PixelFormat::Mono12);
    std::string why;
    const std::optional<Image> eight = ConvertOrSkip(f->image, PixelFormat::Mono8, &why);
    if (!eight) {
        GTEST_SKIP() << why;
    }
    const std::string file = dir.Path("twelve.jpg");
    JPEGOption option;
    // Both options are set to values whose effect would be visible: quality 10 would cost fidelity
    // and progressive would change the marker. For a 12-bit source the save disregards them, so
    // the file must be baseline and reach 30 dB against the 8-bit conversion.
    option.quality = 10;
    option.progressive = true;
    ASSERT_EQ(f->image.Save(file.c_str(), &option), ErrorType::Ok);
    bool available = false;
    EXPECT_EQ(JpegFrameKind(file, dir, &available), "0xc0");
    const Decoded d = RunPnmReader("djpeg", {"-pnm", file}, dir);
    SKIP_IF_NO_READER(d, Format::FileFormatJPEG);
    EXPECT_GE(Psnr(PictureOf(*eight), d.picture), 30.0);  // far above what quality 10 gives
}

TEST(ImageFiler, JpegTwoThousandQualityOneIsLossless)
{
    TempDir dir;
    const std::unique_ptr<Fixture> f = MakeFixture(PixelFormat::BGR);
    const std::string file = dir.Path("lossless.jp2");
    JPG2Option option;
    // The scale runs the other way from JPEGOption: 1 is the finest setting here and returns the
    // picture exactly, whereas JPEG at 100 is only asked for 44 dB.
    option.quality = 1;
    ASSERT_EQ(f->image.Save(file.c_str(), &option), ErrorType::Ok);
    const Decoded d = ReadBack(Format::FileFormatJPEG2000, file, dir);
    SKIP_IF_NO_READER(d, Format::FileFormatJPEG2000);
    ASSERT_EQ(d.problem, "");
    EXPECT_EQ(Psnr(PictureOf(f->image), d.picture), INFINITY);
}

TEST(ImageFiler, TiffCompressionIsWhatTiffinfoSees)
{
    const std::string tiffinfo = FileReaders::FindProgram("tiffinfo");
    if (tiffinfo.empty()) {
        GTEST_SKIP() << "tiffinfo is not installed";
    }
    TempDir dir;
    const std::unique_ptr<Fixture> f = MakeFixture(PixelFormat::RGB8);
    struct Row {
        TIFFOption::CompressionMethod method;
        const char* scheme;
        bool lossless;
    };
    // The second column is the wording of tiffinfo, not of the library, and it also names the
    // file, so each method gets its own.
    const Row table[] = {{TIFFOption::CompressionNone, "None", true},
                         {TIFFOption::CompressionPackBits, "PackBits", true},
                         {TIFFOption::CompressionDeflate, "Deflate", true},
                         {TIFFOption::CompressionAdobeDeflate, "AdobeDeflate", true},
                         {TIFFOption::CompressionLzw, "LZW", true},
                         {TIFFOption::CompressionJpeg, "JPEG", false}};
    for (const Row& row : table) {
        SCOPED_TRACE(row.scheme);
        const std::string file = dir.Path(std::string(row.scheme) + ".tif");
        TIFFOption option;
        option.compression = row.method;
        ASSERT_EQ(f->image.Save(file.c_str(), &option), ErrorType::Ok);
        const FileReaders::RunResult info = FileReaders::Run(tiffinfo, {file}, dir.Root());
        // The line break in the search text makes the scheme name match to its end, so a longer
        // name beginning with the same letters does not pass.
        EXPECT_NE(info.output.find(std::string("Compression Scheme: ") + row.scheme + "\n"),
                  std::string::npos)
            << info.output;
        const Decoded d = ReadBack(Format::FileFormatTIFF, file, dir);
        SKIP_IF_NO_READER(d, Format::FileFormatTIFF);
        ASSERT_EQ(d.problem, "");
        const double psnr = Psnr(PictureOf(f->image), d.picture);
        if (row.lossless) {
            EXPECT_EQ(psnr, INFINITY);
        } else {
            EXPECT_GE(psnr, 30.0);
        }
    }
    // Values on either side of the valid methods. The option is checked before the target is
    // opened, so no file may appear.
    for (int bad : {0, 9}) {
        TIFFOption option;
        option.compression = static_cast<TIFFOption::CompressionMethod>(bad);
        const std::string file = dir.Path("bad.tif");
        const Error e = f->image.Save(file.c_str(), &option);
        EXPECT_EQ(e.GetType(), ErrorType::InvalidParameter);
        EXPECT_STREQ(e.GetDescription(), "Unable to determine the file option.");
        EXPECT_FALSE(FileExists(file));
    }
}

TEST(ImageFiler, IndexedBmpIsEightBitAndReadsAtTheStride)
{
    // Four colours, padded rows: quantising them loses nothing.
    TempDir dir;
    // A row has 39 pixel bytes and 7 of padding, a stride of 46. With 13 columns a row also needs
    // filling up in the BMP itself, where rows are aligned to 4 bytes, so the two strides differ.
    const unsigned int rows = 10, cols = 13, stride = cols * 3 + 7;
    std::vector<uint8_t> bytes(size_t{stride} * rows, 0x99);
    // Blue comes first, as the image is BGR: the first entry is pure red. Four distinct colours
    // fit easily into a palette of 256, which is why an exact comparison is possible after
    // reduction to 8 bits.
    const uint8_t colours[4][3] = {{0, 0, 255}, {0, 200, 0}, {250, 10, 10}, {30, 30, 30}};
    for (unsigned int y = 0; y < rows; ++y) {
        for (unsigned int x = 0; x < cols; ++x) {
            // Splits the picture into four unequal blocks at row 5 and column 4. Pixel x = 2, y =
            // 7 gives 2 + 0 and takes the third colour. Since the blocks all differ, a flipped or
            // sheared picture cannot match.
            const int c = (y < rows / 2 ? 0 : 2) + (x < cols / 3 ? 0 : 1);
            std::memcpy(&bytes[size_t{y} * stride + 3 * x], colours[c], 3);
        }
    }
    Image image(rows, cols, stride, bytes.data(), static_cast<unsigned int>(bytes.size()),
                PixelFormat::BGR);
    const std::string file = dir.Path("indexed.png");  // a BMP whatever the name says
    BMPOption option;
    option.indexedColor8Bit = true;
    ASSERT_EQ(image.Save(file.c_str(), &option), ErrorType::Ok);
    const std::string header = FileReaders::ReadFile(file);
    ASSERT_GT(header.size(), 30u);
    EXPECT_EQ(header.substr(0, 2), "BM");
    // The 14-byte file header and the first 14 bytes of the info header precede this field, hence
    // offset 28. It is stored low byte first, so one byte is enough to compare.
    EXPECT_EQ(header[28], 8);  // bits per pixel
    const Decoded d = RunPnmReader("bmptopnm", {file}, dir);
    SKIP_IF_NO_READER(d, Format::FileFormatBMP);
    ASSERT_EQ(d.problem, "");
    EXPECT_EQ(Psnr(PictureOf(image), d.picture), INFINITY);
}

TEST(ImageFiler, ExtensionTable)
{
    struct Row {
        const char* path;
        // Without a value the path must be refused with the message beside it; with a value the
        // message is unused.
        std::optional<Format> format;
        const char* message;
    };
    const char* kUnrecognised = "The given path has an unrecognizable file extension.";
    // The refusals mark the edges of the rule. "jpeg" is long enough but has no dot,
    // "dir.png/file" has its dot in a directory name, and "png" has only three characters, so it
    // fails on length before the extension is looked at. ".png" with nothing before the dot is
    // accepted.
    const Row table[] = {
        {"a/b.pgm", Format::FileFormatPGM, nullptr},
        {"x.PPM", Format::FileFormatPPM, nullptr},
        {"x.bmp", Format::FileFormatBMP, nullptr},
        {"shot.JPG", Format::FileFormatJPEG, nullptr},
        {"shot.Jpeg", Format::FileFormatJPEG, nullptr},
        {"scan.TIFF", Format::FileFormatTIFF, nullptr},
        {"scan.tif", Format::FileFormatTIFF, nullptr},
        {".png", Format::FileFormatPNG, nullptr},
        {"x.jp2", Format::FileFormatJPEG2000, nullptr},
        {"frame.Raw", Format::FileFormatRAW, nullptr},
        {"photo.jpe", std::nullopt, kUnrecognised},
        {"jpeg", std::nullopt, kUnrecognised},
        {"dir.png/file", std::nullopt, kUnrecognised},
        {"png", std::nullopt, "The path given was too short to hold a file extension."},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.path);
        // A value that is no real format, so an output written on failure would be noticed.
        Format format = static_cast<Format>(42);
        const Error e = ImageFiler::DetermineFileFormat(row.path, &format);
        if (row.format) {
            ASSERT_EQ(e, ErrorType::Ok);
            EXPECT_EQ(format, *row.format);
        } else {
            EXPECT_EQ(e.GetType(), ErrorType::InvalidParameter);
            EXPECT_STREQ(e.GetDescription(), row.message);
            EXPECT_EQ(format, static_cast<Format>(42));  // written only on success
        }
    }
    Format format;
    EXPECT_STREQ(ImageFiler::DetermineFileFormat(nullptr, &format).GetDescription(),
                 "One of the parameters given was NULL.");
    EXPECT_STREQ(ImageFiler::DetermineFileFormat("a.png", nullptr).GetDescription(),
                 "One of the parameters given was NULL.");

    // Saving by extension writes the format the extension names.
    TempDir dir;
    const std::unique_ptr<Fixture> f = MakeFixture(PixelFormat::Mono8);
    const std::string file = dir.Path("by-name.TIF");
    ASSERT_EQ(f->image.Save(file.c_str(), Format::FileFormatFromExtension), ErrorType::Ok);
    // Little-endian TIFF files start with these four bytes. The length is given because the last
    // one is a null character, at which a plain string literal would end.
    EXPECT_EQ(FileReaders::ReadFile(file).substr(0, 4), std::string("II*\0", 4));
    const Error unknown =
        f->image.Save(dir.Path("name.gif").c_str(), Format::FileFormatFromExtension);
    EXPECT_EQ(unknown.GetType(), ErrorType::InvalidParameter);
    EXPECT_STREQ(unknown.GetDescription(),
                 "Unable to determine the file format from the given path.");
    // The reason found by DetermineFileFormat travels as the cause inside the error that Save
    // returns; the outer text is the save's own.
    EXPECT_STREQ(unknown.GetCause().GetDescription(), kUnrecognised);
}

TEST(ImageFiler, FileLibraryCodesAndDirectMatches)
{
    // Indexed by format value, from PGM to PNG. Raw and the from-extension value below also give
    // 0, which is BMP's code, so the number alone cannot tell a BMP from a format the library does
    // not handle; callers have to separate those first.
    const int codes[] = {11, 14, 0, 2, 31, 18, 13};
    for (int f = 0; f < 7; ++f) {
        EXPECT_EQ(ImageFiler::FreeImageFormat(static_cast<Format>(f)), codes[f]);
    }
    EXPECT_EQ(ImageFiler::FreeImageFormat(Format::FileFormatRAW), 0);
    EXPECT_EQ(ImageFiler::FreeImageFormat(Format::FileFormatFromExtension), 0);

    struct Row {
        PixelFormat pixel;
        const char* holds;  // PGM PPM BMP JPEG JP2 TIFF PNG RAW
    };
    // Each digit stands for one file format in the order given above. A 0 does not mean that the
    // save is refused: YUV422 matches nothing, yet the matrix expects it to be saved after a
    // conversion.
    const Row table[] = {
        {PixelFormat::Raw12, "00110111"},  {PixelFormat::Mono12, "00110111"},
        {PixelFormat::Mono16, "10000111"}, {PixelFormat::SignedMono16, "10000111"},
        {PixelFormat::Mono8, "10110111"},  {PixelFormat::BGR16, "00000110"},
        {PixelFormat::RGBU, "01110111"},   {PixelFormat::YUV422, "00000000"},
        {PixelFormat::JPEG, "00000000"},
    };
    for (const Row& row : table) {
        for (int f = 0; f < 8; ++f) {
            EXPECT_EQ(ImageFiler::CheckFormatMatch(row.pixel, static_cast<Format>(f)),
                      row.holds[f] == '1')
                << FormatName(row.pixel) << " in " << Extension(static_cast<Format>(f));
        }
        // 8 is the first value past raw and must be answered with false for each of these pixel
        // formats.
        EXPECT_FALSE(ImageFiler::CheckFormatMatch(row.pixel, static_cast<Format>(8)));
    }
}

TEST(ImageFiler, RawFilesHoldTheRowsWithoutPadding)
{
    TempDir dir;
    struct Row {
        PixelFormat format;
        unsigned int rows, cols, padding;
        size_t size;
    };
    // Sizes are rows times pixel bytes, without padding. Raw12 with 3 columns needs 36 bits, so 5
    // bytes a row and 10 in all; RGB16 gives 3 * 5 * 6 = 90; YUV411 packs 8 columns into 12 bytes,
    // 24 for two rows.
    const Row table[] = {{PixelFormat::Raw12, 2, 3, 3, 10},
                         {PixelFormat::Mono8, 480, 640, 4, 307200},
                         {PixelFormat::RGB16, 3, 5, 2, 90},
                         {PixelFormat::YUV411, 2, 8, 1, 24}};
    for (const Row& row : table) {
        SCOPED_TRACE(FormatName(row.format));
        const std::unique_ptr<Fixture> f = MakeFixture(row.format, row.rows, row.cols, row.padding);
        const std::string file = dir.Path("frame.raw");
        ASSERT_EQ(f->image.Save(file.c_str(), Format::FileFormatFromExtension), ErrorType::Ok);
        const std::string bytes = FileReaders::ReadFile(file);
        ASSERT_EQ(bytes.size(), row.size);
        const size_t rowLength = row.size / row.rows;
        for (unsigned int r = 0; r < row.rows; ++r) {
            // The file is packed while the image has its stride, so the two offsets advance by
            // different amounts. The bytes are compared as stored, since raw data goes through no
            // conversion.
            ASSERT_EQ(std::memcmp(bytes.data() + r * rowLength,
                                  f->bytes.data() + size_t{r} * f->image.GetStride(), rowLength),
                      0)
                << "row " << r;
        }
    }
}

TEST(ImageFiler, RefusalsAndFailuresWithTheirMessages)
{
    TempDir dir;
    const std::unique_ptr<Fixture> rgb = MakeFixture(PixelFormat::RGB8);
    const std::unique_ptr<Fixture> yuv = MakeFixture(PixelFormat::YUV422);
    const std::string missingDir = dir.Path("no/such/dir/");
    ImageFiler& filer = ImageFiler::Instance();

    Error e = filer.Save(nullptr, Format::FileFormatPNG, &rgb->image);
    EXPECT_EQ(e.GetType(), ErrorType::InvalidParameter);
    EXPECT_STREQ(e.GetDescription(), "The filename was NULL.");
    e = filer.Save(dir.Path("x.png").c_str(), Format::FileFormatPNG, nullptr);
    EXPECT_STREQ(e.GetDescription(), "The image pointer was NULL.");

    e = rgb->image.Save((missingDir + "x.raw").c_str(), Format::FileFormatRAW);
    EXPECT_EQ(e.GetType(), ErrorType::LowLevelFailure);
    EXPECT_STREQ(e.GetDescription(), "Failure on file open.");
    // RGB8 is written without conversion in the formats tried here, so the only thing that can
    // fail is creating the file. The library formats report Failed, whereas raw above reports
    // LowLevelFailure on its own open.
    for (int f = 0; f <= 6; ++f) {
        if (static_cast<Format>(f) == Format::FileFormatPGM) {
            continue;  // needs a conversion; covered by the matrix
        }
        e = rgb->image.Save((missingDir + "x").c_str(), static_cast<Format>(f));
        EXPECT_EQ(e.GetType(), ErrorType::Failed) << f;
        EXPECT_STREQ(e.GetDescription(), "The specified file format could not be saved.");
    }

    e = rgb->image.Save(dir.Path("nine").c_str(), static_cast<Format>(9));
    EXPECT_EQ(e.GetType(), ErrorType::InvalidParameter);
    EXPECT_STREQ(e.GetDescription(), "The specified output format is not supported.");
    e = yuv->image.Save(dir.Path("nine").c_str(), static_cast<Format>(9));
    // A YUV image goes through the converter before the format is judged, so a build without that
    // conversion may report NotImplemented as the cause. The messages are checked only when that
    // is not so; note that the wording differs from the one for RGB8.
    if (e.GetCause().GetType() != ErrorType::NotImplemented) {
        EXPECT_EQ(e.GetType(), ErrorType::InvalidParameter);
        EXPECT_STREQ(e.GetDescription(), "The specified file format is not supported.");
    }
    EXPECT_FALSE(FileExists(dir.Path("nine")));

    for (PixelFormat refused : {PixelFormat::JPEG, PixelFormat::BGRU16, PixelFormat::SignedRGB16}) {
        Image image(4, 4, refused);
        e = image.Save(dir.Path("x.png").c_str(), Format::FileFormatPNG);
        EXPECT_EQ(e.GetType(), ErrorType::InvalidParameter);
        EXPECT_STREQ(e.GetDescription(), "The specified output format is not supported.");
    }

    EXPECT_STREQ(filer.SaveDNG(dir.Path("x.dng").c_str(), &rgb->image).GetDescription(),
                 "Not implemented yet.");
}

TEST(ImageFiler, LoadRefusesWithoutTouchingTheImage)
{
    ImageFiler& filer = ImageFiler::Instance();
    const std::unique_ptr<Fixture> f = MakeFixture(PixelFormat::Mono8);
    Error e = filer.Load(Format::FileFormatPNG, nullptr, &f->image);
    EXPECT_STREQ(e.GetDescription(), "The filename was NULL.");
    e = filer.Load(Format::FileFormatPNG, "x.png", nullptr);
    EXPECT_STREQ(e.GetDescription(), "The image pointer was NULL.");
    // Arguments are checked before the answer that loading is not implemented, so null pointers,
    // an unknown extension and a format out of range still give their own messages.
    e = filer.Load(Format::FileFormatFromExtension, "x.gif", &f->image);
    EXPECT_STREQ(e.GetDescription(), "Unable to determine the file format from the given path.");
    e = filer.Load(static_cast<Format>(8), "x.png", &f->image);
    EXPECT_STREQ(e.GetDescription(), "The specified file format is not supported.");
    for (int format = -1; format <= 7; ++format) {
        // The path does not exist, yet the answer is NotImplemented and not a file error: the file
        // is not reached.
        e = filer.Load(static_cast<Format>(format), "/nonexistent/picture.png", &f->image);
        EXPECT_EQ(e.GetType(), ErrorType::NotImplemented);
        EXPECT_STREQ(e.GetDescription(), "Not implemented yet.");
    }
    // Both the dimensions and the data pointer must be those of the fixture, which shows that none
    // of the refusals replaced the image or its buffer.
    EXPECT_EQ(f->image.GetRows(), kRows);
    EXPECT_EQ(f->image.GetData(), f->bytes.data());
}

// A released buffer, or one shorter than rows at the stride, was read past
// its end: every save path now refuses it before reading.
TEST(ImageFiler, ImageWithoutEnoughPixelDataIsRefused)
{
    TempDir dir;
    std::vector<uint8_t> few(100);
    // 24 rows of 108 bytes need 2592 bytes and only 100 are supplied. The other image keeps its
    // dimensions but has given up its buffer.
    Image tooShort(24, 36, 36 * 3, few.data(), 100, PixelFormat::BGR);
    Image released(24, 36, PixelFormat::BGR);
    released.ReleaseBuffer();
    for (Image* image : {&tooShort, &released}) {
        for (int f = 0; f <= 7; ++f) {
            const std::string file =
                dir.Path(std::string("x.") + Extension(static_cast<Format>(f)));
            const Error e = image->Save(file.c_str(), static_cast<Format>(f));
            EXPECT_EQ(e.GetType(), ErrorType::InvalidParameter) << f;
            // The text is the same for all formats, so this check has to come first. With 24 rows
            // the picture is also below the JPEG 2000 minimum of 32, and that refusal must not be
            // the one reported.
            EXPECT_STREQ(e.GetDescription(),
                         "The image has no pixel data, or less than its dimensions require.");
            EXPECT_FALSE(FileExists(file));
        }
        BMPOption indexed;
        indexed.indexedColor8Bit = true;
        EXPECT_EQ(image->Save(dir.Path("i.bmp").c_str(), &indexed).GetType(),
                  ErrorType::InvalidParameter);
    }
}

TEST(ImageFiler, SignedMonoSixteenOnlyWhereSixteenBitsFit)
{
    TempDir dir;
    const std::unique_ptr<Fixture> f = MakeFixture(PixelFormat::SignedMono16);
    // These are the formats that hold 8 bits a sample and for which ExpectedChain gives nullopt;
    // the two lists must agree. The format is passed explicitly, so a file name without extension
    // is enough.
    for (Format format : {Format::FileFormatPPM, Format::FileFormatBMP, Format::FileFormatJPEG,
                          Format::FileFormatJPEG2000}) {
        const Error e = f->image.Save(dir.Path("s").c_str(), format);
        EXPECT_EQ(e.GetType(), ErrorType::InvalidParameter);
        EXPECT_STREQ(e.GetDescription(),
                     "A SignedMono16 image can only be saved as PGM, TIFF, PNG or raw: no "
                     "conversion to 8 bits exists for it.");
    }
}

TEST(ImageFiler, EmptyImageFailsCleanly)
{
    TempDir dir;
    std::vector<uint8_t> byte(1);
    // Zero columns at stride 0 need no bytes at all, and one is supplied, so the buffer is not
    // short for its dimensions. The test asks only for an error of some kind, not for a particular
    // type.
    Image empty(1, 0, 0, byte.data(), 1, PixelFormat::Mono8);
    for (Format format : {Format::FileFormatPNG, Format::FileFormatBMP, Format::FileFormatTIFF}) {
        const Error e = empty.Save(dir.Path(std::string("e.") + Extension(format)).c_str(), format);
        EXPECT_NE(e.GetType(), ErrorType::Ok);
    }
}

// ---------------------------------------------------------------------------
// Saves replace their target only when complete.

std::string Contents(const std::string& path)
{
    // A file that cannot be opened gives an empty string, the same as an empty file. Comparisons
    // with a known text therefore fail for a missing file as well.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteText(const std::string& path, const std::string& text)
{
    // The stream is a temporary and is closed at the end of the statement, so the text is on disk
    // before the next call looks at the file. Existing contents are replaced.
    std::ofstream(path, std::ios::binary) << text;
}

// The names in a directory, so that a left-over temporary file shows.
std::vector<std::string> Entries(const std::string& directory)
{
    std::vector<std::string> names;
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) {
        return names;
    }
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(dir);
    // readdir returns names in no defined order; sorting lets callers compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// A JPEG 2000 save of an image below the coder's minimum once left a
// header-only file in place of the picture it was to replace.
TEST(ImageFiler, RefusedSaveLeavesTheExistingFileUntouched)
{
    TempDir dir;
    const std::string file = dir.Path("x.jp2");
    WriteText(file, "the old picture");
    // Pairs of rows and columns, one with both values tried around the limit: 23 x 37 has too few
    // rows, 40 x 31 too few columns, so each side is tested alone. The message gives the width
    // first, hence "37 x 23" for the first pair.
    for (auto size : {std::make_pair(23u, 37u), std::make_pair(40u, 31u)}) {
        const std::unique_ptr<Fixture> small =
            MakeFixture(PixelFormat::RGB8, size.first, size.second);
        const Error e = small->image.Save(file.c_str(), Format::FileFormatFromExtension);
        EXPECT_EQ(e.GetType(), ErrorType::InvalidParameter);
        EXPECT_STREQ(e.GetDescription(),
                     ("A JPEG 2000 file needs at least 32 pixels a side; the image is " +
                      std::to_string(size.second) + " x " + std::to_string(size.first) + ".")
                         .c_str());
        JPG2Option option;
        EXPECT_EQ(small->image.Save(file.c_str(), &option).GetType(), ErrorType::InvalidParameter);
    }
    EXPECT_EQ(Contents(file), "the old picture");
    // Besides the old contents, the directory listing must be unchanged, which shows that no
    // temporary file outlived the refusal.
    EXPECT_EQ(Entries(dir.Root()), std::vector<std::string>{"x.jp2"});

    // Exactly 32 a side is the smallest size accepted, so the limit itself is included.
    const std::unique_ptr<Fixture> least = MakeFixture(PixelFormat::RGB8, 32, 32);
    EXPECT_EQ(least->image.Save(file.c_str(), Format::FileFormatJPEG2000), ErrorType::Ok);
    EXPECT_NE(Contents(file), "the old picture");
    EXPECT_EQ(Entries(dir.Root()), std::vector<std::string>{"x.jp2"});
}

TEST(ImageFiler, ReplacedFileKeepsItsPermissionsAndLinks)
{
    TempDir dir;
    const std::unique_ptr<Fixture> f = MakeFixture(PixelFormat::Mono8);
    // umask can be read only by setting it, so a value is put in and the previous one restored at
    // once. The mask belongs to the whole process; files created by another thread between the two
    // calls would get the wrong mode.
    const mode_t mask = umask(027);
    umask(mask);
    for (int format = 0; format <= 7; ++format) {
        const std::string name = std::string("p.") + Extension(static_cast<Format>(format));
        const std::string file = dir.Path(name);
        ASSERT_EQ(f->image.Save(file.c_str(), static_cast<Format>(format)), ErrorType::Ok);
        struct stat info {};
        ASSERT_EQ(stat(file.c_str(), &info), 0);
        // A new file must get the mode a plain create would give: with a mask of 027 that is 0640.
        // A temporary created with owner-only rights and moved into place would keep 0600 and fail
        // here.
        EXPECT_EQ(info.st_mode & 07777, 0666 & ~mask) << name;

        // 0604 is a mode no usual mask produces, so finding it after the second save shows that it
        // was carried over from the replaced file.
        ASSERT_EQ(chmod(file.c_str(), 0604), 0);
        ASSERT_EQ(f->image.Save(file.c_str(), static_cast<Format>(format)), ErrorType::Ok);
        ASSERT_EQ(stat(file.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0604u) << name;

        const std::string link = dir.Path("link-" + name);
        ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
        WriteText(file, "old");
        ASSERT_EQ(f->image.Save(link.c_str(), static_cast<Format>(format)), ErrorType::Ok);
        struct stat linkInfo {};
        // lstat looks at the link itself, where stat would follow it. A save that replaced the
        // link by a regular file would leave the real target with its old text, which the last
        // check of the round also catches.
        ASSERT_EQ(lstat(link.c_str(), &linkInfo), 0);
        EXPECT_TRUE(S_ISLNK(linkInfo.st_mode)) << name;
        EXPECT_NE(Contents(file), "old") << name;
    }
    // Eight pictures and eight links. A seventeenth name would be a temporary left behind.
    EXPECT_EQ(Entries(dir.Root()).size(), 16u);

    // A name near the file system's limit still leaves room for the temporary.
    const std::string longName = std::string(250, 'n') + ".png";
    EXPECT_EQ(f->image.Save(dir.Path(longName).c_str(), Format::FileFormatPNG), ErrorType::Ok);
    EXPECT_TRUE(FileExists(dir.Path(longName)));
}

// Write errors used to be lost: a save onto a full device answered success.
TEST(ImageFiler, WriteErrorsReachTheCaller)
{
    struct stat full {};
    // The device accepts an open and fails writes for lack of space. A regular file that happened
    // to have this name would take the data, so the type is checked as well.
    if (stat("/dev/full", &full) != 0 || !S_ISCHR(full.st_mode)) {
        GTEST_SKIP() << "/dev/full is not available";
    }
    const std::unique_ptr<Fixture> f = MakeFixture(PixelFormat::RGB8);
    for (int format = 0; format <= 7; ++format) {
        const Error e = f->image.Save("/dev/full", static_cast<Format>(format));
        EXPECT_NE(e.GetType(), ErrorType::Ok) << Extension(static_cast<Format>(format));
    }
    BMPOption indexed;
    indexed.indexedColor8Bit = true;
    EXPECT_NE(f->image.Save("/dev/full", &indexed).GetType(), ErrorType::Ok);
    const Error e = f->image.Save("/dev/full", Format::FileFormatPNG);
    EXPECT_EQ(e.GetType(), ErrorType::Failed);
    EXPECT_STREQ(e.GetDescription(), "The specified file format could not be saved.");
    // The outer error names the failed save, and the cause records that the trouble lay in writing
    // and not in the format.
    EXPECT_EQ(e.GetCause().GetType(), ErrorType::LowLevelFailure);
}

// A disk that fills during the save: the save fails, the file it was to
// replace keeps its contents and no partial file stays behind. Runs in a
// child with its own mount namespace, where a small file system is mounted.
TEST(ImageFiler, FullDiskLeavesNoTruncatedFile)
{
    TempDir dir;
    // 400 x 400 pixels of 3 bytes are 480000 bytes, against a file system of 64 KiB; even a grey
    // version takes 160000.
    const std::unique_ptr<Fixture> big = MakeFixture(PixelFormat::RGB8, 400, 400);
    // Noise, so that no compressing format fits the small file system.
    uint32_t state = 12345;
    for (uint8_t& byte : big->bytes) {
        // A linear congruential step modulo 2^32. The top byte is taken because the low bits of
        // such a generator repeat after short periods and would compress. The image refers to
        // these bytes, so it sees the noise without being rebuilt.
        state = state * 1103515245u + 12345u;
        byte = static_cast<uint8_t>(state >> 24);
    }
    // The exit status doubles as a bit mask of failed formats. 77 has bits 2 and 3 set, and
    // formats 2 and 3 are not tried below, so no combination of format failures can be taken for a
    // skip.
    constexpr int kSkip = 77;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The order matters: first a mount namespace of its own, then all mounts made private so
        // that nothing spreads back to the parent, then the small file system over the test
        // directory. Each step can be denied to an ordinary user, which leads to a skip.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", dir.Root().c_str(), "tmpfs", 0, "size=64k") != 0) {
            // _exit ends the child at once, without the destructors and exit handlers it inherited
            // from the test program. Returning would let the remaining tests run a second time in
            // the child.
            _exit(kSkip);
        }
        int failures = 0;
        for (int format : {0, 1, 5, 6, 7}) {
            const std::string file =
                dir.Path(std::string("full.") + Extension(static_cast<Format>(format)));
            WriteText(file, "kept");
            const bool refused =
                big->image.Save(file.c_str(), static_cast<Format>(format)) != ErrorType::Ok;
            // Two conditions count as failure alike: a save that claims success although the disk
            // is full, and a target that no longer holds its old text.
            if (!refused || Contents(file) != "kept") {
                // One bit for each format, since assertions made in the child would not be counted
                // by the parent; TIFF, value 5, sets 32.
                failures |= 1 << format;
            }
        }
        if (Entries(dir.Root()).size() != 5) {
            failures |= 1 << 8;
        }
        _exit(failures);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code, so this must hold before WEXITSTATUS is read.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kSkip) {
        GTEST_SKIP() << "no private mount namespace with a small file system here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "bits 0-5: formats whose save succeeded or changed "
                                         "the file; bit 6: files left behind";
}

TEST(ImageFiler, SavesRunFromSeveralThreadsAtOnce)
{
    TempDir dir;
    const std::unique_ptr<Fixture> f = MakeFixture(PixelFormat::BGRU);
    std::vector<std::thread> threads;
    // One counter for each thread, allocated before the first starts and never resized, so no two
    // threads write to the same element and no lock is needed. The results are judged after the
    // joins.
    std::vector<int> failures(6, 0);
    for (int t = 0; t < 6; ++t) {
        // The thread number is captured by value because the loop changes it while the thread
        // runs. The rest is captured by reference, which holds because the threads are joined
        // before those objects go out of scope.
        threads.emplace_back([&, t] {
            const Format format = t % 3 == 0   ? Format::FileFormatPNG
                                  : t % 3 == 1 ? Format::FileFormatTIFF
                                               : Format::FileFormatBMP;
            for (int i = 0; i < 5; ++i) {
                // Thread and round are both part of the name, so the 30 saves have separate
                // targets. What they share is the source image and the filer.
                const std::string file = dir.Path("t" + std::to_string(t) + "-" +
                                                  std::to_string(i) + "." + Extension(format));
                if (f->image.Save(file.c_str(), format) != ErrorType::Ok) {
                    ++failures[t];
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures, std::vector<int>(6, 0));
    // Thread 3 has 3 % 3 = 0 and writes PNG, and round 4 is its last. This one file stands for the
    // contents; the others are checked by their return values.
    const Decoded d = RunPnmReader("pngtopnm", {dir.Path("t3-4.png")}, dir);
    SKIP_IF_NO_READER(d, Format::FileFormatPNG);
    EXPECT_EQ(Psnr(PictureOf(f->image), d.picture), INFINITY);
}

}  // namespace
}  // namespace Quilvex2
