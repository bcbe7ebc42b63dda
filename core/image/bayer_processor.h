// The Bayer worker pool of the image converter: runs the demosaic library on
// one image at a time, the default tile replication cut into a top and a
// bottom half that two worker threads demosaic at the same time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "core/image/bayer/bayer_to_color.h"
#include "quilvex2/error.h"
#include "quilvex2/image.h"

namespace Quilvex2 {

/// One band of work: packed rows of source samples and destination pixels.
struct BayerJob {
    PixelFormat inputFormat;
    const unsigned char* source;  // first source byte of the band
    uint32_t rows;
    uint32_t cols;
    PixelFormat outputFormat;
    unsigned char* destination;  // first destination byte of the band
    ColorProcessingAlgorithm algorithm;
    BayerTileFormat tileFormat;  // of the whole image
};

/// The demosaic library's codes for the image model's values; every value
/// without a code of its own gives 0.
int ToBayerToColorFormat(PixelFormat format);
int ToBayerToColorAlgorithm(ColorProcessingAlgorithm algorithm);
int ToBayerToColorTile(BayerTileFormat tile);

class BayerProcessor {
public:
    /// The library entry the workers and callers run; tests may put a
    /// function of the same contract in its place.
    using Demosaic = int (*)(int inputDepth, const void* source, int rows, int cols, int outputType,
                             void* destination, int algorithm, int tile);

    /// Starts the two worker threads.
    explicit BayerProcessor(Demosaic demosaic = &BayerToColor);
    /// Waits for a Process call in progress, then stops and joins both workers.
    ~BayerProcessor();
    BayerProcessor(const BayerProcessor&) = delete;
    BayerProcessor& operator=(const BayerProcessor&) = delete;

    /// Demosaics rows x cols packed samples into packed destination pixels.
    /// One call at a time in the process: a second caller waits for the first.
    Error Process(PixelFormat inputFormat, const unsigned char* source, uint32_t rows,
                  uint32_t cols, PixelFormat outputFormat, unsigned char* destination,
                  ColorProcessingAlgorithm algorithm, BayerTileFormat tileFormat);

private:
    // A reusable meeting point of a fixed number of threads that can also be
    // opened for good, which lets every waiter (and every later one) through.
    // A waiter spins for a short while before it sleeps: frames that follow
    // each other closely then find the workers awake, and a half image's
    // work is short enough that waking a sleeping thread would cost a good
    // part of it.
    class Barrier {
    public:
        explicit Barrier(unsigned int parties) : parties_(parties) {}
        /// False once the barrier is opened for good.
        bool Wait();
        void Open();

    private:
        std::mutex mutex_;  // guards waiting_; cycle_ and open_ change only under it
        std::condition_variable released_;
        const unsigned int parties_;
        unsigned int waiting_ = 0;
        std::atomic<uint64_t> cycle_{0};
        std::atomic<bool> open_{false};
    };

    void WorkerThread();
    BayerJob PopJob();
    int Run(const BayerJob& job) const;

    const Demosaic demosaic_;
    std::mutex processMutex_;  // held for the whole of each Process and by the destructor
    std::mutex resultMutex_;   // guards results_
    std::mutex jobMutex_;      // guards jobs_
    std::deque<BayerJob> jobs_;
    std::vector<bool> results_;  // one flag per finished job: true when it succeeded
    // The two workers and the one caller meet at both barriers once per split
    // image: the start barrier hands the queued jobs over, the done barrier
    // hands the flags back. Opening the start barrier stops the workers.
    Barrier startBarrier_{3};
    Barrier doneBarrier_{3};
    std::vector<std::thread> workers_;  // last: they start once every member above exists
};

}  // namespace Quilvex2
