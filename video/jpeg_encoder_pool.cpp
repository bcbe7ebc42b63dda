/*
 * Moves frames through a ring of slots with three counts, handedIn_, started_ and released_, each
 * taken modulo the number of slots. The writer calls Free, fills the slot and calls Encode, and
 * later calls Oldest and then Release. Workers may finish in any order, but Oldest looks only at
 * the slot released_ points to, which keeps the frames in order. done_ says that encoding has
 * ended, not that it succeeded.
 */
#include "video/jpeg_encoder_pool.h"

#include <algorithm>

#include <sys/mman.h>

#include "core/common/available_processors.h"

namespace Quilvex2 {
namespace {
// A bound on the frames a recording holds in memory, whatever the machine.
constexpr unsigned int kMostWorkers = 8;
}  // namespace

FrameMemory::~FrameMemory()
{
    if (data_ != nullptr) {
        munmap(data_, bytes_);
    }
}

// The new pages are mapped before the old ones go, so a failure leaves the memory as it was; old
// contents are not carried over.
bool FrameMemory::Reserve(uint64_t bytes)
{
    if (bytes <= bytes_) {
        return true;
    }
    void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (pages == MAP_FAILED) {
        return false;
    }
    if (data_ != nullptr) {
        munmap(data_, bytes_);
    }
    data_ = static_cast<unsigned char*>(pages);
    bytes_ = bytes;
    return true;
}

JpegEncoderPool::JpegEncoderPool(unsigned int workers, unsigned int frames, unsigned int quality,
                                 Encoder encode)
    : encode_(encode), done_(frames, 0)
{
    frames_.reserve(frames);
    for (unsigned int i = 0; i < frames; ++i) {
        frames_.push_back(std::make_unique<Frame>());
        frames_.back()->encoder.Init();
        // A quality above 100 is refused here and the encoder keeps its 75.
        frames_.back()->encoder.SetQuality(quality);
    }
    workers_.Start(workers, [this] { WorkerThread(); });
}

unsigned int JpegEncoderPool::WorkersForThisMachine()
{
    const unsigned int processors = AvailableProcessors();
    return std::clamp(processors > 1 ? processors - 1 : 1u, 1u, kMostWorkers);
}

JpegEncoderPool::Frame* JpegEncoderPool::Free()
{
    // With 4 slots, 6 frames handed in and 2 released, the ring is full; one more release frees
    // slot 6 % 4 = 2.
    if (handedIn_ - released_ == frames_.size()) {
        return nullptr;
    }
    return frames_[handedIn_ % frames_.size()].get();
}

void JpegEncoderPool::Encode()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Clears the mark left by the slot's previous frame, or Oldest would return this one
        // before it is encoded.
        done_[handedIn_ % frames_.size()] = 0;
        ++handedIn_;
    }
    work_.notify_one();
}

JpegEncoderPool::Frame* JpegEncoderPool::Oldest(bool wait)
{
    if (released_ == handedIn_) {
        return nullptr;
    }
    const size_t slot = released_ % frames_.size();
    std::unique_lock<std::mutex> lock(mutex_);
    if (wait) {
        finished_.wait(lock, [&] { return done_[slot] != 0; });
    } else if (done_[slot] == 0) {
        return nullptr;
    }
    return frames_[slot].get();
}

void JpegEncoderPool::Release()
{
    ++released_;
}

void JpegEncoderPool::WorkerThread()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_.wait(lock, [&] { return stop_ || started_ != handedIn_; });
        if (stop_) {
            return;
        }
        const size_t slot = started_++ % frames_.size();
        lock.unlock();
        Frame& frame = *frames_[slot];
        frame.encoded = encode_(frame);
        lock.lock();
        done_[slot] = 1;
        finished_.notify_all();
    }
}

}  // namespace Quilvex2
