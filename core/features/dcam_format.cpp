/*
 * Translates between the library's video modes and the camera's format and mode numbers, and
 * reads, checks and sets the current mode and frame rate through registers. The table kFixedModes
 * is the single source: its row number is the VideoMode value, and both translations as well as
 * the size, depth, pixel format and packet queries draw on it. Setting a mode first asks the
 * camera's inquiry registers whether it is offered, then writes format, mode and rate. Format 7
 * has no row, so each method treats it apart or refuses it.
 */
#include "core/features/dcam_format.h"

#include "core/error/internal_error.h"
#include "core/iidc/iidc_registers.h"

namespace Quilvex2 {

namespace {

constexpr char kErrorSource[] = "DcamFormat";

// Doubles as the bounds check before kFixedModes is indexed, so it must grow together with the
// table and the enum.
constexpr uint32_t kFixedModeCount = 23;  // VideoMode 0 to 22
constexpr uint32_t kFixedRateCount = 8;   // FrameRate 0 to 7
// A three-bit field at the top of the register: the value 3 is stored as 0x60000000 and comes back
// as 3 after the shift down.
constexpr unsigned kFieldShift = 29;      // format, mode and rate: bits 31-29

// One row per VideoMode value. The format and mode fields are the camera's numbering, and a pair
// must occur only once, since FormatModeToVideoMode returns the first match.
struct FixedMode {
    uint32_t format;
    uint32_t mode;
    uint32_t width;
    uint32_t height;
    uint32_t bitsPerPixel;
    PixelFormat pixelFormat;
    PixelFormat bayerPixelFormat;  // when the mono modes carry raw sensor data
};

constexpr PixelFormat kYuv444 = PixelFormat::YUV444;
constexpr PixelFormat kYuv422 = PixelFormat::YUV422;
constexpr PixelFormat kYuv411 = PixelFormat::YUV411;
constexpr PixelFormat kRgb = PixelFormat::RGB8;

// By VideoMode. From 7 on the library groups each size in fours (YUV 4:2:2,
// RGB, mono 8, mono 16) while the camera numbers the mono 16 modes of
// Formats 1 and 2 last (6 and 7).
constexpr FixedMode kFixedModes[kFixedModeCount] = {
    {0, 0, 160, 120, 24, kYuv444, kYuv444},
    {0, 1, 320, 240, 16, kYuv422, kYuv422},
    {0, 2, 640, 480, 12, kYuv411, kYuv411},
    {0, 3, 640, 480, 16, kYuv422, kYuv422},
    {0, 4, 640, 480, 24, kRgb, kRgb},
    {0, 5, 640, 480, 8, PixelFormat::Mono8, PixelFormat::Raw8},
    {0, 6, 640, 480, 16, PixelFormat::Mono16, PixelFormat::Raw16},
    {1, 0, 800, 600, 16, kYuv422, kYuv422},
    {1, 1, 800, 600, 24, kRgb, kRgb},
    {1, 2, 800, 600, 8, PixelFormat::Mono8, PixelFormat::Raw8},
    {1, 6, 800, 600, 16, PixelFormat::Mono16, PixelFormat::Raw16},
    {1, 3, 1024, 768, 16, kYuv422, kYuv422},
    {1, 4, 1024, 768, 24, kRgb, kRgb},
    {1, 5, 1024, 768, 8, PixelFormat::Mono8, PixelFormat::Raw8},
    {1, 7, 1024, 768, 16, PixelFormat::Mono16, PixelFormat::Raw16},
    {2, 0, 1280, 960, 16, kYuv422, kYuv422},
    {2, 1, 1280, 960, 24, kRgb, kRgb},
    {2, 2, 1280, 960, 8, PixelFormat::Mono8, PixelFormat::Raw8},
    {2, 6, 1280, 960, 16, PixelFormat::Mono16, PixelFormat::Raw16},
    {2, 3, 1600, 1200, 16, kYuv422, kYuv422},
    {2, 4, 1600, 1200, 24, kRgb, kRgb},
    {2, 5, 1600, 1200, 8, PixelFormat::Mono8, PixelFormat::Raw8},
    {2, 7, 1600, 1200, 16, PixelFormat::Mono16, PixelFormat::Raw16},
};

constexpr uint32_t Index(VideoMode videoMode)
{
    return static_cast<uint32_t>(videoMode);
}

constexpr uint32_t Index(FrameRate frameRate)
{
    return static_cast<uint32_t>(frameRate);
}

// Counts bits from the most significant end, as the inquiry registers do: mode or rate 0 is the
// top bit and 3 is the fourth from the top.
constexpr bool Bit(uint32_t value, uint32_t fromTop)
{
    return (value & (iidc::kPresence >> fromTop)) != 0;
}

// The refusal of the static queries for Format 7 and unknown modes; the
// callers differ only in the capital of one message.
InternalError NotFixedMode(VideoMode videoMode, const char* unknownText)
{
    // Format 7 gets its own message because its size and depth do not follow from the video mode
    // alone.
    if (videoMode == VideoMode::Format7) {
        return QV2_ERROR(ErrorType::InvalidMode, "The video mode is ambiguous.");
    }
    return QV2_ERROR(ErrorType::InvalidMode, "%s", unknownText);
}

}  // namespace

// Format 7 always yields mode 0, since the VideoMode value does not say which of its modes is
// meant. For example, VideoMode 11 is row 11 of the table and gives format 1, mode 3. On an error
// both outputs stay untouched.
Error DcamFormat::VideoModeToFormatMode(VideoMode videoMode, uint32_t* format, uint32_t* mode)
{
    if (format == nullptr || mode == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid parameter.");
    }
    if (videoMode == VideoMode::Format7) {
        *format = iidc::kFormat7;
        *mode = 0;
        return InternalError(ErrorType::Ok);
    }
    if (Index(videoMode) >= kFixedModeCount) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid Video Mode (%u).", Index(videoMode));
    }
    *format = kFixedModes[Index(videoMode)].format;
    *mode = kFixedModes[Index(videoMode)].mode;
    return InternalError(ErrorType::Ok);
}

// Searches the table backwards from the camera's numbers: format 1, mode 3 stands in row 11, so
// the result is VideoMode 11. With format 7 the mode is ignored, which means that a trip there and
// back loses it.
Error DcamFormat::FormatModeToVideoMode(uint32_t format, uint32_t mode, VideoMode* videoMode)
{
    if (videoMode == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid parameter.");
    }
    if (format == iidc::kFormat7) {
        *videoMode = VideoMode::Format7;
        return InternalError(ErrorType::Ok);
    }
    // Formats 3 to 6 have no rows and are refused here, so that the message names the format and
    // not the mode.
    if (format > 2) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid Format (%u).", format);
    }
    for (uint32_t i = 0; i < kFixedModeCount; ++i) {
        if (kFixedModes[i].format == format && kFixedModes[i].mode == mode) {
            *videoMode = static_cast<VideoMode>(i);
            return InternalError(ErrorType::Ok);
        }
    }
    // Reached when the format is known but the pair has no row, such as format 0 with mode 7.
    return QV2_ERROR(ErrorType::InvalidParameter, "Invalid Mode (%u).", mode);
}

// Asks in two steps: whether the format offers the mode, then whether that mode offers the rate. A
// combination the camera lacks is not an error but Ok with false. Invalid arguments leave the
// output untouched; after those checks it is false until the last step succeeds.
Error DcamFormat::GetVideoModeAndFrameRateInfo(VideoMode videoMode, FrameRate frameRate,
                                               bool* supported)
{
    if (supported == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid supported flag.");
    }
    if (videoMode == VideoMode::Format7 || frameRate == FrameRate::Format7) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Format7 not a valid query.");
    }
    if (Index(videoMode) >= kFixedModeCount) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid video mode.");
    }
    if (Index(frameRate) >= kFixedRateCount) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid frame rate.");
    }
    *supported = false;
    uint32_t format = 0;
    uint32_t mode = 0;
    const Error translated = VideoModeToFormatMode(videoMode, &format, &mode);
    if (translated != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::Failed, translated, "Failed video mode translation.");
    }
    uint32_t modes = 0;
    // One register per format, 4 bytes apart, with one bit per mode. For VideoMode 11 (format 1,
    // mode 3) this reads the register at offset 4 and tests the fourth bit from the top.
    Error read = ReadRegister(iidc::kVideoModeInquiry0 + 4 * format, &modes);
    if (read != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterReadFailed, read,
                               "Failed to read supported mode register.");
    }
    // The rate register is read only for a mode the camera offers.
    if (!Bit(modes, mode)) {
        return InternalError(ErrorType::Ok);
    }
    uint32_t rates = 0;
    // One register for each mode, grouped by format: format 1, mode 3 lies one stride plus 12
    // bytes after the first.
    read = ReadRegister(
        iidc::kFrameRateInquiry0 + iidc::kFrameRateInquiryFormatStride * format + 4 * mode, &rates);
    if (read != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterReadFailed, read,
                               "Failed to read supported mode register.");
    }
    *supported = Bit(rates, Index(frameRate));
    return InternalError(ErrorType::Ok);
}

// Both outputs are written only after all three reads and the translation have succeeded, so a
// failure never leaves one new value beside one old.
Error DcamFormat::GetVideoModeAndFrameRate(VideoMode* videoMode, FrameRate* frameRate)
{
    if (videoMode == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid videoMode.");
    }
    if (frameRate == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid framerate.");
    }
    uint32_t format = 0;
    Error read = ReadRegister(iidc::kCurrentVideoFormat, &format);
    if (read != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterReadFailed, read,
                               "Failed to read current format.");
    }
    uint32_t mode = 0;
    read = ReadRegister(iidc::kCurrentVideoMode, &mode);
    if (read != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterReadFailed, read, "Failed to read current mode.");
    }
    VideoMode current = VideoMode::Format7;
    // Example: a format register of 0x20000000 and a mode register of 0x60000000 shift down to 1
    // and 3, which is VideoMode 11.
    const Error translated =
        FormatModeToVideoMode(format >> kFieldShift, mode >> kFieldShift, &current);
    if (translated != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::Failed, translated, "Failed to get video mode.");
    }
    uint32_t rate = 0;
    // Read in Format 7 as well, although the value is then replaced by FrameRate::Format7; a
    // failed read fails the call in either case.
    read = ReadRegister(iidc::kCurrentFrameRate, &rate);
    if (read != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterReadFailed, read,
                               "Failed to get current frame rate.");
    }
    *frameRate = current == VideoMode::Format7 ? FrameRate::Format7
                                               : static_cast<FrameRate>(rate >> kFieldShift);
    *videoMode = current;
    return InternalError(ErrorType::Ok);
}

// Format 7 cannot be set here: the support query refuses it, and that refusal comes back as the
// cause of an IidcFailure. Nothing is written until the camera has confirmed the combination.
Error DcamFormat::SetVideoModeAndFrameRate(VideoMode videoMode, FrameRate frameRate)
{
    bool supported = false;
    Error result = GetVideoModeAndFrameRateInfo(videoMode, frameRate, &supported);
    if (result != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::IidcFailure, result,
                               "Unable to determine if this mode and framerate is supported.");
    }
    if (!supported) {
        return QV2_ERROR(ErrorType::InvalidParameter,
                         "The given video mode and frame rate is not supported by this camera.");
    }
    uint32_t format = 0;
    uint32_t mode = 0;
    result = VideoModeToFormatMode(videoMode, &format, &mode);
    if (result != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::IidcFailure, result,
                               "Failed format and mode from  video mode.");
    }
    // The format goes first, then the mode, which has a meaning only within its format, then the
    // rate. A failed write ends the sequence and the registers written before it keep their new
    // values.
    result = WriteRegister(iidc::kCurrentVideoFormat, format << kFieldShift);
    if (result != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::Failed, result,
                               "Failed to read current format register.");
    }
    result = WriteRegister(iidc::kCurrentVideoMode, mode << kFieldShift);
    if (result != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterWriteFailed, result,
                               "Failed writing register for current mode.");
    }
    result = WriteRegister(iidc::kCurrentFrameRate, Index(frameRate) << kFieldShift);
    if (result != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterWriteFailed, result,
                               "Failed writing register for current frame rate.");
    }
    return InternalError(ErrorType::Ok);
}

// The output is 0 whenever a non-null pointer is given and the mode has no row.
Error DcamFormat::GetBitsPerPixel(VideoMode videoMode, uint32_t* bits)
{
    if (bits == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid parameter.");
    }
    *bits = 0;
    // This check also has to catch Format 7, so VideoMode::Format7 must keep a value of at least
    // kFixedModeCount; otherwise it would index the table.
    if (Index(videoMode) >= kFixedModeCount) {
        return NotFixedMode(videoMode, "The video mode Does not exist.");
    }
    *bits = kFixedModes[Index(videoMode)].bitsPerPixel;
    return InternalError(ErrorType::Ok);
}

// Leaves the check of the mode to GetBitsPerPixel, so the table is indexed below only with a valid
// row. On failure all three outputs are 0.
Error DcamFormat::GetImageDimensions(VideoMode videoMode, uint32_t* width, uint32_t* height,
                                     uint32_t* bitsPerPixel)
{
    if (width == nullptr || height == nullptr || bitsPerPixel == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid parameter.");
    }
    const Error bits = GetBitsPerPixel(videoMode, bitsPerPixel);
    if (bits != ErrorType::Ok) {
        *width = 0;
        *height = 0;
        *bitsPerPixel = 0;
        return QV2_ERROR_WRAP(bits);
    }
    *width = kFixedModes[Index(videoMode)].width;
    *height = kFixedModes[Index(videoMode)].height;
    return InternalError(ErrorType::Ok);
}

// The flag matters only for the mono modes, because the other rows hold the same format in both
// columns: VideoMode 5 gives Mono8 without it and Raw8 with it, while VideoMode 4 gives RGB8
// either way. On an error the output stays untouched.
Error DcamFormat::GetPixelFormatFromVideoMode(VideoMode videoMode, bool bayer,
                                              PixelFormat* pixelFormat)
{
    if (pixelFormat == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid parameter.");
    }
    if (Index(videoMode) >= kFixedModeCount) {
        return NotFixedMode(videoMode, "The video mode does not exist.");
    }
    const FixedMode& fixed = kFixedModes[Index(videoMode)];
    *pixelFormat = bayer ? fixed.bayerPixelFormat : fixed.pixelFormat;
    return InternalError(ErrorType::Ok);
}

// Computes the size from the table without asking the camera. A valid mode and rate with no usable
// packet size still return Ok, with kUnavailable as the result; an invalid mode or rate leaves 0.
Error DcamFormat::GetPacketSize(VideoMode videoMode, FrameRate frameRate,
                                uint32_t* quadletsPerPacket)
{
    if (quadletsPerPacket == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid parameter.");
    }
    *quadletsPerPacket = 0;
    if (Index(videoMode) >= kFixedModeCount) {
        return NotFixedMode(videoMode, "The video mode does not exist.");
    }
    if (Index(frameRate) >= kFixedRateCount) {
        return QV2_ERROR(ErrorType::InvalidMode, "The frame rate does not exist.");
    }
    // At 30 frames per second (code 4) a frame fills 240 packets (256 for
    // 1024 x 768) and each code up doubles the packet: quadlets =
    // bits per frame x 2^code / (32 x packets x 2^4), in whole quadlets only.
    const FixedMode& fixed = kFixedModes[Index(videoMode)];
    // In the table a width of 1024 occurs only with a height of 768, so the width alone identifies
    // that size.
    const uint64_t packetsAt30 = fixed.width == 1024 ? 256 : 240;
    // Needs 64 bits: 1600 x 1200 at 24 bits is 46,080,000 bits, and shifted by rate code 7 it is
    // 5,898,240,000, beyond the 32-bit range.
    const uint64_t numerator = uint64_t{fixed.width} * fixed.height * fixed.bitsPerPixel
                               << Index(frameRate);
    // Example: 640 x 480 at 8 bits with code 4 gives 39,321,600 above and 32 x 240 x 16 = 122,880
    // below, so 320 quadlets; code 3 gives 160.
    const uint64_t denominator = 32 * packetsAt30 * 16;
    constexpr uint64_t kMaxQuadlets = 8000;
    // 160 x 120 at 24 bits with code 0 would need 3.75 quadlets and is unavailable. The limit
    // itself is allowed: 1600 x 1200 at 16 bits gives exactly 8000 with code 5, and 16000 with
    // code 6 is refused.
    if (numerator % denominator != 0 || numerator / denominator > kMaxQuadlets) {
        *quadletsPerPacket = kUnavailable;
    } else {
        *quadletsPerPacket = static_cast<uint32_t>(numerator / denominator);
    }
    return InternalError(ErrorType::Ok);
}

}  // namespace Quilvex2
