#include "video/avi_writer.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include "core/error/internal_error.h"
#include "video/jpeg_encoder_pool.h"
#include "video/video_encoder.h"

namespace Quilvex2 {
namespace {

constexpr const char* kErrorSource = "AVIWriter";
constexpr uint32_t kPlaceholderSide = 10;
constexpr uint32_t kChunkHeaderBytes = 8;
constexpr uint32_t kIndexEntryBytes = 16;
constexpr uint32_t kKeyFrameFlag = 0x10;
constexpr uint32_t kHasIndexFlag = 0x10;
constexpr uint32_t kPixelsPerMetre = 3780;
// The MJPEG index's first allocation, in entries.
constexpr size_t kFirstIndexEntries = 256;
constexpr double kBytesPerMegabyte = 1048576.0;
// The microseconds per frame are a 32-bit integer of at least 1.
constexpr double kMaxFrameRate = 1000000.0;
constexpr double kMinFrameRate = 1000000.0 / 4294967295.0;
// The base name and the current file name each fit 1023 characters.
constexpr size_t kMaxNameLength = 1023;
// The pieces one vectored write takes.
constexpr size_t kPartsPerWrite = IOV_MAX;
// The padding of a row of an uncompressed frame: at most 3 zero bytes.
constexpr unsigned char kZeros[4] = {};
// MJPEG frames of at least this many pixels are encoded by workers: on a
// smaller one, handing it over would cost about what encoding it does.
constexpr uint64_t kJpegPoolPixels = 1 << 16;

void PutDword(unsigned char*& at, uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        *at++ = static_cast<unsigned char>(value >> (8 * i));
    }
}

void PutWord(unsigned char*& at, uint16_t value)
{
    *at++ = static_cast<unsigned char>(value);
    *at++ = static_cast<unsigned char>(value >> 8);
}

void PutFourCc(unsigned char*& at, const char* text)
{
    std::memcpy(at, text, 4);
    at += 4;
}

// A count of the option as the configuration's signed 32 bits; 0, which the
// encoder refuses, when it does not fit.
int32_t ConfigCount(double value)
{
    return std::isfinite(value) && value >= 0 && value <= INT32_MAX ? static_cast<int32_t>(value)
                                                                    : 0;
}

// The bytes of an MJPEG chunk buffer for the frame: the chunk header, the
// largest stream the frame can give, so that no frame is dropped for
// compressing badly (noise, a small frame, a high quality), and the padding.
uint64_t JpegChunkCapacity(const Image& frame)
{
    return kChunkHeaderBytes + MRXJPEGEncoder::MaxEncodedSize(frame.GetCols(), frame.GetRows(), 3) +
           3;
}

// Makes `buffer` hold at least `bytes`. Not zero-filled: the pages a stream
// does not reach cost nothing.
bool ReserveBytes(std::unique_ptr<unsigned char[]>& buffer, uint64_t& capacity, uint64_t bytes)
{
    if (bytes > capacity) {
        buffer.reset(new (std::nothrow) unsigned char[bytes]);
        capacity = buffer ? bytes : 0;
    }
    return buffer != nullptr;
}

// Encodes `frame` into the MJPEG chunk at `chunk`, sized by
// JpegChunkCapacity: the header with the padded size P, the stream with
// "AVI1" in place of its JFIF identifier, then padding that repeats the
// stream's first bytes up to P. False when the encoder fails, or writes a
// stream without the JFIF segment that the chunk renames.
bool EncodeJpegChunk(MRXJPEGEncoder& encoder, const Image& frame, unsigned char* chunk,
                     uint64_t capacity, uint32_t* padded)
{
    unsigned char* jpeg = chunk + kChunkHeaderBytes;
    unsigned int length = static_cast<unsigned int>(capacity - kChunkHeaderBytes - 3);
    if (encoder.EncodeImage(&frame, jpeg, &length) != MRXJPEGEncoder::kOk) {
        return false;
    }
    constexpr uint32_t kIdentifierAt = 6;
    if (length < kIdentifierAt + 4 || std::memcmp(jpeg + kIdentifierAt, "JFIF", 4) != 0) {
        return false;
    }
    *padded = (length + 3) / 4 * 4;
    std::memcpy(jpeg + kIdentifierAt, "AVI1", 4);
    std::memcpy(jpeg + length, jpeg, *padded - length);
    unsigned char* at = chunk;
    PutFourCc(at, "00dc");
    PutDword(at, *padded);
    return true;
}

bool EncodePoolFrame(JpegEncoderPool::Frame& frame)
{
    return EncodeJpegChunk(frame.encoder, frame.picture, frame.chunk.get(), frame.capacity,
                           &frame.padded);
}

}  // namespace

AVIWriter::AVIWriter() : failure_(InternalError(ErrorType::Ok)), jpegPoolPixels_(kJpegPoolPixels)
{}

AVIWriter::~AVIWriter()
{
    Close();
}

uint32_t AVIWriter::DetermineFrameDataSize(uint32_t width, uint32_t height, uint32_t bitsPerPixel,
                                           uint32_t* rowSize)
{
    const uint64_t row = (static_cast<uint64_t>(width) * bitsPerPixel / 8 + 3) / 4 * 4;
    const uint64_t frame = row * height;
    if (frame > 0xFFFFFFFFull) {
        *rowSize = 0;
        return 0;
    }
    *rowSize = static_cast<uint32_t>(row);
    return static_cast<uint32_t>(frame);
}

bool AVIWriter::RemoveFileExtension(const char* name)
{
    baseName_ = name;
    // Only a point in the last path component starts an extension: a point in a
    // directory name must not cut the path.
    const size_t separator = baseName_.find_last_of("/\\");
    const size_t point = baseName_.find_last_of('.');
    if (point == std::string::npos || (separator != std::string::npos && point < separator)) {
        return false;
    }
    baseName_.erase(point);
    return true;
}

bool AVIWriter::InterleaveFrames(MRXBMP& first, MRXBMP& second, int n, int period, MRXBMP* out)
{
    if (out == nullptr || period <= 0) {
        return false;
    }
    for (int c = 0; c < out->TellWidth(); ++c) {
        for (int r = 0; r < out->TellHeight(); ++r) {
            *(*out)(c, r) = r % period < n ? *second(c, r) : *first(c, r);
        }
    }
    return true;
}

Error AVIWriter::SetMaxFileSize(unsigned int megabytes)
{
    maxFileMegabytes_ = megabytes;
    return InternalError(ErrorType::Ok);
}

Error AVIWriter::CheckAviOpen(const char* fileName, double frameRate) const
{
    if (fileName == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "File name not specified.");
    }
    if (std::strlen(fileName) > kMaxNameLength) {
        return QV2_ERROR(ErrorType::InvalidParameter, "File name is longer than %zu characters.",
                         kMaxNameLength);
    }
    if (!std::isfinite(frameRate) || frameRate < kMinFrameRate || frameRate > kMaxFrameRate) {
        return QV2_ERROR(ErrorType::InvalidParameter,
                         "Frame rate must lie between %g and %g frames per second.", kMinFrameRate,
                         kMaxFrameRate);
    }
    return InternalError(ErrorType::Ok);
}

Error AVIWriter::Open(const char* fileName, AVIOption* option)
{
    if (option == nullptr) {
        return QV2_ERROR(ErrorType::Failed, "AVIOptions not specified.");
    }
    return OpenAvi(0, fileName, option->frameRate, nullptr);
}

Error AVIWriter::Open(const char* fileName, MJPGOption* option)
{
    if (option == nullptr) {
        return QV2_ERROR(ErrorType::Failed, "MJPGOptions not specified.");
    }
    return OpenAvi(1, fileName, option->frameRate, option);
}

// What both AVI forms do: finish the open recording, then start the new one
// in `mode` with its first file.
Error AVIWriter::OpenAvi(int mode, const char* fileName, double frameRate,
                         const MJPGOption* mjpgOption)
{
    const Error checked = CheckAviOpen(fileName, frameRate);
    if (checked != ErrorType::Ok) {
        return checked;
    }
    const Error closed = Close();
    if (closed != ErrorType::Ok) {
        return closed;
    }
    if (mjpgOption != nullptr) {
        mjpgOption_ = *mjpgOption;
    }
    mode_ = mode;
    bitsPerPixel_ = 24;
    geometryFixed_ = false;
    rowSize_ = 0;
    frameSize_ = 0;
    width_ = kPlaceholderSide;
    height_ = kPlaceholderSide;
    splitIndex_ = 0;
    frameRate_ = frameRate;
    RemoveFileExtension(fileName);
    fileName_.clear();
    return OpenSplit();
}

Error AVIWriter::Open(const char* fileName, H264Option* option)
{
    if (option == nullptr) {
        return QV2_ERROR(ErrorType::Failed, "H264Options not specified.");
    }
    if (fileName == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "File name not specified.");
    }
    const Error closed = Close();
    if (closed != ErrorType::Ok) {
        return closed;
    }
    h264Option_ = *option;
    mode_ = 2;
    VideoEncoderConfig& c = encoderConfig_;
    c = VideoEncoderConfig{};
    c.inputFormat = 2;
    c.outputFormat = 2;
    std::snprintf(c.fileName, sizeof(c.fileName), "%s", fileName);
    if (!RemoveFileExtension(c.fileName)) {
        const size_t length = std::strlen(c.fileName);
        std::snprintf(c.fileName + length, sizeof(c.fileName) - length, ".mp4");
    }
    c.inputHeight = ConfigCount(option->height);
    c.inputWidth = ConfigCount(option->width);
    c.outputHeight = c.inputHeight;
    c.outputWidth = c.inputWidth;
    c.timeBaseNumerator = 1;
    c.timeBaseDenominator = ConfigCount(option->frameRate);
    c.keyFrameInterval = 5;
    c.validation = 1;
    c.bitRate = ConfigCount(option->bitrate);
    c.inputStride = ConfigCount(3.0 * option->width);
    if (QV2CreateVideoEncoder(&encoder_, &c) != 0) {
        return QV2_ERROR(ErrorType::Failed, "Failed to initialize Tarnvik video encoding engine.");
    }
    return InternalError(ErrorType::Ok);
}

Error AVIWriter::Append_H264(const Image& frame)
{
    const unsigned char* data = frame.GetData();
    if (data == nullptr) {
        return InternalError(ErrorType::Ok);
    }
    // A frame of another size than the option's would be read past its end
    // or scaled into the wrong picture.
    const uint64_t rowBytes = uint64_t{frame.GetCols()} * 3;
    if (frame.GetCols() != h264Option_.width || frame.GetRows() != h264Option_.height ||
        frame.GetStride() < rowBytes ||
        (uint64_t{frame.GetRows()} - 1) * frame.GetStride() + rowBytes > frame.GetDataSize()) {
        return QV2_ERROR(ErrorType::Failed, "Error when attempting to write frame.");
    }
    if (WriteVideoFrame(encoder_, data, frame.GetStride()) != 0) {
        const Error error = QV2_ERROR(ErrorType::Failed, "Error when attempting to write frame.");
        // A frame the encoder did not take is lost alone; output that did not
        // reach the file loses frames that were already accepted.
        return VideoEncoderFailed(encoder_) ? Fail(error) : error;
    }
    return InternalError(ErrorType::Ok);
}

Error AVIWriter::Close_H264()
{
    if (encoder_ == nullptr) {
        return InternalError(ErrorType::Ok);
    }
    // The encoder is gone whatever the result; a file without its trailer is
    // unplayable, so that failure is reported.
    if (QV2DestroyVideoEncoder(&encoder_) != 0) {
        return Fail(QV2_ERROR(ErrorType::Failed, "Could not finish the H.264 file."));
    }
    return InternalError(ErrorType::Ok);
}

Error AVIWriter::OpenSplit()
{
    const Error closed = CloseFile();
    if (closed != ErrorType::Ok) {
        return closed;
    }
    framesInFile_ = 0;
    bytesInFile_ = 0;
    if (mode_ == 1) {
        jpegEncoder_.reset(new (std::nothrow) MRXJPEGEncoder);
        if (!jpegEncoder_) {
            return QV2_ERROR(ErrorType::MemoryAllocationFailed, "Could not open AVI file.");
        }
        jpegEncoder_->Init();
        // A quality above 100 is refused here and the encoder keeps its 75.
        jpegEncoder_->SetQuality(mjpgOption_.quality);
        jpegIndex_.clear();
    }
    char suffix[32];
    std::snprintf(suffix, sizeof(suffix), "-%04u.avi", splitIndex_);
    ++splitIndex_;
    fileName_ = baseName_ + suffix;
    // Every write goes straight to the system (see Put): a buffer would only
    // add a copy, and hide a failed write until a later one.
    file_ = open(fileName_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (file_ < 0) {
        jpegEncoder_.reset();
        return QV2_ERROR(ErrorType::Failed, "Could not open AVI file.");
    }
    if (!WriteHeader()) {
        close(file_);
        file_ = -1;
        jpegEncoder_.reset();
        return QV2_ERROR(ErrorType::Failed, "Could not write AVI file header.");
    }
    return InternalError(ErrorType::Ok);
}

// The header block of both AVI forms, from the current counts. The MJPEG
// stream header has no frame rectangle, and the counts are those of the
// frames written: a file without frames says so, and its "movi" list ends
// where the index begins.
bool AVIWriter::WriteHeader()
{
    const bool mjpeg = mode_ == 1;
    const uint32_t n = framesInFile_;
    const uint32_t s = mjpeg ? 0 : frameSize_;  // the suggested buffer size
    const uint32_t b = static_cast<uint32_t>(bytesInFile_);
    const uint32_t headerBytes = mjpeg ? kMjpegHeaderBytes : kHeaderBytes;
    const uint32_t usPerFrame = static_cast<uint32_t>(1000000.0 / frameRate_);
    const double bytesPerSecond = !mjpeg || n == 0 ? 0.0 : frameRate_ * (double(b) / n);
    const uint32_t maxBytesPerSecond =
        bytesPerSecond >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(bytesPerSecond);
    const uint64_t imageSize = mjpeg ? uint64_t{width_} * height_ * 3 : frameSize_;
    const uint32_t pixelsPerMetre = mjpeg ? 0 : kPixelsPerMetre;
    unsigned char header[kHeaderBytes];
    unsigned char* at = header;
    PutFourCc(at, "RIFF");
    PutDword(at, headerBytes + b + n * (kChunkHeaderBytes + kIndexEntryBytes));
    PutFourCc(at, "AVI ");
    PutFourCc(at, "LIST");
    PutDword(at, headerBytes - 32);
    PutFourCc(at, "hdrl");
    PutFourCc(at, "avih");
    PutDword(at, 56);
    PutDword(at, usPerFrame);
    PutDword(at, maxBytesPerSecond);
    PutDword(at, 0);
    PutDword(at, kHasIndexFlag);
    PutDword(at, n);
    PutDword(at, 0);
    PutDword(at, 1);
    PutDword(at, s);
    PutDword(at, width_);
    PutDword(at, height_);
    for (int i = 0; i < 4; ++i) {
        PutDword(at, 0);
    }
    PutFourCc(at, "LIST");
    PutDword(at, headerBytes - 108);
    PutFourCc(at, "strl");
    PutFourCc(at, "strh");
    PutDword(at, mjpeg ? 48 : 56);
    PutFourCc(at, "vids");
    PutFourCc(at, mjpeg ? "MJPG" : "DIB ");
    PutDword(at, 0);
    PutDword(at, 0);
    PutDword(at, 0);
    PutDword(at, usPerFrame);
    PutDword(at, 1000000);
    PutDword(at, 0);
    PutDword(at, n);
    PutDword(at, s);
    PutDword(at, 0);
    PutDword(at, 0);
    if (!mjpeg) {
        PutDword(at, 0);
        PutWord(at, static_cast<uint16_t>(width_));
        PutWord(at, static_cast<uint16_t>(height_));
    }
    PutFourCc(at, "strf");
    PutDword(at, 40);
    PutDword(at, 40);
    PutDword(at, width_);
    PutDword(at, height_);
    PutWord(at, 1);
    PutWord(at, static_cast<uint16_t>(bitsPerPixel_));
    if (mjpeg) {
        PutFourCc(at, "MJPG");
    } else {
        PutDword(at, 0);
    }
    PutDword(at, imageSize > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(imageSize));
    PutDword(at, pixelsPerMetre);
    PutDword(at, pixelsPerMetre);
    PutDword(at, 0);
    PutDword(at, 0);
    PutFourCc(at, "LIST");
    PutDword(at, 4 + b + n * kChunkHeaderBytes);
    PutFourCc(at, "movi");
    return Put(header, headerBytes);
}

bool AVIWriter::WriteIndex()
{
    std::vector<unsigned char> index(kChunkHeaderBytes +
                                     static_cast<size_t>(framesInFile_) * kIndexEntryBytes);
    unsigned char* at = index.data();
    PutFourCc(at, "idx1");
    PutDword(at, framesInFile_ * kIndexEntryBytes);
    for (uint32_t k = 0; k < framesInFile_; ++k) {
        PutFourCc(at, "00dc");
        PutDword(at, kKeyFrameFlag);
        if (mode_ == 1) {
            PutDword(at, jpegIndex_[k].offset);
            PutDword(at, jpegIndex_[k].size);
        } else {
            PutDword(at, 4 + k * (frameSize_ + kChunkHeaderBytes));
            PutDword(at, frameSize_);
        }
    }
    return Put(index.data(), index.size());
}

Error AVIWriter::Close()
{
    if (mode_ == 2) {
        Close_H264();
    } else {
        FinishJpegFrames();
        CloseFile();
    }
    // The recording ends here: its first failure is reported once, and the
    // next recording starts clean.
    const Error result = failure_;
    failure_ = InternalError(ErrorType::Ok);
    return result;
}

// Finishes the open AVI file: the index right after the last whole frame,
// then the header with the final counts. A file whose frame write failed
// gets them too, so that it still holds the frames before the failure.
Error AVIWriter::CloseFile()
{
    if (file_ < 0) {
        return InternalError(ErrorType::Ok);
    }
    const uint64_t framesEnd = (mode_ == 1 ? kMjpegHeaderBytes : kHeaderBytes) +
                               uint64_t{framesInFile_} * kChunkHeaderBytes + bytesInFile_;
    const uint64_t fileEnd =
        framesEnd + kChunkHeaderBytes + uint64_t{framesInFile_} * kIndexEntryBytes;
    bool indexWritten = false;
    try {
        indexWritten = lseek(file_, static_cast<off_t>(framesEnd), SEEK_SET) >= 0 && WriteIndex();
    } catch (const std::bad_alloc&) {
    }
    // A frame written in part may have left bytes past the index.
    if (indexWritten) {
        indexWritten = ftruncate(file_, static_cast<off_t>(fileEnd)) == 0;
    }
    const bool headerWritten = lseek(file_, 0, SEEK_SET) == 0 && WriteHeader();
    // Whatever failed, the file is closed and the encoder freed.
    const bool closed = close(file_) == 0;
    file_ = -1;
    jpegEncoder_.reset();
    jpegIndex_.clear();
    if (!indexWritten) {
        return Fail(QV2_ERROR(ErrorType::Failed, "Failed to write to file."));
    }
    if (!headerWritten) {
        return Fail(QV2_ERROR(ErrorType::Failed, "Could not write AVI file header."));
    }
    if (!closed) {
        return Fail(QV2_ERROR(ErrorType::Failed, "Failed to write to file."));
    }
    return InternalError(ErrorType::Ok);
}

// The one way bytes reach an AVI file. The block is handed to the system
// before the call returns, so that a full disk fails the write whose bytes
// it could not take, and not a later write, or none.
bool AVIWriter::Put(const void* data, size_t size)
{
    iovec part{const_cast<void*>(data), size};
    return PutParts(&part, 1);
}

// Put of the `count` pieces, at most kPartsPerWrite, one after the other.
// A write the system takes in part is continued where it stopped; the
// pieces are used up on the way.
bool AVIWriter::PutParts(iovec* parts, size_t count)
{
    while (count > 0) {
        const ssize_t written = writev(file_, parts, static_cast<int>(count));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        size_t left = static_cast<size_t>(written);
        while (count > 0 && left >= parts->iov_len) {
            left -= parts->iov_len;
            ++parts;
            --count;
        }
        if (count > 0) {
            parts->iov_base = static_cast<unsigned char*>(parts->iov_base) + left;
            parts->iov_len -= left;
        }
    }
    return true;
}

// Marks the recording failed with `error`, unless it already is, and
// returns `error`.
Error AVIWriter::Fail(const Error& error)
{
    if (failure_ == ErrorType::Ok) {
        failure_ = error;
    }
    return error;
}

// Whether one more frame chunk of frameBytes keeps every size of the file
// within 32 bits.
bool AVIWriter::FitsFormat(uint64_t frameBytes) const
{
    const uint64_t headerBytes = mode_ == 1 ? kMjpegHeaderBytes : kHeaderBytes;
    const uint64_t frames = static_cast<uint64_t>(framesInFile_) + 1;
    const uint64_t fileBytes = headerBytes + kChunkHeaderBytes + bytesInFile_ + frameBytes +
                               frames * (kChunkHeaderBytes + kIndexEntryBytes);
    return fileBytes <= formatLimit_;
}

// Whether a frame chunk of frameBytes keeps the sizes within 32 bits even
// in a file of its own.
bool AVIWriter::FitsAlone(uint64_t frameBytes) const
{
    const uint64_t headerBytes = mode_ == 1 ? kMjpegHeaderBytes : kHeaderBytes;
    return headerBytes + 2 * kChunkHeaderBytes + frameBytes + kIndexEntryBytes <= formatLimit_;
}

// Whether one more frame chunk of frameBytes stays within the format and
// within the size limit `maxFileMegabytes` (0 for none).
bool AVIWriter::FrameFits(uint64_t frameBytes, unsigned int maxFileMegabytes) const
{
    if (!FitsFormat(frameBytes)) {
        return false;
    }
    if (maxFileMegabytes == 0) {
        return true;
    }
    return static_cast<double>(bytesInFile_ + frameBytes) / kBytesPerMegabyte <= maxFileMegabytes;
}

Error AVIWriter::Append(Image* image)
{
    // After a lost write a later frame would be accepted into a recording
    // that no longer holds every frame before it: it is refused the same way.
    if (failure_ != ErrorType::Ok) {
        return failure_;
    }
    const Error appended = AppendFrame(image);
    if (failure_ != ErrorType::Ok) {
        failure_ = appended;  // what this Append said, also for the later ones
    }
    return appended;
}

Error AVIWriter::AppendFrame(Image* image)
{
    if (mode_ == 2 && encoder_ == nullptr) {
        return QV2_ERROR(ErrorType::Failed,
                         "Tarnvik video encoding engine has not been initialized.");
    }
    if (mode_ != 2 && file_ < 0) {
        return QV2_ERROR(ErrorType::Failed, "AVI file has not been initialized.");
    }
    if (image == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Image not specified.");
    }
    Image frame;
    const bool converted = image->GetPixelFormat() != PixelFormat::BGR;
    if (!converted) {
        frame = *image;
    } else if (image->Convert(PixelFormat::BGR, &frame) != ErrorType::Ok) {
        return QV2_ERROR(ErrorType::ImageConversionFailed, "Failed to convert image.");
    }
    if (mode_ == 2) {
        if (Append_H264(frame) != ErrorType::Ok) {
            return QV2_ERROR(ErrorType::Failed, "Could not append to H264 AVI file.");
        }
        return InternalError(ErrorType::Ok);
    }
    if (mode_ == 1) {
        if (Append_MJPEG(frame, converted) != ErrorType::Ok) {
            return QV2_ERROR(ErrorType::Failed, "Could not append to MJPEG AVI file.");
        }
        return InternalError(ErrorType::Ok);
    }
    if (!geometryFixed_) {
        if (frame.GetBitsPerPixel() != 24) {
            return QV2_ERROR(ErrorType::Failed, "Image format is not supported.");
        }
        uint32_t row = 0;
        const uint32_t size = DetermineFrameDataSize(frame.GetCols(), frame.GetRows(), 24, &row);
        // A frame that cannot fit in a file of its own would corrupt the sizes.
        if (size == 0 || frame.GetCols() > 0xFFFF || frame.GetRows() > 0xFFFF || !FitsAlone(size)) {
            return QV2_ERROR(ErrorType::Failed, "Image format is not supported.");
        }
        width_ = frame.GetCols();
        height_ = frame.GetRows();
        frameSize_ = size;
        rowSize_ = row;
        geometryFixed_ = true;
    } else if (frame.GetCols() != width_ || frame.GetRows() != height_) {
        return QV2_ERROR(ErrorType::Failed, "Could not append image with different dimensions.");
    }
    // The test uses the bytes the frame takes in the file, after conversion:
    // a Mono8 source is a third of them.
    if (framesInFile_ > 0 && !FrameFits(frameSize_, maxFileMegabytes_)) {
        const Error split = OpenSplit();
        if (split != ErrorType::Ok) {
            return Fail(split);
        }
    }
    return WriteFrame(frame);
}

Error AVIWriter::WriteFrame(const Image& frame)
{
    const uint32_t pixelBytes = width_ * 3;
    const unsigned char* data = frame.GetData();
    const uint64_t stride = frame.GetStride();
    // Untrusted geometry: every row read must lie inside the image's buffer.
    if (data == nullptr || stride < pixelBytes ||
        (height_ - 1) * stride + pixelBytes > frame.GetDataSize()) {
        return QV2_ERROR(ErrorType::Failed, "Image format is not supported.");
    }
    unsigned char header[kChunkHeaderBytes];
    unsigned char* at = header;
    PutFourCc(at, "00dc");
    PutDword(at, frameSize_);
    // Rows go bottom-up, each straight from the image: only the row's pixel
    // bytes are read, and the padding up to the 4-byte row size comes from a
    // block of zeros. A chunk takes several writes when it has more pieces
    // than one takes.
    const size_t padding = rowSize_ - pixelBytes;
    iovec parts[kPartsPerWrite];
    size_t count = 0;
    parts[count++] = {header, kChunkHeaderBytes};
    for (uint32_t r = height_; r-- > 0;) {
        if (count + 2 > kPartsPerWrite) {
            if (!PutParts(parts, count)) {
                return LostChunk();
            }
            count = 0;
        }
        parts[count++] = {const_cast<unsigned char*>(data + r * stride), pixelBytes};
        if (padding > 0) {
            parts[count++] = {const_cast<unsigned char*>(kZeros), padding};
        }
    }
    if (!PutParts(parts, count)) {
        return LostChunk();
    }
    ++framesInFile_;
    bytesInFile_ += frameSize_;
    return InternalError(ErrorType::Ok);
}

Error AVIWriter::WriteChunk(const unsigned char* chunk, size_t size)
{
    if (!Put(chunk, size)) {
        return LostChunk();
    }
    return InternalError(ErrorType::Ok);
}

// Part of the chunk may be in the file: the frame is not counted, and the
// index goes where it began.
Error AVIWriter::LostChunk()
{
    return Fail(QV2_ERROR(ErrorType::Failed, "Failed to write to file."));
}

// Frames large enough go to the workers, whose chunks are written as they
// come back; any other is encoded here and written at once, after the
// frames still with the workers.
Error AVIWriter::Append_MJPEG(const Image& frame, bool converted)
{
    const uint64_t capacity = JpegChunkCapacity(frame);
    if (capacity > formatLimit_) {
        return QV2_ERROR(ErrorType::Failed, "Image format is not supported.");
    }
    // A frame for the workers must fit a file of its own whatever it
    // compresses to: once accepted, it cannot be refused for its size.
    if (uint64_t{frame.GetCols()} * frame.GetRows() >= jpegPoolPixels_ &&
        FitsAlone(capacity - kChunkHeaderBytes) && StartJpegPool()) {
        const Error earlier = WriteJpegFrames(false);
        if (earlier != ErrorType::Ok) {
            return earlier;
        }
        if (QueueJpegFrame(frame, converted, capacity)) {
            return InternalError(ErrorType::Ok);
        }
    }
    const Error earlier = WriteJpegFrames(true);
    if (earlier != ErrorType::Ok) {
        return earlier;
    }
    if (!ReserveBytes(jpegChunk_, jpegChunkCapacity_, capacity)) {
        return QV2_ERROR(ErrorType::MemoryAllocationFailed, "Failed to encode the frame.");
    }
    uint32_t padded = 0;
    if (!EncodeJpegChunk(*jpegEncoder_, frame, jpegChunk_.get(), capacity, &padded)) {
        return QV2_ERROR(ErrorType::Failed, "Failed to encode the frame.");
    }
    return WriteJpegChunk(jpegChunk_.get(), padded, maxFileMegabytes_, frame.GetCols(),
                          frame.GetRows());
}

// Starts the workers of the recording unless they run; false, for the frame
// to be encoded here, when they cannot be started.
bool AVIWriter::StartJpegPool()
{
    if (jpegPool_) {
        return true;
    }
    const unsigned int workers = JpegEncoderPool::WorkersForThisMachine();
    try {
        // A slot more than workers: the caller fills one while the workers
        // encode the others.
        jpegPool_ = std::make_unique<JpegEncoderPool>(workers, workers + 1, mjpgOption_.quality,
                                                      &EncodePoolFrame);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

// Hands the frame to the workers, into the slot that WriteJpegFrames freed.
// It counts as appended from here: a failure to write it later fails the
// recording, reported by the next Append or by Close. The frame's rows are
// copied, since the caller may reuse its buffer once Append returns, unless
// the frame is a conversion of the writer's own. False, with nothing handed
// over, when the rows cannot be read safely or there is no memory for the
// slot: the frame is then encoded on the caller's thread, which refuses the
// former.
bool AVIWriter::QueueJpegFrame(const Image& frame, bool converted, uint64_t capacity)
{
    JpegEncoderPool::Frame& next = *jpegPool_->Free();
    if (!ReserveBytes(next.chunk, next.capacity, capacity)) {
        return false;
    }
    if (converted) {
        next.picture = frame;
    } else {
        const unsigned char* data = frame.GetData();
        const uint32_t rows = frame.GetRows();
        const size_t rowBytes = size_t{frame.GetCols()} * 3;
        const uint64_t stride = frame.GetStride();
        // Untrusted geometry: every row read must lie inside the image's buffer.
        const uint64_t bytes = uint64_t{rowBytes} * rows;
        if (data == nullptr || bytes == 0 || stride < rowBytes ||
            (rows - 1) * stride + rowBytes > frame.GetDataSize() || bytes > UINT_MAX ||
            !next.pixels.Reserve(bytes)) {
            return false;
        }
        unsigned char* pixels = next.pixels.Data();
        if (stride == rowBytes) {
            std::memcpy(pixels, data, bytes);
        } else {
            for (uint32_t r = 0; r < rows; ++r) {
                std::memcpy(pixels + r * rowBytes, data + r * stride, rowBytes);
            }
        }
        next.picture = Image(rows, frame.GetCols(), static_cast<unsigned int>(rowBytes), pixels,
                             static_cast<unsigned int>(bytes), PixelFormat::BGR);
    }
    next.maxFileMegabytes = maxFileMegabytes_;
    jpegPool_->Encode();
    return true;
}

// Writes, in the order they were appended, the frames the workers are done
// with: every frame handed to them when `all`, else at least enough to free a
// slot for the next one. Each was accepted by its Append, so any failure
// here fails the recording.
Error AVIWriter::WriteJpegFrames(bool all)
{
    if (!jpegPool_) {
        return InternalError(ErrorType::Ok);
    }
    while (JpegEncoderPool::Frame* frame = jpegPool_->Oldest(all || !jpegPool_->Free())) {
        if (!frame->encoded) {
            jpegPool_->Release();
            return Fail(QV2_ERROR(ErrorType::Failed, "Failed to encode the frame."));
        }
        const Error written =
            WriteJpegChunk(frame->chunk.get(), frame->padded, frame->maxFileMegabytes,
                           frame->picture.GetCols(), frame->picture.GetRows());
        jpegPool_->Release();
        if (written != ErrorType::Ok) {
            return Fail(written);
        }
    }
    return InternalError(ErrorType::Ok);
}

// At the end of an MJPEG recording: the frames still with the workers go to
// the file, unless the recording has failed, and the workers stop.
void AVIWriter::FinishJpegFrames()
{
    if (!jpegPool_) {
        return;
    }
    if (failure_ == ErrorType::Ok) {
        WriteJpegFrames(true);  // a failure stays in failure_ for Close
    }
    jpegPool_.reset();
}

// Writes an encoded chunk of P = `padded` data bytes as the next frame, in
// the next file when it would pass the size limit that was in force when the
// frame was appended.
Error AVIWriter::WriteJpegChunk(const unsigned char* chunk, uint32_t padded,
                                unsigned int maxFileMegabytes, uint32_t width, uint32_t height)
{
    if (framesInFile_ > 0 && !FrameFits(padded, maxFileMegabytes)) {
        const Error split = OpenSplit();
        if (split != ErrorType::Ok) {
            return Fail(split);
        }
    }
    if (!FitsFormat(padded)) {
        return QV2_ERROR(ErrorType::Failed, "Image format is not supported.");
    }
    // The index entry's room is made before the chunk is written, so that a
    // failed allocation loses no frame; it grows by doubling, since room for
    // one more entry at a time would copy the whole index with every frame.
    if (jpegIndex_.size() == jpegIndex_.capacity()) {
        try {
            jpegIndex_.reserve(std::max<size_t>(kFirstIndexEntries, 2 * jpegIndex_.capacity()));
        } catch (const std::bad_alloc&) {
            return QV2_ERROR(ErrorType::MemoryAllocationFailed, "Failed to write to file.");
        }
    }
    const Error written = WriteChunk(chunk, kChunkHeaderBytes + size_t{padded});
    if (written != ErrorType::Ok) {
        return written;
    }
    const uint32_t offset =
        jpegIndex_.empty() ? 4
                           : jpegIndex_.back().offset + jpegIndex_.back().size + kChunkHeaderBytes;
    jpegIndex_.push_back({offset, padded});
    ++framesInFile_;
    bytesInFile_ += padded;
    width_ = width;
    height_ = height;
    return InternalError(ErrorType::Ok);
}

}  // namespace Quilvex2
