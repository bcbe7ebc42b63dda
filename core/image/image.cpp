/*
 * Holds pixel buffers with the description needed to read them, and hands conversion, statistics
 * and saving on to shared helpers. Copying or assigning an image shares its reference-counted
 * buffer, while DeepCopy moves the bytes into the destination's own buffer. Each sharer carries
 * its own copies of the buffer's callbacks, and ReleaseBuffer runs them only for the last one to
 * let go. The canReallocate flag decides whether SetDimensions and DeepCopy may replace a buffer
 * that is too small. Each constructor ends by taking a reference on the converter, which Convert
 * relies on and the destructor gives back. The default algorithm and output format are
 * process-wide atomics.
 */
#include "quilvex2/image.h"

#include <atomic>
#include <cstring>
#include <limits>
#include <new>

#include "core/common/mutex.h"
#include "core/error/internal_error.h"
#include "core/image/image_converter.h"
#include "core/image/image_filer.h"
#include "core/image/image_impl.h"
#include "core/image/image_stats_calculator.h"

namespace Quilvex2 {

namespace {

static constexpr char kErrorSource[] = "Image";

// Caller and camera buffers belong to their owner; the image frees only the
// buffers it allocated itself.
void userBufferDeleter(unsigned char*)
{}
// The buffer comes from new[], so it needs delete[]; the default deleter of shared_ptr<unsigned
// char> would call plain delete, which is undefined for an array.
void ourBufferDeleter(unsigned char* buffer)
{
    delete[] buffer;
}

std::atomic<ColorProcessingAlgorithm> s_defaultColorProcessing{
    ColorProcessingAlgorithm::TileReplication};
std::atomic<PixelFormat> s_defaultOutputFormat{PixelFormat::BGR};

// The calculator every image shares, created by the first image.
Mutex s_statsMutex;  // guards s_statsCalculator
// Images hold shared pointers of their own to the calculator, so one that is destroyed after this
// static at process exit still has a live calculator.
std::shared_ptr<ImageStatsCalculator> s_statsCalculator QV2_GUARDED_BY(s_statsMutex);

// Serialises every ReleaseBuffer in the process, callbacks included, so that
// of several images sharing a buffer exactly one sees itself as the last.
// It guards no variable of its own: the buffers' share counts are what it
// keeps consistent. The callbacks run under it, so the locks they take (the
// stream engine's) come after it.
Mutex s_releaseMutex;

// The converter instance obtained by the latest image construction.
std::atomic<ImageConverter*> s_converter{nullptr};

// Creates the calculator on first use. The returned copy is made while the lock is still held, so
// two threads building their first images at once get the same object.
std::shared_ptr<ImageStatsCalculator> SharedStatsCalculator()
{
    LockGuard lock(s_statsMutex);
    if (!s_statsCalculator) {
        s_statsCalculator = std::make_shared<ImageStatsCalculator>();
    }
    return s_statsCalculator;
}

// Returns null for a size of 0, for one above 4294967295, which dataSize could not hold, and when
// memory runs out; callers test the pointer instead of catching an exception. The bytes are not
// initialised.
std::shared_ptr<unsigned char> AllocateBuffer(uint64_t size)
{
    if (size == 0 || size > std::numeric_limits<uint32_t>::max()) {
        return nullptr;
    }
    unsigned char* buffer = new (std::nothrow) unsigned char[size];
    if (buffer == nullptr) {
        return nullptr;
    }
    return std::shared_ptr<unsigned char>(buffer, ourBufferDeleter);
}

}  // namespace

// Binds the arguments now so that ReleaseBuffer can later call every callback without arguments.
// The two weak pointers do not keep their objects alive, but the shared one does until this entry,
// and each copy of it made by ShareBuffer, has been run or cleared.
Error Image::ImageImpl::AddBufferAvailCallback(BufferAvailCallback callback, unsigned int index,
                                               boost::weak_ptr<void> first,
                                               boost::weak_ptr<void> second,
                                               boost::shared_ptr<void> third)
{
    bufferAvailCallbacks.emplace_back([callback, index, first, second, third]() {
        return callback(index, first, second, third);
    });
    return InternalError(ErrorType::Ok);
}

// Tells whether the buffer really covers what the description claims. The two can disagree,
// because the constructors that wrap a caller's buffer and SetData store the sizes they are given
// without comparing them.
bool HasReadableData(const Image& image)
{
    const Image::ImageImpl* impl = ImageAccess::Impl(image);
    if (impl == nullptr || !impl->data) {
        return false;
    }
    return impl->dataSize >=
           RequiredDataSize(impl->rows, impl->cols, impl->stride, impl->bitsPerPixel);
}

// Tells whether writing the destination could change the source's bytes. An image always shares
// with itself, even without a buffer; two different images share nothing if either has none.
bool SharesSourceBuffer(const Image* source, const Image* destination)
{
    if (source == destination) {
        return true;
    }
    const unsigned char* from = source->GetData();
    const unsigned char* to = destination->GetData();
    if (from == nullptr || to == nullptr) {
        return false;
    }
    // The ranges are compared as integers because ordering pointers into unrelated arrays has no
    // specified result. Ends are exclusive: a source at 1000 with 100 bytes overlaps a destination
    // at 1099 but not one at 1100. Equal starts count as shared even when a size is 0.
    const uintptr_t fromStart = reinterpret_cast<uintptr_t>(from);
    const uintptr_t toStart = reinterpret_cast<uintptr_t>(to);
    const uintptr_t fromEnd = fromStart + source->GetDataSize();
    const uintptr_t toEnd = toStart + destination->GetDataSize();
    return from == to || (fromStart < toEnd && toStart < fromEnd);
}

// ---------------------------------------------------------------------------
// Construction

namespace {

// The steps every constructor shares before its own settings.
std::unique_ptr<Image::ImageImpl> NewRecord()
{
    auto impl = std::make_unique<Image::ImageImpl>();
    impl->statsCalculator = SharedStatsCalculator();
    return impl;
}

// The step every constructor shares after its own settings: one reference on
// the process-wide converter for the image's whole life.
void TakeConverter()
{
    // Must be matched by exactly one ReleaseInstance, which the destructor makes. Assignment
    // therefore takes no reference: the image assigned to has held its own since construction.
    ImageConverter* converter = Singleton<ImageConverter>::GetInstance();
    s_converter.store(converter);
    converter->Initialize();  // a failure shows up in the conversion itself
}

// The description a copy or an assignment takes from its source.
void CopyDescription(Image::ImageImpl& to, const Image::ImageImpl& from)
{
    to.rows = from.rows;
    to.cols = from.cols;
    to.bitsPerPixel = from.bitsPerPixel;
    to.stride = from.stride;
    to.pixelFormat = from.pixelFormat;
    to.bayerTileFormat = from.bayerTileFormat;
    to.colorProcessing = from.colorProcessing;
}

// Makes `to` one more sharer of `from`'s buffer, with copies of its callbacks.
void ShareBuffer(Image::ImageImpl& to, const Image::ImageImpl& from)
{
    // Copying the pointer raises the share count that ReleaseBuffer reads. The callbacks have to
    // come along, since any of the sharers may turn out to be the last and must then be able to
    // give the buffer back.
    to.data = from.data;
    to.dataSize = from.dataSize;
    to.receivedDataSize = from.receivedDataSize;
    to.canReallocate = from.canReallocate;
    to.bufferAvailCallbacks = from.bufferAvailCallbacks;
    to.timeStamp = from.timeStamp;
    to.metadata = from.metadata;
}

}  // namespace

Image::Image() : impl_(NewRecord())
{
    TakeConverter();
}

// Counts the whole buffer as received by passing dataSize twice. The work is delegated, so the
// converter reference is still taken only once.
Image::Image(unsigned int rows, unsigned int cols, unsigned int stride, unsigned char* data,
             unsigned int dataSize, PixelFormat format, BayerTileFormat tile)
    : Image(rows, cols, stride, data, dataSize, dataSize, format, tile)
{}

Image::Image(unsigned int rows, unsigned int cols, unsigned int stride, unsigned char* data,
             unsigned int dataSize, unsigned int receivedDataSize, PixelFormat format,
             BayerTileFormat tile)
    : impl_(NewRecord())
{
    impl_->rows = rows;
    impl_->cols = cols;
    impl_->stride = stride;
    impl_->pixelFormat = format;
    impl_->bayerTileFormat = tile;
    impl_->bitsPerPixel = DetermineBitsPerPixel(format);
    impl_->data = std::shared_ptr<unsigned char>(data, userBufferDeleter);
    impl_->dataSize = dataSize;
    impl_->receivedDataSize = receivedDataSize;
    // The image must not swap a caller's buffer for one of its own: SetDimensions and DeepCopy
    // answer BufferTooSmall when more room is needed. ReleaseBuffer lifts this once the buffer is
    // gone.
    impl_->canReallocate = false;
    TakeConverter();
}

Image::Image(unsigned int rows, unsigned int cols, PixelFormat format, BayerTileFormat tile)
    : impl_(NewRecord())
{
    impl_->rows = rows;
    impl_->cols = cols;
    impl_->pixelFormat = format;
    impl_->bayerTileFormat = tile;
    impl_->bitsPerPixel = DetermineBitsPerPixel(format);
    // A 640 x 480 BGR image has 640 * 24 / 8 = 1920 bytes a row and 1920 * 480 = 921600 in all.
    // The size is used only when the stride fits 32 bits, and the product of two 32-bit values
    // cannot overflow 64 bits.
    const uint64_t stride = RowBytes(cols, impl_->bitsPerPixel);
    const uint64_t size = stride * rows;
    // A description whose buffer would not fit the 32-bit sizes, or that
    // cannot be allocated, leaves the image without a buffer: every reader
    // refuses it.
    if (stride <= std::numeric_limits<uint32_t>::max()) {
        impl_->stride = static_cast<uint32_t>(stride);
        impl_->data = AllocateBuffer(size);
        if (impl_->data) {
            impl_->dataSize = static_cast<uint32_t>(size);
        }
    }
    TakeConverter();
}

Image::Image(unsigned char* data, unsigned int dataSize) : impl_(NewRecord())
{
    // Wraps the buffer without describing it: rows, columns, stride and format stay as NewRecord
    // left them until SetDimensions is called. SetData does not touch the received size, so that
    // is set separately.
    SetData(data, dataSize);
    impl_->receivedDataSize = dataSize;
    TakeConverter();
}

Image::Image(const Image& other) : impl_(NewRecord())
{
    const ImageImpl& source = *other.impl_;
    CopyDescription(*impl_, source);
    ShareBuffer(*impl_, source);
    TakeConverter();
}

Image::~Image()
{
    // The buffer goes first, so its callbacks run while this image still holds its converter
    // reference. A destructor has no way to report a callback's error, so the result is dropped.
    ReleaseBuffer();
    Singleton<ImageConverter>::ReleaseInstance();
}

Image& Image::operator=(const Image& other)
{
    if (this == &other) {
        return *this;
    }
    const ImageImpl& source = *other.impl_;
    CopyDescription(*impl_, source);
    // When both images already hold the same buffer, releasing it here could run its callbacks and
    // hand the buffer back just before it is shared again. Otherwise the old buffer must go before
    // ShareBuffer overwrites the callbacks that belong to it.
    if (impl_->data.get() != source.data.get()) {
        ReleaseBuffer();  // gives a camera buffer back if this was its last sharer
    }
    ShareBuffer(*impl_, source);
    return *this;
}

// ---------------------------------------------------------------------------
// Element access and getters

unsigned char* Image::operator[](unsigned int index)
{
    // The index counts bytes, not pixels, and runs over the whole buffer, row padding included.
    if (!impl_->data || index >= impl_->dataSize) {
        return nullptr;
    }
    return impl_->data.get() + index;
}

unsigned char* Image::operator()(unsigned int row, unsigned int col)
{
    if (!impl_->data || row >= impl_->rows || col >= impl_->cols) {
        return nullptr;
    }
    // With a stride of 1920 and 24 bits per pixel, row 2 and column 10 give 3840 + 30 = 3870. At
    // 12 bits the division rounds down to the byte in which the pixel begins: column 3 starts at
    // bit 36, so byte 4. The 64-bit operands keep large offsets from wrapping.
    return impl_->data.get() + uint64_t{row} * impl_->stride +
           uint64_t{col} * impl_->bitsPerPixel / 8;
}

unsigned char* Image::GetData()
{
    return impl_->data.get();
}

const unsigned char* Image::GetData() const
{
    return impl_->data.get();
}

unsigned int Image::GetBlockId()
{
    return impl_->blockId;
}

PixelFormat Image::GetPixelFormat() const
{
    return impl_->pixelFormat;
}

ColorProcessingAlgorithm Image::GetColorProcessing() const
{
    return impl_->colorProcessing;
}

unsigned int Image::GetCols() const
{
    return impl_->cols;
}

unsigned int Image::GetRows() const
{
    return impl_->rows;
}

unsigned int Image::GetStride() const
{
    return impl_->stride;
}

unsigned int Image::GetBitsPerPixel() const
{
    return impl_->bitsPerPixel;
}

BayerTileFormat Image::GetBayerTileFormat() const
{
    return impl_->bayerTileFormat;
}

unsigned int Image::GetDataSize() const
{
    return impl_->dataSize;
}

unsigned int Image::GetReceivedDataSize() const
{
    return impl_->receivedDataSize;
}

// Any of the pointers may be null, so a caller can ask for just the values it wants.
void Image::GetDimensions(unsigned int* rows, unsigned int* cols, unsigned int* stride,
                          PixelFormat* format, BayerTileFormat* tile) const
{
    if (rows != nullptr) {
        *rows = impl_->rows;
    }
    if (cols != nullptr) {
        *cols = impl_->cols;
    }
    if (stride != nullptr) {
        *stride = impl_->stride;
    }
    if (format != nullptr) {
        *format = impl_->pixelFormat;
    }
    if (tile != nullptr) {
        *tile = impl_->bayerTileFormat;
    }
}

ImageMetadata Image::GetMetadata() const
{
    return impl_->metadata;
}

TimeStamp Image::GetTimeStamp() const
{
    return impl_->timeStamp;
}

// ---------------------------------------------------------------------------
// Setters

Error Image::SetBlockId(unsigned int blockId)
{
    impl_->blockId = blockId;
    return InternalError(ErrorType::Ok);
}

Error Image::SetColorProcessing(ColorProcessingAlgorithm algorithm)
{
    // DefaultProcessing is accepted here, unlike in SetDefaultColorProcessing.
    impl_->colorProcessing = algorithm;
    return InternalError(ErrorType::Ok);
}

Error Image::SetData(const unsigned char* data, unsigned int dataSize)
{
    // The previous buffer is dropped without ReleaseBuffer: its callbacks stay
    // with the image and run at its next release as last sharer.
    impl_->data =
        std::shared_ptr<unsigned char>(const_cast<unsigned char*>(data), userBufferDeleter);
    // Only the buffer and its size change. The old description stays in force, so HasReadableData
    // measures the new buffer against it.
    impl_->dataSize = dataSize;
    impl_->canReallocate = false;
    return InternalError(ErrorType::Ok);
}

Error Image::SetDimensions(unsigned int rows, unsigned int cols, unsigned int stride,
                           PixelFormat format, BayerTileFormat tile)
{
    const uint32_t bitsPerPixel = DetermineBitsPerPixel(format);
    // For 640 BGR columns a row takes 1920 bytes, so a stride of 1919 is refused while 2048 is
    // accepted and leaves 128 bytes of padding.
    if (RowBytes(cols, bitsPerPixel) > stride) {
        return QV2_ERROR(ErrorType::InvalidParameter,
                         "The specified stride is less than the number of bytes required for a "
                         "row of data.");
    }
    // Multiplied in 64 bits: 65536 rows of 65536 bytes would wrap to 0 in 32 bits and pass as
    // fitting any buffer.
    const uint64_t needed = uint64_t{stride} * rows;
    if (needed > std::numeric_limits<uint32_t>::max()) {
        return QV2_ERROR(ErrorType::InvalidParameter,
                         "The requested dimensions need a buffer of more than 4294967295 bytes.");
    }
    if (needed > impl_->dataSize) {
        if (!impl_->canReallocate) {
            return QV2_ERROR(ErrorType::BufferTooSmall,
                             "The buffer associated with this image is too small for the "
                             "requested dimensions.");
        }
        // Releasing first lets the old buffer's callbacks run and avoids holding two buffers at
        // once. The price is that the old buffer is already gone if a callback or the allocation
        // below fails; the description then keeps its old values with a data size of 0.
        const Error released = ReleaseBuffer();
        if (released != ErrorType::Ok) {
            return QV2_ERROR_CAUSE(ErrorType::Failed, released,
                                   "Unable to release the old buffer which is too small for the "
                                   "requested dimensions.");
        }
        std::shared_ptr<unsigned char> buffer = AllocateBuffer(needed);
        if (!buffer) {
            return QV2_ERROR(ErrorType::MemoryAllocationFailed,
                             "Unable to allocate a buffer of %llu bytes for the image.",
                             static_cast<unsigned long long>(needed));
        }
        impl_->data = std::move(buffer);
        impl_->dataSize = static_cast<uint32_t>(needed);
    }
    // Reached only after every check has passed, so a refused call leaves the description as it
    // was. A buffer that is already large enough is kept, with its full dataSize.
    impl_->rows = rows;
    impl_->cols = cols;
    impl_->stride = stride;
    impl_->pixelFormat = format;
    impl_->bitsPerPixel = bitsPerPixel;
    impl_->bayerTileFormat = tile;
    return InternalError(ErrorType::Ok);
}

Error Image::DeepCopy(const Image* source)
{
    if (source == nullptr || source->impl_ == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter,
                         "The image object passed in was NULL or invalid.");
    }
    const ImageImpl& from = *source->impl_;
    // A source whose buffer is missing or shorter than its description would
    // be read past its end: it is invalid too.
    const uint64_t readable =
        RequiredDataSize(from.rows, from.cols, from.stride, from.bitsPerPixel);
    // A description that needs no bytes passes even without a buffer, so an empty image can be
    // copied.
    if (readable > 0 && !HasReadableData(*source)) {
        return QV2_ERROR(ErrorType::InvalidParameter,
                         "The image object passed in was NULL or invalid.");
    }
    const uint64_t length = uint64_t{from.stride} * from.rows;
    if (length > impl_->dataSize) {
        if (!impl_->canReallocate) {
            return QV2_ERROR(ErrorType::BufferTooSmall,
                             "The current buffer was too small to hold the desired image data.");
        }
        // The new buffer is obtained before the old one is dropped, so a failed allocation leaves
        // the destination unchanged. A length beyond 32 bits also ends here, as AllocateBuffer
        // refuses it.
        std::shared_ptr<unsigned char> buffer = AllocateBuffer(length);
        if (!buffer) {
            return QV2_ERROR(ErrorType::MemoryAllocationFailed,
                             "Unable to allocate a buffer of %llu bytes for the image.",
                             static_cast<unsigned long long>(length));
        }
        impl_->data = std::move(buffer);  // dropped directly, callbacks stay
        impl_->dataSize = static_cast<uint32_t>(length);
    }
    // Copy what the source holds of the full stride x rows: the last row's
    // padding may lie past the end of a tight caller buffer.
    const uint64_t copied = length <= from.dataSize ? length : readable;
    impl_->rows = from.rows;
    impl_->cols = from.cols;
    impl_->bitsPerPixel = from.bitsPerPixel;
    impl_->stride = from.stride;
    impl_->pixelFormat = from.pixelFormat;
    impl_->colorProcessing = from.colorProcessing;
    impl_->bayerTileFormat = from.bayerTileFormat;
    impl_->receivedDataSize = from.receivedDataSize;
    impl_->timeStamp = from.timeStamp;
    impl_->metadata = from.metadata;
    impl_->statsCalculator = from.statsCalculator;
    // Two images may wrap overlapping parts of one caller buffer, hence memmove rather than
    // memcpy. If both point at the same start, the bytes are already in place.
    if (copied > 0 && impl_->data.get() != from.data.get()) {
        std::memmove(impl_->data.get(), from.data.get(), copied);
    }
    return InternalError(ErrorType::Ok);
}

// Drops this image's share of its buffer. The callbacks run with s_releaseMutex held, so one that
// released or destroyed another Image would come back to the same mutex on the same thread.
Error Image::ReleaseBuffer()
{
    Error result = InternalError(ErrorType::Ok);
    LockGuard lock(s_releaseMutex);
    if (impl_ == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "The Image implementation is deleted.");
    }
    if (impl_->data) {
        // The count must be read before the reset, while this image is still included. Of two
        // sharers, the first reads 2 and only clears its callbacks; the second reads 1 and runs
        // its own copies.
        const long sharers = impl_->data.use_count();
        impl_->data.reset();
        impl_->dataSize = 0;
        // Holds for whichever kind of buffer was dropped: the image now has none, so a later
        // SetDimensions or DeepCopy may allocate one.
        impl_->canReallocate = true;
        if (sharers == 1) {
            // The last sharer gives the buffer back: newest callback first.
            while (!impl_->bufferAvailCallbacks.empty()) {
                // Moved out and removed before the call, so an entry is never run twice. What the
                // callback captured is let go at the end of each pass. The result returned is that
                // of the last one run, which is the oldest.
                std::function<Error()> callback = std::move(impl_->bufferAvailCallbacks.back());
                impl_->bufferAvailCallbacks.pop_back();
                result = callback();
            }
        } else {
            impl_->bufferAvailCallbacks.clear();
        }
    } else {
        // Without a buffer there is nothing to give back, so the callbacks are dropped without
        // being run. The size is reset too, since a null pointer may have been stored with a
        // nonzero size.
        impl_->dataSize = 0;
        impl_->canReallocate = true;
        impl_->bufferAvailCallbacks.clear();
    }
    return result;
}

// ---------------------------------------------------------------------------
// Forwarding

Error Image::Convert(PixelFormat format, Image* destination) const
{
    // The pointer is set by the time this can run, because this image's own constructor stored it.
    return s_converter.load()->Convert(this, format, destination);
}

Error Image::Convert(Image* destination) const
{
    return Convert(GetDefaultOutputFormat(), destination);
}

Error Image::CalculateStatistics(ImageStatistics* statistics)
{
    return impl_->statsCalculator->CalculateStatistics(this, statistics);
}

Error Image::Save(const char* path, ImageFileFormat format)
{
    // No argument is examined here, nor in the overloads below: path and option go to the filer as
    // given, and its result comes back unchanged.
    return ImageFiler::Instance().Save(path, format, this);
}

Error Image::Save(const char* path, PNGOption* option)
{
    return ImageFiler::Instance().Save(path, option, this);
}

Error Image::Save(const char* path, PPMOption* option)
{
    return ImageFiler::Instance().Save(path, option, this);
}

Error Image::Save(const char* path, PGMOption* option)
{
    return ImageFiler::Instance().Save(path, option, this);
}

Error Image::Save(const char* path, TIFFOption* option)
{
    return ImageFiler::Instance().Save(path, option, this);
}

Error Image::Save(const char* path, JPEGOption* option)
{
    return ImageFiler::Instance().Save(path, option, this);
}

Error Image::Save(const char* path, JPG2Option* option)
{
    return ImageFiler::Instance().Save(path, option, this);
}

Error Image::Save(const char* path, BMPOption* option)
{
    return ImageFiler::Instance().Save(path, option, this);
}

// ---------------------------------------------------------------------------
// Process-wide defaults

Error Image::SetDefaultColorProcessing(ColorProcessingAlgorithm algorithm)
{
    // The default cannot be DefaultProcessing, as it would then refer to itself and name no actual
    // algorithm.
    if (algorithm == ColorProcessingAlgorithm::DefaultProcessing) {
        return QV2_ERROR(ErrorType::InvalidParameter,
                         "Unable to set the default processing method to default. Please select "
                         "a specific method.");
    }
    // Relaxed order is enough: the value stands alone and no other data is published through it.
    s_defaultColorProcessing.store(algorithm, std::memory_order_relaxed);
    return InternalError(ErrorType::Ok);
}

ColorProcessingAlgorithm Image::GetDefaultColorProcessing()
{
    return s_defaultColorProcessing.load(std::memory_order_relaxed);
}

Error Image::SetDefaultOutputFormat(PixelFormat format)
{
    // NumPixelFormats is the count of the formats, not a format, and DetermineBitsPerPixel gives
    // it 0 bits.
    if (format == PixelFormat::NumPixelFormats) {
        return QV2_ERROR(ErrorType::InvalidParameter,
                         "Unable to set the default output format to the number of pixel formats. "
                         "Please select a specific format.");
    }
    s_defaultOutputFormat.store(format, std::memory_order_relaxed);
    return InternalError(ErrorType::Ok);
}

PixelFormat Image::GetDefaultOutputFormat()
{
    return s_defaultOutputFormat.load(std::memory_order_relaxed);
}

// Gives the bits, not bytes, that the size calculations use for one pixel. Results need not be
// whole bytes: 640 columns at 12 bits make 7680 bits, or 960 bytes.
unsigned int Image::DetermineBitsPerPixel(PixelFormat format)
{
    switch (format) {
    case PixelFormat::Mono8:
    case PixelFormat::Raw8:
        return 8;
    case PixelFormat::Mono12:
    case PixelFormat::Raw12:
    case PixelFormat::YUV411:
        return 12;
    case PixelFormat::YUV422:
    case PixelFormat::Mono16:
    case PixelFormat::SignedMono16:
    case PixelFormat::Raw16:
    case PixelFormat::JPEG:
        return 16;
    case PixelFormat::YUV444:
    case PixelFormat::RGB8:
    case PixelFormat::BGR:
        return 24;
    case PixelFormat::BGRU:
    case PixelFormat::RGBU:
        return 32;
    case PixelFormat::RGB16:
    case PixelFormat::SignedRGB16:
    case PixelFormat::BGR16:
        return 48;
    case PixelFormat::BGRU16:
        return 64;
    case PixelFormat::NumPixelFormats:
        return 0;
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer. With no
    // default label above, a compiler that checks enum switches can report a newly added format
    // that has no case.
    return 0;
}

}  // namespace Quilvex2
