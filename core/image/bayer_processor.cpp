#include "core/image/bayer_processor.h"

#include <chrono>
#include <cstddef>
#include <limits>

#include "core/common/available_processors.h"
#include "core/error/internal_error.h"

namespace Quilvex2 {

namespace {
static constexpr char kErrorSource[] = "BayerProcessor";

constexpr char kDirectFailed[] = "The color processing encountered an error.";
constexpr char kSplitFailed[] = "There was an error performing Bayer processing on the image.";

// How long a barrier waiter spins before it sleeps: about a half of a
// megapixel frame's tile replication.
constexpr std::chrono::microseconds kSpin{500};

size_t BytesPerPixel(PixelFormat format)
{
    return Image::DetermineBitsPerPixel(format) / 8;
}

}  // namespace

int ToBayerToColorFormat(PixelFormat format)
{
    switch (format) {
    case PixelFormat::Raw16:
        return kBayerInput16;
    case PixelFormat::BGR:
        return kBayerOutputBGR8;
    case PixelFormat::BGRU:
        return kBayerOutputBGRU8;
    case PixelFormat::BGR16:
        return kBayerOutputBGR16;
    case PixelFormat::RGB8:
        return kBayerOutputRGB8;
    case PixelFormat::RGBU:
        return kBayerOutputRGBU8;
    case PixelFormat::RGB16:
        return kBayerOutputRGB16;
    default:
        return 0;  // 8-bit input; an output code the library refuses
    }
}

int ToBayerToColorAlgorithm(ColorProcessingAlgorithm algorithm)
{
    switch (algorithm) {
    case ColorProcessingAlgorithm::EdgeDirectedReplication:
        return kBayerEdgeDirectedReplication;
    case ColorProcessingAlgorithm::GradientCorrectedLinear:
        return kBayerGradientCorrectedLinear;
    case ColorProcessingAlgorithm::WeightedVariableGradients:
        return kBayerWeightedVariableGradients;
    case ColorProcessingAlgorithm::DirectionalColorDifference:
        return kBayerDirectionalColorDifference;
    case ColorProcessingAlgorithm::InverseGradientWeighted:
        return kBayerInverseGradientWeighted;
    default:
        return kBayerTileReplication;
    }
}

int ToBayerToColorTile(BayerTileFormat tile)
{
    switch (tile) {
    case BayerTileFormat::GRBG:
        return kBayerTileGRBG;
    case BayerTileFormat::GBRG:
        return kBayerTileGBRG;
    case BayerTileFormat::BGGR:
        return kBayerTileBGGR;
    default:
        return kBayerTileRGGB;
    }
}

// ---------------------------------------------------------------------------
// Barrier

bool BayerProcessor::Barrier::Wait()
{
    if (open_.load(std::memory_order_seq_cst)) {
        return false;
    }
    // Every party has left the previous cycle before it arrives here, so the
    // cycle read now is the one this arrival belongs to.
    const uint64_t cycle = cycle_.load(std::memory_order_seq_cst);
    if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == parties_) {
        // The count starts again before the release makes it visible: a
        // party of the next cycle arrives only after it has seen the new cycle.
        arrived_.store(0, std::memory_order_relaxed);
        cycle_.store(cycle + 1, std::memory_order_seq_cst);
        WakeSleepers();
        return true;
    }
    const auto released = [&] {
        return cycle_.load(std::memory_order_seq_cst) != cycle ||
               open_.load(std::memory_order_seq_cst);
    };
    const auto start = std::chrono::steady_clock::now();
    for (unsigned int i = 1; !released(); ++i) {
        if (i % 64 == 0 && std::chrono::steady_clock::now() - start >= kSpin) {
            break;
        }
        if (yieldWhileSpinning_) {
            std::this_thread::yield();
        } else {
            __builtin_ia32_pause();
        }
    }
    UniqueLock lock(mutex_);
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    released_.wait(lock, released);
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
    return cycle_.load(std::memory_order_relaxed) != cycle;
}

void BayerProcessor::Barrier::WakeSleepers()
{
    // A sleeper counts itself under the lock before it tests the release and
    // sleeps. Either it tests after the release was stored and does not sleep,
    // or this load sees its count, and taking the lock here then means it is
    // asleep by the time of the notification.
    if (sleepers_.load(std::memory_order_seq_cst) > 0) {
        {
            LockGuard lock(mutex_);
        }
        released_.notify_all();
    }
}

void BayerProcessor::Barrier::Open()
{
    open_.store(true, std::memory_order_seq_cst);
    WakeSleepers();
}

// ---------------------------------------------------------------------------
// Pool

// With fewer processors than the three parties of a barrier, a spinning
// waiter would hold up a thread it waits for.
BayerProcessor::BayerProcessor(Demosaic demosaic)
    : demosaic_(demosaic), yieldWhileSpinning_(AvailableProcessors() < 3)
{
    try {
        for (size_t k = 0; k < 2; ++k) {
            workers_.emplace_back(&BayerProcessor::WorkerThread, this, k);
        }
    } catch (...) {
        // A worker that did start must end before the members go.
        startBarrier_.Open();
        for (std::thread& worker : workers_) {
            worker.join();
        }
        throw;
    }
}

BayerProcessor::~BayerProcessor()
{
    // A call in progress keeps both workers busy until it returns; the stop
    // comes after it. The workers only ever wait at a barrier or demosaic one
    // band, so joining them without a deadline cannot hang, and no worker can
    // reach this object once the members are destroyed.
    LockGuard busy(processMutex_);
    startBarrier_.Open();
    for (std::thread& worker : workers_) {
        if (worker.joinable()) {
            worker.join();
        }
    }
}

int BayerProcessor::Run(const BayerJob& job) const
{
    // Four-channel outputs leave with alpha 255: the library writes it in the
    // same stores as the colour bytes, on the thread that demosaics the rows,
    // so no other thread writes those pixels meanwhile and no second pass
    // over the frame is needed.
    return demosaic_(ToBayerToColorFormat(job.inputFormat), job.source, static_cast<int>(job.rows),
                     static_cast<int>(job.cols), ToBayerToColorFormat(job.outputFormat),
                     job.destination, ToBayerToColorAlgorithm(job.algorithm),
                     ToBayerToColorTile(job.tileFormat), bayer::FourthChannel::Opaque);
}

void BayerProcessor::WorkerThread(size_t worker)
{
    // Every release through the start barrier but the final opening follows
    // the writing of both jobs.
    while (startBarrier_.Wait()) {
        succeeded_[worker] = Run(jobs_[worker]) == kBayerSuccess;
        doneBarrier_.Wait();
    }
}

Error BayerProcessor::Process(PixelFormat inputFormat, const unsigned char* source, uint32_t rows,
                              uint32_t cols, PixelFormat outputFormat, unsigned char* destination,
                              ColorProcessingAlgorithm algorithm, BayerTileFormat tileFormat)
{
    LockGuard lock(processMutex_);
    // The library counts in signed 32 bits.
    constexpr uint32_t kLargest = std::numeric_limits<int>::max();
    const bool countable = rows <= kLargest && cols <= kLargest;
    if (countable && rows % 4 == 0 && algorithm == ColorProcessingAlgorithm::TileReplication) {
        // Each half has an even number of rows, so the bottom half starts on
        // the same Bayer phase as the top, and tile replication computes every
        // 2 x 2 tile from its own samples: the halves give the pixels of one
        // call on the whole image.
        const size_t halfPixels = size_t{rows / 2} * cols;
        const size_t inBand = halfPixels * BytesPerPixel(inputFormat);
        const size_t outBand = halfPixels * BytesPerPixel(outputFormat);
        for (size_t k = 0; k < 2; ++k) {
            jobs_[k] = {inputFormat,
                        source + k * inBand,
                        rows / 2,
                        cols,
                        outputFormat,
                        destination + k * outBand,
                        ColorProcessingAlgorithm::TileReplication,
                        tileFormat};
        }
        startBarrier_.Wait();
        doneBarrier_.Wait();
        // Both flags are written anew by every split call, so one call's
        // failure never carries into the next.
        if (!succeeded_[0] || !succeeded_[1]) {
            return QV2_ERROR(ErrorType::ImageLibraryFailure, kSplitFailed);
        }
        return InternalError(ErrorType::Ok);
    }
    const BayerJob whole{inputFormat,  source,      rows,      cols,
                         outputFormat, destination, algorithm, tileFormat};
    if (!countable || Run(whole) != kBayerSuccess) {
        return QV2_ERROR(ErrorType::Failed, kDirectFailed);
    }
    return InternalError(ErrorType::Ok);
}

}  // namespace Quilvex2
