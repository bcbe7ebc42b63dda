// The Bayer worker pool of the image converter: runs the demosaic library on
// one image at a time, the default tile replication cut into a top and a
// bottom half that two worker threads demosaic at the same time.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <thread>
#include <vector>

#include "core/common/mutex.h"
#include "core/common/private.h"
#include "core/image/bayer/bayer_to_color.h"
#include "core/image/bayer/fourth_channel.h"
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
                             void* destination, int algorithm, int tile,
                             bayer::FourthChannel fourth);

    /// Starts the two worker threads.
    explicit BayerProcessor(Demosaic demosaic = &bayer::BayerToColorWithFourthChannel);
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
    // Arrival is one atomic step, and a waiter spins for a short while before
    // it sleeps: frames that follow each other closely then find the workers
    // awake, and a half image's work is short enough that a system call or
    // the waking of a sleeping thread would cost a good part of it.
    // Everything a party writes before its arrival is visible to every party
    // after the release.
    class Barrier {
    public:
        /// `yieldWhileSpinning`: give way to other threads between checks,
        /// for machines with fewer processors than parties.
        Barrier(unsigned int parties, bool yieldWhileSpinning)
            : parties_(parties), yieldWhileSpinning_(yieldWhileSpinning)
        {}
        /// False once the barrier is opened for good.
        bool Wait();
        void Open();

    private:
        void WakeSleepers();

        // Taken by sleepers, and by a release that finds one: it guards no
        // data (the counters are atomics) but orders a sleeper's check
        // before the release's notification.
        Mutex mutex_;
        std::condition_variable released_;
        const unsigned int parties_;
        const bool yieldWhileSpinning_;
        std::atomic<unsigned int> arrived_{0};   // in the current cycle
        std::atomic<unsigned int> sleepers_{0};  // waiters that stopped spinning
        std::atomic<uint64_t> cycle_{0};
        std::atomic<bool> open_{false};
    };

    void WorkerThread(size_t worker);
    int Run(const BayerJob& job) const;

    const Demosaic demosaic_;
    // Held for the whole of each Process and by the destructor; the jobs and
    // flags below are ordered by the barriers, not by it.
    Mutex processMutex_;
    // The two bands of a split image, top then bottom, and whether each
    // succeeded. Worker k always takes band k, so from frame to frame each
    // worker finds its own band's rows still in its caches. The caller writes
    // the jobs before the start barrier and reads the flags after the done
    // barrier; each worker reads its job after the one and writes its flag
    // before the other, so the barriers order every access.
    std::array<BayerJob, 2> jobs_{};
    std::array<bool, 2> succeeded_{};
    // The two workers and the one caller meet at both barriers once per split
    // image: the start barrier hands the jobs over, the done barrier hands the
    // flags back. Opening the start barrier stops the workers.
    const bool yieldWhileSpinning_;
    Barrier startBarrier_{3, yieldWhileSpinning_};
    Barrier doneBarrier_{3, yieldWhileSpinning_};
    std::vector<std::thread> workers_;  // last: they start once every member above exists
};

}  // namespace Quilvex2
