/*
 * Saves images to files, through FreeImage or, for raw files, as plain rows of bytes. A save
 * settles the file format, checks the pixel buffer, converts the image to a pixel format the file
 * can hold, copies it into a bitmap and encodes that through callbacks that write to a temporary
 * file. The temporary is renamed over the target only after a clean close, so the steps must keep
 * this order. The typed Save overloads mostly turn their options into FreeImage flags and join the
 * same path. The format-specific load functions return NotImplemented.
 */
#include "core/image/image_filer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <locale>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/common/mutex.h"
#include "core/error/internal_error.h"
#include "core/image/image_file_library.h"
#include "core/image/image_impl.h"

namespace Quilvex2 {

namespace {

static constexpr char kErrorSource[] = "ImageFiler";

using Format = ImageFileFormat;

Error NotImplementedYet()
{
    return QV2_ERROR(ErrorType::NotImplemented, "Not implemented yet.");
}

Error NotSupportedFileFormat()
{
    return QV2_ERROR(ErrorType::InvalidParameter, "The specified file format is not supported.");
}

Error CouldNotBeSaved()
{
    return QV2_ERROR(ErrorType::Failed, "The specified file format could not be saved.");
}

// Path and image checks every save and load starts with.
Error CheckArguments(const char* path, const Image* image)
{
    // These tests come first because the callers dereference both pointers straight afterwards.
    if (path == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "The filename was NULL.");
    }
    if (image == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "The image pointer was NULL.");
    }
    return InternalError(ErrorType::Ok);
}

// Every writer reads rows at the stride from the buffer: a released buffer,
// or one shorter than the description, is refused before anything is read.
Error CheckPixelData(const Image& image)
{
    if (!HasReadableData(image)) {
        return QV2_ERROR(ErrorType::InvalidParameter,
                         "The image has no pixel data, or less than its dimensions require.");
    }
    return InternalError(ErrorType::Ok);
}

// Replaces FileFormatFromExtension by the format the path names.
Error ResolveFormat(const char* path, Format* format)
{
    // A format given explicitly wins over the path: a name ending in .png saved as BMP holds BMP
    // data.
    if (*format != Format::FileFormatFromExtension) {
        return InternalError(ErrorType::Ok);
    }
    const Error detected = ImageFiler::DetermineFileFormat(path, format);
    if (detected != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::InvalidParameter, detected,
                               "Unable to determine the file format from the given path.");
    }
    return InternalError(ErrorType::Ok);
}

// True for values up to PNG, those that may go to the file library. The unsigned cast makes a
// negative value huge, so that fails as well.
bool InFileLibraryRange(Format format)
{
    return static_cast<uint32_t>(format) <= static_cast<uint32_t>(Format::FileFormatPNG);
}

bool IsYuv(PixelFormat format)
{
    return format == PixelFormat::YUV411 || format == PixelFormat::YUV422 ||
           format == PixelFormat::YUV444;
}

// ---------------------------------------------------------------------------
// Preparation: what each pixel format becomes for each file format.

enum class Step { Share, Convert, Refuse };

// What Prepare has to do for one pair of pixel format and file format. For Share and Refuse the
// two formats are fillers that are not read.
struct Preparation {
    Step step;
    PixelFormat target;  // for Convert
    PixelFormat then;    // for Convert: a second conversion of the first result, or the target
};

Preparation Share()
{
    return {Step::Share, PixelFormat::Mono8, PixelFormat::Mono8};
}
// With both fields equal Prepare makes one conversion; it recognises a second one by the fields
// being different.
Preparation To(PixelFormat target)
{
    return {Step::Convert, target, target};
}
Preparation ToThen(PixelFormat target, PixelFormat then)
{
    return {Step::Convert, target, then};
}
Preparation Refused()
{
    return {Step::Refuse, PixelFormat::Mono8, PixelFormat::Mono8};
}

// Chooses the conversion for a pair without touching pixels. For example, Mono16 is shared for
// TIFF, becomes RGB8 for JPEG and is also shared for PGM, which holds 16-bit grey.
Preparation PreparationFor(PixelFormat source, Format format)
{
    // Values above the raw format are unknown. YUV sources are answered before this is used, so an
    // unknown format with a YUV source passes here and is stopped in SaveUsingFreeImage.
    const bool known =
        static_cast<uint32_t>(format) <= static_cast<uint32_t>(Format::FileFormatRAW);
    if (IsYuv(source)) {
        // Every YUV source becomes RGB8 (the save refuses unknown formats
        // later); for PGM the source is converted again, to grey.
        return format == Format::FileFormatPGM ? ToThen(PixelFormat::RGB8, PixelFormat::Mono8)
                                               : To(PixelFormat::RGB8);
    }
    if (!known) {
        return Refused();
    }
    const bool pgm = format == Format::FileFormatPGM;
    const bool ppm = format == Format::FileFormatPPM;
    const bool eightBitOnly = format == Format::FileFormatBMP || format == Format::FileFormatJPEG ||
                              format == Format::FileFormatJPEG2000;
    const bool raw = format == Format::FileFormatRAW;
    switch (source) {
    case PixelFormat::Raw12:
        // Share leaves the 12-bit data packed. SaveUsingFreeImage notices that in the prepared
        // image and passes it to SaveTwelveBitAsEight.
        return pgm ? To(PixelFormat::Raw16) : ppm ? To(PixelFormat::RGB8) : Share();
    case PixelFormat::Mono12:
        return pgm ? To(PixelFormat::Mono16) : ppm ? To(PixelFormat::RGB8) : Share();
    case PixelFormat::Raw16:
    case PixelFormat::Mono16:
        return (ppm || eightBitOnly) ? To(PixelFormat::RGB8) : Share();
    case PixelFormat::SignedMono16:
        // No conversion exists for signed samples: only the 16-bit formats
        // and raw hold them.
        return (ppm || eightBitOnly) ? Refused() : Share();
    case PixelFormat::Raw8:
    case PixelFormat::Mono8:
        // PPM holds colour only, so single-channel samples are widened to RGB8; the other known
        // formats take them as they are.
        return ppm ? To(PixelFormat::RGB8) : Share();
    case PixelFormat::RGB16:
        return raw                     ? Refused()
               : pgm                   ? To(PixelFormat::Mono8)
               : (ppm || eightBitOnly) ? To(PixelFormat::RGB8)
                                       : Share();
    case PixelFormat::BGR16:
        // Blue-first 16-bit data reaches 8 bits only through BGR.
        return raw                     ? Refused()
               : pgm                   ? ToThen(PixelFormat::BGR, PixelFormat::Mono8)
               : (ppm || eightBitOnly) ? To(PixelFormat::BGR)
                                       : Share();
    case PixelFormat::RGB8:
    case PixelFormat::BGR:
    case PixelFormat::RGBU:
    case PixelFormat::BGRU:
        // PGM holds grey only, so colour is reduced to Mono8 for it.
        return pgm ? To(PixelFormat::Mono8) : Share();
    default:
        return Refused();
    }
}

// Carries out what PreparationFor chose and leaves the result in prepared. The choice follows
// sourceFormat while the conversions read source itself, so the two must agree; SaveUsingFreeImage
// passes the image's own pixel format.
Error Prepare(Image* source, Image* prepared, PixelFormat sourceFormat, Format format)
{
    const Preparation preparation = PreparationFor(sourceFormat, format);
    switch (preparation.step) {
    case Step::Share:
        *prepared = *source;
        return InternalError(ErrorType::Ok);
    case Step::Refuse:
        if (sourceFormat == PixelFormat::SignedMono16) {
            return QV2_ERROR(ErrorType::InvalidParameter,
                             "A SignedMono16 image can only be saved as PGM, TIFF, PNG or raw: "
                             "no conversion to 8 bits exists for it.");
        }
        return QV2_ERROR(ErrorType::InvalidParameter,
                         "The specified output format is not supported.");
    case Step::Convert:
        break;
    }
    const bool twoSteps = preparation.then != preparation.target;
    Image intermediate;
    // A single conversion writes straight into prepared. With two, the first goes to the
    // intermediate, and prepared is filled only if that one succeeded.
    Error converted = source->Convert(preparation.target, twoSteps ? &intermediate : prepared);
    if (converted == ErrorType::Ok && twoSteps) {
        // YUV sources are converted to grey from the source itself; BGR16
        // from its BGR form, the only 8-bit form it has.
        const Image* from = IsYuv(sourceFormat) ? source : &intermediate;
        converted = from->Convert(preparation.then, prepared);
    }
    // A failure of either conversion is reported the same way, with the converter's own error
    // attached as the cause.
    if (converted != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::InvalidParameter, converted,
                               "The specified output format is not supported.");
    }
    return InternalError(ErrorType::Ok);
}

// ---------------------------------------------------------------------------
// Files that replace their target only when complete

// The permission bits a newly created file gets: the process's umask is read
// from /proc where it is shown, since setting it to read it races with every
// other thread that creates a file.
mode_t NewFileMode()
{
    constexpr mode_t kCreateMode = 0666;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 6, "Umask:") == 0) {
            // The number after the six characters of "Umask:" is octal, and strtoul skips the
            // blank before it. A mask of 0022 gives 0666 & ~0022 = 0644.
            return kCreateMode & ~static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
        }
    }
    // Serialises the read of the process's umask, which sets it and puts it back.
    static Mutex umaskLock;
    // The lock keeps two callers from reading each other's temporary value: without it one could
    // take 022 for the real mask and put that back for good.
    const LockGuard lock(umaskLock);
    // umask can be read only by setting it. In the short time until it is put back, 022 still
    // denies group and others write access to files created by other threads.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return kCreateMode & ~mask;
}

// A save goes to a temporary file in the target's directory and is renamed
// over the target only after a complete, flushed and closed write, so that a
// failed save leaves no new file and an existing one untouched. A target that
// exists and is no regular file (a device, a pipe) cannot be replaced and is
// written in place. Every write failure is recorded, also those the file
// library does not report.
class ReplacingFile {
public:
    // The expected order is Open, then reads and writes through File, then Commit. Leaving out
    // Commit abandons the save.
    explicit ReplacingFile(std::string target) : target_(std::move(target)) {}
    // Cleans up after a save that did not reach the rename. After a successful Commit both members
    // are empty and nothing happens here; otherwise the stream is closed and the temporary file
    // removed.
    ~ReplacingFile()
    {
        if (file_ != nullptr) {
            std::fclose(file_);
        }
        if (!temporary_.empty()) {
            ::unlink(temporary_.c_str());
        }
    }
    // A copy would close the same stream and remove the same temporary file a second time.
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    // Opens the stream that the data goes to and returns whether there is one; on failure
    // ErrorNumber gives the reason. It works out the final target first, because the temporary
    // file has to be created next to it.
    bool Open()
    {
        // stat follows symbolic links, so a link to a device counts as a device here. The result
        // also supplies the mode and owner that are copied to the temporary file below.
        struct stat existing {};
        const bool exists = ::stat(target_.c_str(), &existing) == 0;
        // temporary_ stays empty on this path, which tells Commit that there is nothing to rename
        // and the destructor that there is nothing to remove.
        if (exists && !S_ISREG(existing.st_mode)) {
            file_ = std::fopen(target_.c_str(), "wb");
            return Opened();
        }
        // A symbolic link stays a link: the file it names is replaced.
        struct stat link {};
        // lstat looks at the link itself, where stat above looked at what it points to. Renaming
        // over the unresolved path would replace the link by a regular file.
        if (exists && ::lstat(target_.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
            char* resolved = ::realpath(target_.c_str(), nullptr);
            if (resolved == nullptr) {
                return Record(errno);
            }
            target_ = resolved;
            // realpath allocated this buffer with malloc because it was given a null one, so it is
            // released with free.
            std::free(resolved);
        }
        // The temporary file must be in the target's own directory, since rename cannot move a
        // file between file systems. The slash stays part of the directory; a bare name gives an
        // empty one and so the current directory.
        const size_t slash = target_.rfind('/');
        const std::string directory =
            slash == std::string::npos ? std::string() : target_.substr(0, slash + 1);
        const std::string name = slash == std::string::npos ? target_ : target_.substr(slash + 1);
        // The temporary is named after the target where the name leaves
        // room for the suffix within a file name's limit.
        constexpr size_t kLongestNamed = 200;
        // For out/a.png this gives out/.a.png.XXXXXX. The suffix and the leading dot add 8
        // characters, so a name of 200 still makes only 208; a longer one is replaced by "save".
        std::string pattern =
            directory + "." + (name.size() > kLongestNamed ? "save" : name) + ".XXXXXX";
        // mkostemp replaces the six X characters in the string itself, so pattern holds the real
        // name afterwards. It creates the file exclusively, which keeps simultaneous saves to one
        // target in separate files.
        const int fd = ::mkostemp(&pattern[0], O_CLOEXEC);
        if (fd < 0) {
            return Record(errno);
        }
        // Set as soon as the file exists, so that the destructor removes it whichever later step
        // fails.
        temporary_ = pattern;
        // The permissions a plain save gives: an existing file keeps its
        // own, a new one gets those of a newly created file.
        if (exists) {
            ::fchmod(fd, existing.st_mode & 07777);
            // An ordinary process may not give a file away. The file then belongs to the saving
            // user, so the set-user-ID, set-group-ID and sticky bits are dropped: 04755 becomes
            // 0755.
            if (::fchown(fd, existing.st_uid, existing.st_gid) != 0) {
                ::fchmod(fd, existing.st_mode & 0777);
            }
        } else {
            ::fchmod(fd, NewFileMode());
        }
        // The mode allows reading as well as writing, because the file library may read back
        // through ReadThrough what it has written.
        file_ = ::fdopen(fd, "w+b");
        if (file_ == nullptr) {
            // Recorded before close, which could change errno. Opened below finds no stream and
            // records again, but the first error is kept.
            Record(errno);
            ::close(fd);
        }
        return Opened();
    }

    std::FILE* File() const { return file_; }

    // Keeps the first error, as later ones are often only its consequences. A zero errno is stored
    // as EIO so that Failed still becomes true. The result is false so that a caller can record
    // and return in one statement.
    bool Record(int error)
    {
        if (error_ == 0) {
            error_ = error != 0 ? error : EIO;
        }
        return false;
    }
    bool Failed() const { return error_ != 0; }
    int ErrorNumber() const { return error_; }

    // Flushes and closes the file, then moves it over the target; false when
    // anything before failed or either of these fails. No fsync: a save
    // guards against failed writes, not against power loss, and forcing
    // every image to the disk would cost more than the write itself.
    bool Commit()
    {
        // Record changes nothing if an earlier error is stored; EIO is stored only when there was
        // no stream and no error yet.
        if (file_ == nullptr || Failed()) {
            return Record(EIO);
        }
        // Buffered data may reach the disk only now, so a full disk can show up here although the
        // writes before it succeeded.
        if (std::fflush(file_) != 0) {
            Record(errno);
        }
        // fclose ends the stream even when it reports an error, so the member is cleared first;
        // otherwise the destructor would close it again.
        std::FILE* file = file_;
        file_ = nullptr;
        if (std::fclose(file) != 0) {
            Record(errno);
        }
        // Covers two cases: a failed flush or close gives false and leaves the target alone, and a
        // target written in place is already finished and gives true.
        if (Failed() || temporary_.empty()) {
            return !Failed();
        }
        // rename replaces the target in one step, so a reader that opens it sees the old file or
        // the complete new one. On failure temporary_ keeps its name and the destructor removes
        // the file.
        if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
            return Record(errno);
        }
        // The temporary name no longer exists; clearing it stops the destructor from unlinking
        // whatever might take that name later.
        temporary_.clear();
        return true;
    }

private:
    // Relies on short-circuiting: errno is recorded only if there is no stream, and Record's false
    // is then the result.
    bool Opened() { return file_ != nullptr || Record(errno); }

    std::string target_;
    std::string temporary_;
    std::FILE* file_ = nullptr;
    int error_ = 0;
};

// The file library's I/O over a ReplacingFile: every short write or failed
// seek is recorded there, since the library itself does not report them.
unsigned DLL_CALLCONV ReadThrough(void* buffer, unsigned size, unsigned count, fi_handle handle)
{
    // The handle is the pointer that SaveBitmap passes to SaveToHandle, so it must be a
    // ReplacingFile for this cast to hold.
    auto* file = static_cast<ReplacingFile*>(handle);
    return static_cast<unsigned>(std::fread(buffer, size, count, file->File()));
}

unsigned DLL_CALLCONV WriteThrough(void* buffer, unsigned size, unsigned count, fi_handle handle)
{
    auto* file = static_cast<ReplacingFile*>(handle);
    // fwrite counts whole items, not bytes, and so does the library's callback; both compare with
    // count without any scaling.
    const size_t written = std::fwrite(buffer, size, count, file->File());
    if (written != count) {
        file->Record(errno);
    }
    return static_cast<unsigned>(written);
}

int DLL_CALLCONV SeekThrough(fi_handle handle, long offset, int origin)
{
    auto* file = static_cast<ReplacingFile*>(handle);
    const int result = std::fseek(file->File(), offset, origin);
    if (result != 0) {
        file->Record(errno);
    }
    return result;
}

long DLL_CALLCONV TellThrough(fi_handle handle)
{
    return std::ftell(static_cast<ReplacingFile*>(handle)->File());
}

// Makes the inner error with the system's text for an error number. Callers attach it as the cause
// of their general message.
Error WriteFailure(const char* what, int error)
{
    return QV2_ERROR(ErrorType::LowLevelFailure, "%s: %s", what, std::strerror(error));
}

// Saves a bitmap through the file library into a file that replaces the
// target only when complete.
Error SaveBitmap(const ImageFileFunctions& fi, FREE_IMAGE_FORMAT format, FIBITMAP* bitmap,
                 const char* path, int flags)
{
    // From here each return without a successful Commit drops the temporary file through the
    // destructor, so the error paths need no clean-up.
    ReplacingFile file(path);
    if (!file.Open()) {
        return QV2_ERROR_CAUSE(ErrorType::Failed,
                               WriteFailure("The file could not be created", file.ErrorNumber()),
                               "The specified file format could not be saved.");
    }
    FreeImageIO io{ReadThrough, WriteThrough, SeekThrough, TellThrough};
    const BOOL saved = fi.SaveToHandle(format, bitmap, &io, &file, flags);
    // A refusal by the encoder without any I/O error is reported here. If a write or seek failed,
    // control goes on to Commit, which refuses as well, so that the system's reason reaches the
    // caller.
    if (saved != TRUE && !file.Failed()) {
        return CouldNotBeSaved();
    }
    if (!file.Commit()) {
        return QV2_ERROR_CAUSE(ErrorType::Failed,
                               WriteFailure("The file could not be written", file.ErrorNumber()),
                               "The specified file format could not be saved.");
    }
    return InternalError(ErrorType::Ok);
}

// ---------------------------------------------------------------------------
// Bitmaps

struct BitmapDeleter {
    // The function comes from the table because the library is opened at run time and there is no
    // linked symbol to call. unique_ptr does not call the deleter for a null bitmap.
    decltype(&FreeImage_Unload) unload;
    void operator()(FIBITMAP* bitmap) const { unload(bitmap); }
};
using Bitmap = std::unique_ptr<FIBITMAP, BitmapDeleter>;

// Ties a bitmap to the Unload of the library that made it. A null bitmap is allowed and gives an
// empty owner that still carries the function for a later reset.
Bitmap Owned(const ImageFileFunctions& fi, FIBITMAP* bitmap)
{
    return Bitmap(bitmap, BitmapDeleter{fi.Unload});
}

// The rows of an image at its stride, and where each goes in the bitmap:
// image row r, counted from the top, is the bitmap's scan line rows-1-r,
// since the library counts from the bottom.
struct Rows {
    const uint8_t* data;
    uint64_t stride;
    uint32_t rows;
    uint32_t cols;

    // Widening before the multiplication matters: row 70000 at a stride of 70000 is at byte
    // 4900000000, which 32 bits cannot hold.
    const uint8_t* Row(uint32_t r) const { return data + uint64_t{r} * stride; }
};

template <typename PixelCopy>
void CopyRows(const ImageFileFunctions& fi, const Rows& rows, FIBITMAP* bitmap, PixelCopy copy)
{
    for (uint32_t r = 0; r < rows.rows; ++r) {
        BYTE* line = fi.GetScanLine(bitmap, static_cast<int>(rows.rows - 1 - r));
        copy(rows.Row(r), line);
    }
}

// Builds the sample from its bytes, so the result does not depend on the host's byte order or on
// alignment: bytes 0x34, 0x12 give 0x1234.
inline uint16_t LowByteFirst(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

Error NoBitmap(const Rows& rows)
{
    return QV2_ERROR(ErrorType::ImageLibraryFailure,
                     "The file library could not create a bitmap of %u x %u pixels.", rows.cols,
                     rows.rows);
}

// Builds the bitmap of a prepared image whose pixel format has a bitmap rule.
Error BuildBitmap(const ImageFileFunctions& fi, const Image& image, Format format, Bitmap* out)
{
    const Rows rows{image.GetData(), image.GetStride(), image.GetRows(), image.GetCols()};
    constexpr uint32_t kIntMax = static_cast<uint32_t>(std::numeric_limits<int>::max());
    // The library takes sizes as int. This check is what makes the casts below and the one in
    // CopyRows lossless.
    if (rows.rows > kIntMax || rows.cols > kIntMax) {
        return NoBitmap(rows);
    }
    const int width = static_cast<int>(rows.cols);
    const int height = static_cast<int>(rows.rows);
    const uint32_t cols = rows.cols;
    // Empty, but already holding the deleter, so that a bitmap handed over by a reset below is
    // unloaded on an early return too.
    Bitmap bitmap = Owned(fi, nullptr);
    switch (image.GetPixelFormat()) {
    case PixelFormat::Raw16:
    case PixelFormat::SignedMono16:
    case PixelFormat::Mono16:
        bitmap.reset(fi.AllocateT(FIT_UINT16, width, height, 16, 0, 0, 0));
        if (!bitmap) {
            return NoBitmap(rows);
        }
        // Samples are copied bit for bit into unsigned ones; nothing is scaled or shifted.
        CopyRows(fi, rows, bitmap.get(), [cols](const uint8_t* src, BYTE* line) {
            auto* dst = reinterpret_cast<uint16_t*>(line);
            for (uint32_t x = 0; x < cols; ++x) {
                dst[x] = LowByteFirst(src + 2 * uint64_t{x});
            }
        });
        break;
    case PixelFormat::Raw8:
    case PixelFormat::Mono8: {
        bitmap.reset(fi.Allocate(width, height, 8, 0, 0, 0));
        // A failed allocation and a missing palette both end as null here, so one test covers
        // them.
        RGBQUAD* palette = bitmap ? fi.GetPalette(bitmap.get()) : nullptr;
        if (palette == nullptr) {
            return NoBitmap(rows);
        }
        // A grey ramp that maps each index to itself, so a sample of 200 is shown as red, green
        // and blue 200.
        for (int i = 0; i < 256; ++i) {
            palette[i].rgbRed = palette[i].rgbGreen = palette[i].rgbBlue = static_cast<BYTE>(i);
        }
        // Copies the pixels only, not the stride. Scan lines are padded to four bytes, so one of
        // 10 pixels has 12 bytes, and a longer source row would run over it.
        CopyRows(fi, rows, bitmap.get(),
                 [cols](const uint8_t* src, BYTE* line) { std::memcpy(line, src, cols); });
        break;
    }
    case PixelFormat::RGB16:
    case PixelFormat::BGR16: {
        bitmap.reset(fi.AllocateT(FIT_RGB16, width, height, 48, 0, 0, 0));
        if (!bitmap) {
            return NoBitmap(rows);
        }
        // Both formats keep green in the middle, so only the first and third samples trade places.
        const bool blueFirst = image.GetPixelFormat() == PixelFormat::BGR16;
        CopyRows(fi, rows, bitmap.get(), [cols, blueFirst](const uint8_t* src, BYTE* line) {
            auto* dst = reinterpret_cast<FIRGB16*>(line);
            for (uint32_t x = 0; x < cols; ++x) {
                // Three samples of two bytes each make a pixel of 6 bytes, with samples at offsets
                // 0, 2 and 4.
                const uint8_t* p = src + 6 * uint64_t{x};
                const uint16_t first = LowByteFirst(p);
                const uint16_t third = LowByteFirst(p + 4);
                dst[x].red = blueFirst ? third : first;
                dst[x].green = LowByteFirst(p + 2);
                dst[x].blue = blueFirst ? first : third;
            }
        });
        break;
    }
    case PixelFormat::RGB8:
    case PixelFormat::BGR:
    case PixelFormat::RGBU:
    case PixelFormat::BGRU: {
        const PixelFormat pixel = image.GetPixelFormat();
        const bool four = pixel == PixelFormat::RGBU || pixel == PixelFormat::BGRU;
        // PPM and JPEG have no fourth channel, so the byte is dropped and a 24-bit bitmap built;
        // the other formats get 32 bits.
        const bool keepFourth =
            four && format != Format::FileFormatPPM && format != Format::FileFormatJPEG;
        const int bpp = keepFourth ? 32 : 24;
        bitmap.reset(fi.Allocate(width, height, bpp, 0, 0, 0));
        if (!bitmap) {
            return NoBitmap(rows);
        }
        const uint32_t srcBytes = four ? 4 : 3;
        const uint32_t dstBytes = keepFourth ? 4 : 3;
        const bool redFirst = pixel == PixelFormat::RGB8 || pixel == PixelFormat::RGBU;
        CopyRows(fi, rows, bitmap.get(),
                 [cols, srcBytes, dstBytes, redFirst, keepFourth](const uint8_t* src, BYTE* line) {
                     for (uint32_t x = 0; x < cols; ++x) {
                         const uint8_t* p = src + uint64_t{x} * srcBytes;
                         BYTE* q = line + uint64_t{x} * dstBytes;
                         // The library defines these indices for its own byte order, so they must
                         // not be replaced by 0, 1 and 2. Where it puts blue first, the RGB8 pixel
                         // 10, 20, 30 is stored as 30, 20, 10.
                         q[FI_RGBA_RED] = redFirst ? p[0] : p[2];
                         q[FI_RGBA_GREEN] = p[1];
                         q[FI_RGBA_BLUE] = redFirst ? p[2] : p[0];
                         if (keepFourth) {
                             q[FI_RGBA_ALPHA] = p[3];
                         }
                     }
                 });
        break;
    }
    // Packed 12-bit and YUV data have no case here: SaveUsingFreeImage has turned them into
    // another format before this call.
    default:
        return NotSupportedFileFormat();
    }
    *out = std::move(bitmap);
    return InternalError(ErrorType::Ok);
}

// The entry points of the image-file library, which the first save that
// needs them opens; its failure is reported as the filer's.
Error OpenFileLibrary(ImageFileLibrary& library, const ImageFileFunctions** fi)
{
    const Error opened = library.Functions(fi);
    if (opened != ErrorType::Ok) {
        return QV2_ERROR_WRAP(opened);
    }
    return opened;
}

// The 12-bit formats have no bitmap: they are reduced to 8 bits and saved
// again, with the format's default settings.
Error SaveTwelveBitAsEight(ImageFiler& filer, const char* path, Format format,
                           const Image& prepared)
{
    const bool raw = prepared.GetPixelFormat() == PixelFormat::Raw12;
    Image eightBit;
    const Error converted =
        prepared.Convert(raw ? PixelFormat::Raw8 : PixelFormat::Mono8, &eightBit);
    if (converted != ErrorType::Ok) {
        return raw ? QV2_ERROR_CAUSE(ErrorType::ImageConversionFailed, converted,
                                     "Failed to downsample Raw12 image to Raw8.")
                   : QV2_ERROR_CAUSE(ErrorType::ImageConversionFailed, converted,
                                     "Failed to downsample Mono12 image to Mono8.");
    }
    // Runs the whole save again with an 8-bit image, which PreparationFor shares for the formats
    // that lead here, so it does not come back a second time. The format is already resolved and
    // the path is not examined for it again.
    return filer.Save(path, format, &eightBit);
}

// Compares the end of the path with the extension, ignoring case as the given facet defines it, so
// "SCAN.JPG" ends with ".jpg".
bool EndsWith(const std::string& path, const char* extension, const std::ctype<char>& facet)
{
    const size_t length = std::strlen(extension);
    // Without this test the index below would wrap round for a path shorter than the extension.
    if (path.size() < length) {
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        if (facet.toupper(path[path.size() - length + i]) != facet.toupper(extension[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------

ImageFiler& ImageFiler::Instance()
{
    // Created on the first call, and only once even if several threads make it. The constructor
    // asks for the process-wide library, which is thus complete first and destroyed after the
    // filer.
    static ImageFiler filer;
    return filer;
}

ImageFiler::ImageFiler() : ImageFiler(ImageFileLibrary::Process())
{}

// Keeps only a pointer, so the library must outlive the filer.
ImageFiler::ImageFiler(ImageFileLibrary& library) : library_(&library)
{}

ImageFiler::~ImageFiler() = default;

Error ImageFiler::Save(const char* path, ImageFileFormat format, Image* image)
{
    // Flags of 0 select the library's default settings for the format.
    return SaveUsingFreeImage(path, format, image, 0);
}

Error ImageFiler::Save(const char* path, PGMOption* option, Image* image)
{
    // Without an option the file is binary, since 0 is also the library's value for raw PNM data;
    // only an explicit false gives text.
    const int flags = (option != nullptr && !option->binaryFile) ? PNM_SAVE_ASCII : 0;
    return SaveUsingFreeImage(path, Format::FileFormatPGM, image, flags);
}

Error ImageFiler::Save(const char* path, PPMOption* option, Image* image)
{
    const int flags = (option != nullptr && !option->binaryFile) ? PNM_SAVE_ASCII : 0;
    return SaveUsingFreeImage(path, Format::FileFormatPPM, image, flags);
}

Error ImageFiler::Save(const char* path, PNGOption* option, Image* image)
{
    int flags = 0;
    if (option != nullptr) {
        if (option->compressionLevel > 9) {
            return QV2_ERROR(ErrorType::InvalidParameter, "Invalid compression level.");
        }
        // Flags 0 would mean the library's default level, not level 0.
        flags = option->compressionLevel == 0 ? PNG_Z_NO_COMPRESSION
                                              : static_cast<int>(option->compressionLevel);
        // Interlacing is a separate bit, so it combines with the level: level 9 interlaced is 9 |
        // PNG_INTERLACED.
        flags |= option->interlaced ? PNG_INTERLACED : 0;
    }
    return SaveUsingFreeImage(path, Format::FileFormatPNG, image, flags);
}

Error ImageFiler::Save(const char* path, JPEGOption* option, Image* image)
{
    // The quality is a plain number in the low bits and the progressive flag a higher bit: 75 with
    // progressive becomes 75 | JPEG_PROGRESSIVE.
    const int flags = option == nullptr ? 0
                                        : static_cast<int>(option->quality) |
                                              (option->progressive ? JPEG_PROGRESSIVE : 0);
    return SaveUsingFreeImage(path, Format::FileFormatJPEG, image, flags);
}

Error ImageFiler::Save(const char* path, JPG2Option* option, Image* image)
{
    const int flags = option == nullptr ? 0 : static_cast<int>(option->quality);
    return SaveUsingFreeImage(path, Format::FileFormatJPEG2000, image, flags);
}

Error ImageFiler::Save(const char* path, TIFFOption* option, Image* image)
{
    // 0 leaves the compression to the library. That differs from TIFF_NONE, a non-zero flag that
    // asks for uncompressed data.
    int flags = 0;
    if (option != nullptr) {
        switch (option->compression) {
        case TIFFOption::CompressionNone:
            flags = TIFF_NONE;
            break;
        case TIFFOption::CompressionPackBits:
            flags = TIFF_PACKBITS;
            break;
        case TIFFOption::CompressionDeflate:
            flags = TIFF_DEFLATE;
            break;
        case TIFFOption::CompressionAdobeDeflate:
            flags = TIFF_ADOBE_DEFLATE;
            break;
        case TIFFOption::CompressionCcittFax3:
            flags = TIFF_CCITTFAX3;
            break;
        case TIFFOption::CompressionCcittFax4:
            flags = TIFF_CCITTFAX4;
            break;
        case TIFFOption::CompressionLzw:
            flags = TIFF_LZW;
            break;
        case TIFFOption::CompressionJpeg:
            flags = TIFF_JPEG;
            break;
        default:
            // An unknown value is refused before the path or the image is looked at.
            return QV2_ERROR(ErrorType::InvalidParameter, "Unable to determine the file option.");
        }
    }
    return SaveUsingFreeImage(path, Format::FileFormatTIFF, image, flags);
}

// With indexed colour requested this goes its own way: to BGR, then to a 24-bit bitmap, then to
// one with a palette. Otherwise it is an ordinary save.
Error ImageFiler::Save(const char* path, BMPOption* option, Image* image)
{
    if (option == nullptr || !option->indexedColor8Bit) {
        return SaveUsingFreeImage(path, Format::FileFormatBMP, image, 0);
    }
    const Error checked = CheckArguments(path, image);
    if (checked != ErrorType::Ok) {
        return checked;
    }
    const Error readable = CheckPixelData(*image);
    if (readable != ErrorType::Ok) {
        return readable;
    }
    // Declared outside the branch because source may point to it and its pixels are read further
    // down.
    Image bgr;
    const Image* source = image;
    if (image->GetPixelFormat() != PixelFormat::BGR) {
        const Error converted = image->Convert(PixelFormat::BGR, &bgr);
        if (converted != ErrorType::Ok) {
            return QV2_ERROR_CAUSE(ErrorType::Failed, converted,
                                   "Conversion to BGR format failed.");
        }
        source = &bgr;
    }
    constexpr uint32_t kIntMax = static_cast<uint32_t>(std::numeric_limits<int>::max());
    // The stride is tested too, because it is passed to the library as an int along with the width
    // and height.
    if (source->GetRows() > kIntMax || source->GetCols() > kIntMax ||
        source->GetStride() > kIntMax) {
        return QV2_ERROR(ErrorType::Failed, "Failed creating intermediate image.");
    }
    const ImageFileFunctions* fi = nullptr;
    const Error opened = OpenFileLibrary(*library_, &fi);
    if (opened != ErrorType::Ok) {
        return opened;
    }
    // Rows are read at the image's own stride.
    Bitmap full = Owned(*fi, fi->ConvertFromRawBits(const_cast<BYTE*>(source->GetData()),
                                                    static_cast<int>(source->GetCols()),
                                                    static_cast<int>(source->GetRows()),
                                                    static_cast<int>(source->GetStride()), 24, 0xFF,
                                                    0xFF00, 0xFF0000, TRUE));
    if (!full) {
        return QV2_ERROR(ErrorType::Failed, "Failed creating intermediate image.");
    }
    // The quantiser works on 24-bit colour, the reason for the detour through BGR, and returns a
    // new bitmap. Both are owned and unloaded on return.
    Bitmap indexed = Owned(*fi, fi->ColorQuantize(full.get(), FIQ_WUQUANT));
    if (!indexed) {
        return QV2_ERROR(ErrorType::Failed, "Failed creating 8-bit color indexed image.");
    }
    return SaveBitmap(*fi, FIF_BMP, indexed.get(), path, 0);
}

// The common path of the saves that need the file library. The cheap checks and the conversion
// come first, so an image that is refused neither loads the library nor creates a file.
Error ImageFiler::SaveUsingFreeImage(const char* path, ImageFileFormat format, Image* image,
                                     int flags)
{
    const Error checked = CheckArguments(path, image);
    if (checked != ErrorType::Ok) {
        return checked;
    }
    // format is a local copy, so the caller's value stays as it was; from here on it names a
    // concrete format.
    const Error resolved = ResolveFormat(path, &format);
    if (resolved != ErrorType::Ok) {
        return resolved;
    }
    // Raw files need neither a conversion nor the file library, so they leave here, and the flags
    // have no meaning for them.
    if (format == Format::FileFormatRAW) {
        return SaveRAW(path, image);
    }
    const Error readable = CheckPixelData(*image);
    if (readable != ErrorType::Ok) {
        return readable;
    }
    // The JPEG 2000 coder's resolution levels need 32 pixels a side; a
    // smaller image is refused before any file is touched.
    constexpr uint32_t kJpeg2000MinimumSide = 32;
    if (format == Format::FileFormatJPEG2000 &&
        (image->GetCols() < kJpeg2000MinimumSide || image->GetRows() < kJpeg2000MinimumSide)) {
        return QV2_ERROR(ErrorType::InvalidParameter,
                         "A JPEG 2000 file needs at least %u pixels a side; the image is %u x %u.",
                         kJpeg2000MinimumSide, image->GetCols(), image->GetRows());
    }
    Image prepared;
    const Error preparation = Prepare(image, &prepared, image->GetPixelFormat(), format);
    if (preparation != ErrorType::Ok) {
        return preparation;
    }
    // Looks at the prepared image, not the caller's: a Raw12 image saved as PGM is Raw16 by now
    // and goes on as usual.
    const PixelFormat preparedFormat = prepared.GetPixelFormat();
    if (preparedFormat == PixelFormat::Raw12 || preparedFormat == PixelFormat::Mono12) {
        return SaveTwelveBitAsEight(*this, path, format, prepared);
    }
    // A conversion's result is checked like the caller's image.
    const Error preparedReadable = CheckPixelData(prepared);
    if (preparedReadable != ErrorType::Ok) {
        return preparedReadable;
    }
    const ImageFileFunctions* fi = nullptr;
    const Error opened = OpenFileLibrary(*library_, &fi);
    if (opened != ErrorType::Ok) {
        return opened;
    }
    Bitmap bitmap = Owned(*fi, nullptr);
    const Error built = BuildBitmap(*fi, prepared, format, &bitmap);
    if (built != ErrorType::Ok) {
        return built;
    }
    // Stops a YUV source with an unknown format, the case PreparationFor lets through. It has to
    // precede FreeImageFormat, whose result for an unknown format looks like a valid one.
    if (!InFileLibraryRange(format)) {
        return NotSupportedFileFormat();
    }
    return SaveBitmap(*fi, static_cast<FREE_IMAGE_FORMAT>(FreeImageFormat(format)), bitmap.get(),
                      path, flags);
}

// Writes the rows one after another with no header, so a reader has to know the size and pixel
// format from elsewhere.
Error ImageFiler::SaveRAW(const char* path, Image* image)
{
    const Error checked = CheckArguments(path, image);
    if (checked != ErrorType::Ok) {
        return checked;
    }
    const Error readable = CheckPixelData(*image);
    if (readable != ErrorType::Ok) {
        return readable;
    }
    ReplacingFile file(path);
    if (!file.Open()) {
        return QV2_ERROR(ErrorType::LowLevelFailure, "Failure on file open.");
    }
    // The bytes that carry pixels, without the padding at the end of a row: a Mono8 image 10 wide
    // with a stride of 16 gives 10 bytes per row.
    const uint64_t rowLength =
        RowBytes(image->GetCols(), Image::DetermineBitsPerPixel(image->GetPixelFormat()));
    const uint8_t* data = image->GetData();
    const uint64_t stride = image->GetStride();
    // r widens to the 64-bit stride in the product, so large offsets do not wrap. With a row
    // length of 0 nothing is written and the file is empty.
    for (uint32_t r = 0; r < image->GetRows() && rowLength > 0; ++r) {
        if (std::fwrite(data + r * stride, 1, rowLength, file.File()) != rowLength) {
            // Commit is not reached, so the unfinished temporary is removed and an existing target
            // file is kept.
            return QV2_ERROR(ErrorType::LowLevelFailure, "Failure on file write.");
        }
    }
    if (!file.Commit()) {
        return QV2_ERROR(ErrorType::LowLevelFailure, "Failure on file close.");
    }
    return InternalError(ErrorType::Ok);
}

Error ImageFiler::SaveDNG(const char*, Image*)
{
    return NotImplementedYet();
}

Error ImageFiler::Load(ImageFileFormat format, const char* path, Image* image)
{
    const Error checked = CheckArguments(path, image);
    if (checked != ErrorType::Ok) {
        return checked;
    }
    // Settles the format before the choice below, so a path with an unknown extension fails here
    // and not as an unsupported format.
    const Error resolved = ResolveFormat(path, &format);
    if (resolved != ErrorType::Ok) {
        return resolved;
    }
    switch (format) {
    case Format::FileFormatPGM:
        return LoadPGM(path, image);
    case Format::FileFormatPPM:
        return LoadPPM(path, image);
    case Format::FileFormatBMP:
        return LoadBMP(path, image);
    case Format::FileFormatJPEG:
        return LoadJPEG(path, image);
    case Format::FileFormatJPEG2000:
        return LoadJPEG2000(path, image);
    case Format::FileFormatTIFF:
        return LoadTIFF(path, image);
    case Format::FileFormatPNG:
        return LoadPNG(path, image);
    case Format::FileFormatRAW:
        return LoadRAW(path, image);
    default:
        return NotSupportedFileFormat();
    }
}

Error ImageFiler::LoadPGM(const char*, Image*)
{
    return NotImplementedYet();
}
Error ImageFiler::LoadPPM(const char*, Image*)
{
    return NotImplementedYet();
}
Error ImageFiler::LoadBMP(const char*, Image*)
{
    return NotImplementedYet();
}
Error ImageFiler::LoadJPEG(const char*, Image*)
{
    return NotImplementedYet();
}
Error ImageFiler::LoadJPEG2000(const char*, Image*)
{
    return NotImplementedYet();
}
Error ImageFiler::LoadTIFF(const char*, Image*)
{
    return NotImplementedYet();
}
Error ImageFiler::LoadPNG(const char*, Image*)
{
    return NotImplementedYet();
}
Error ImageFiler::LoadRAW(const char*, Image*)
{
    return NotImplementedYet();
}
Error ImageFiler::LoadDNG(const char*, Image*)
{
    return NotImplementedYet();
}

// Goes by the end of the path alone and does not open the file. On failure format is left
// unchanged.
Error ImageFiler::DetermineFileFormat(const char* path, ImageFileFormat* format)
{
    if (path == nullptr || format == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "One of the parameters given was NULL.");
    }
    const std::string text(path);
    // The shortest extensions have four characters with their dot. A path that is only ".pgm" is
    // long enough and matches.
    if (text.size() < 4) {
        return QV2_ERROR(ErrorType::InvalidParameter,
                         "The path given was too short to hold a file extension.");
    }
    // A copy of the global locale. It must stay alive while facet, a reference into it, is in use.
    const std::locale locale;
    const auto& facet = std::use_facet<std::ctype<char>>(locale);
    struct Extension {
        const char* text;
        Format format;
    };
    // In this order; EndsWith skips the five-character ones on shorter paths.
    static const Extension kExtensions[] = {
        {".pgm", Format::FileFormatPGM},      {".ppm", Format::FileFormatPPM},
        {".bmp", Format::FileFormatBMP},      {".jpg", Format::FileFormatJPEG},
        {".jpeg", Format::FileFormatJPEG},    {".tif", Format::FileFormatTIFF},
        {".tiff", Format::FileFormatTIFF},    {".png", Format::FileFormatPNG},
        {".jp2", Format::FileFormatJPEG2000}, {".raw", Format::FileFormatRAW},
    };
    for (const Extension& extension : kExtensions) {
        // The match is at the very end, so "a.tiff" does not match ".tif" and the order of the
        // table cannot change the result.
        if (EndsWith(text, extension.text, facet)) {
            *format = extension.format;
            return InternalError(ErrorType::Ok);
        }
    }
    return QV2_ERROR(ErrorType::InvalidParameter,
                     "The given path has an unrecognizable file extension.");
}

// Translates to the library's own numbering. The 0 for other formats is no error mark, since
// FIF_BMP is 0 as well, so the caller must check the format first.
int ImageFiler::FreeImageFormat(ImageFileFormat format)
{
    switch (format) {
    case Format::FileFormatPGM:
        return FIF_PGM;
    case Format::FileFormatPPM:
        return FIF_PPM;
    case Format::FileFormatBMP:
        return FIF_BMP;
    case Format::FileFormatJPEG:
        return FIF_JPEG;
    case Format::FileFormatJPEG2000:
        return FIF_JP2;
    case Format::FileFormatTIFF:
        return FIF_TIFF;
    case Format::FileFormatPNG:
        return FIF_PNG;
    default:
        return 0;
    }
}

// Tells whether a pixel format goes with a file format without a conversion in PreparationFor.
// False does not mean that a save fails: Mono8 with PPM gives false here, while Save converts it
// to RGB8.
bool ImageFiler::CheckFormatMatch(PixelFormat pixelFormat, ImageFileFormat format)
{
    const bool pgm = format == Format::FileFormatPGM;
    const bool ppm = format == Format::FileFormatPPM;
    const bool bmp = format == Format::FileFormatBMP;
    const bool jpeg = format == Format::FileFormatJPEG;
    const bool tiffOrPng = format == Format::FileFormatTIFF || format == Format::FileFormatPNG;
    const bool raw = format == Format::FileFormatRAW;
    switch (pixelFormat) {
    case PixelFormat::Raw12:
    case PixelFormat::Mono12:
        // True although these formats have no bitmap: apart from raw, the save reduces them to 8
        // bits later, in SaveTwelveBitAsEight.
        return bmp || jpeg || tiffOrPng || raw;
    case PixelFormat::Raw16:
    case PixelFormat::SignedMono16:
    case PixelFormat::Mono16:
        return pgm || tiffOrPng || raw;
    case PixelFormat::Raw8:
    case PixelFormat::Mono8:
        return pgm || bmp || jpeg || tiffOrPng || raw;
    case PixelFormat::RGB16:
    case PixelFormat::BGR16:
        // Raw is left out for 16-bit colour, in line with PreparationFor, which refuses that pair.
        return tiffOrPng;
    case PixelFormat::RGB8:
    case PixelFormat::BGR:
    case PixelFormat::RGBU:
    case PixelFormat::BGRU:
        return ppm || bmp || jpeg || tiffOrPng || raw;
    default:
        return false;
    }
}

bool ImageFiler::PrepareSourceImage(Image* source, Image* prepared, PixelFormat sourceFormat,
                                    ImageFileFormat format)
{
    if (source == nullptr || prepared == nullptr) {
        return false;
    }
    // The reason for a failure is lost here; only success or failure is passed on.
    return Prepare(source, prepared, sourceFormat, format) == ErrorType::Ok;
}

}  // namespace Quilvex2
