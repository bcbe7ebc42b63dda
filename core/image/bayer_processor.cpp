#include "core/image/bayer_processor.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <limits>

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
    std::unique_lock<std::mutex> lock(mutex_);
    if (open_.load(std::memory_order_relaxed)) {
        return false;
    }
    const uint64_t cycle = cycle_.load(std::memory_order_relaxed);
    if (++waiting_ == parties_) {
        waiting_ = 0;
        cycle_.store(cycle + 1, std::memory_order_release);
        lock.unlock();
        released_.notify_all();
        return true;
    }
    lock.unlock();
    const auto released = [&] {
        return cycle_.load(std::memory_order_acquire) != cycle ||
               open_.load(std::memory_order_acquire);
    };
    // Spinning gives way to any other thread that is ready to run, so on a
    // busy machine it does not hold up the workers it waits for.
    const auto spinUntil = std::chrono::steady_clock::now() + kSpin;
    while (!released() && std::chrono::steady_clock::now() < spinUntil) {
        std::this_thread::yield();
    }
    lock.lock();
    released_.wait(lock, released);
    return cycle_.load(std::memory_order_relaxed) != cycle;
}

void BayerProcessor::Barrier::Open()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_.store(true, std::memory_order_release);
    }
    released_.notify_all();
}

// ---------------------------------------------------------------------------
// Pool

BayerProcessor::BayerProcessor(Demosaic demosaic) : demosaic_(demosaic)
{
    try {
        for (int i = 0; i < 2; ++i) {
            workers_.emplace_back(&BayerProcessor::WorkerThread, this);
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
    std::lock_guard<std::mutex> busy(processMutex_);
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
    int output = ToBayerToColorFormat(job.outputFormat);
    if (output == kBayerOutputBGRU8) {
        output = kBayerOutputBGRA8;
    } else if (output == kBayerOutputRGBU8) {
        output = kBayerOutputRGBA8;
    }
    return demosaic_(ToBayerToColorFormat(job.inputFormat), job.source, static_cast<int>(job.rows),
                     static_cast<int>(job.cols), output, job.destination,
                     ToBayerToColorAlgorithm(job.algorithm), ToBayerToColorTile(job.tileFormat));
}

BayerJob BayerProcessor::PopJob()
{
    std::lock_guard<std::mutex> lock(jobMutex_);
    const BayerJob job = jobs_.front();
    jobs_.pop_front();
    return job;
}

void BayerProcessor::WorkerThread()
{
    // Every release through the start barrier but the final opening follows
    // the queuing of exactly two jobs, so each worker finds one.
    while (startBarrier_.Wait()) {
        const bool succeeded = Run(PopJob()) == kBayerSuccess;
        {
            std::lock_guard<std::mutex> lock(resultMutex_);
            results_.push_back(succeeded);
        }
        doneBarrier_.Wait();
    }
}

Error BayerProcessor::Process(PixelFormat inputFormat, const unsigned char* source, uint32_t rows,
                              uint32_t cols, PixelFormat outputFormat, unsigned char* destination,
                              ColorProcessingAlgorithm algorithm, BayerTileFormat tileFormat)
{
    std::lock_guard<std::mutex> lock(processMutex_);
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
        {
            std::lock_guard<std::mutex> jobs(jobMutex_);
            for (size_t k = 0; k < 2; ++k) {
                jobs_.push_back({inputFormat, source + k * inBand, rows / 2, cols, outputFormat,
                                 destination + k * outBand,
                                 ColorProcessingAlgorithm::TileReplication, tileFormat});
            }
        }
        startBarrier_.Wait();
        doneBarrier_.Wait();
        bool succeeded;
        {
            std::lock_guard<std::mutex> results(resultMutex_);
            succeeded = results_.size() == 2 &&
                        std::all_of(results_.begin(), results_.end(), [](bool ok) { return ok; });
            results_.clear();  // one call's failure never carries into the next
        }
        if (!succeeded) {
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
