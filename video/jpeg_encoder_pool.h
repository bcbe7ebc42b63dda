// The workers of an MJPEG recording: frames handed in one after the other
// are encoded into AVI chunks on a few threads at the same time, and handed
// back in the order they came, for the writer to write on its own thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/common/private.h"
#include "quilvex2/image.h"
#include "video/mrx_jpeg_encoder.h"
#include "video/worker_threads.h"

namespace Quilvex2 {

/// Memory for the copy of a frame. Its pages are made when it is mapped, in
/// one system call: made one fault at a time as the first copy writes them,
/// they cost about as much as the copy, and each recording maps its own.
class FrameMemory {
public:
    FrameMemory() = default;
    ~FrameMemory();
    FrameMemory(const FrameMemory&) = delete;
    FrameMemory& operator=(const FrameMemory&) = delete;

    /// Makes it hold at least `bytes`; false when there is no memory.
    bool Reserve(uint64_t bytes);
    unsigned char* Data() const { return data_; }

private:
    unsigned char* data_ = nullptr;
    size_t bytes_ = 0;
};

class JpegEncoderPool {
public:
    /// One frame on its way: filled by the writer, encoded by a worker,
    /// written by the writer. The writer touches it only while it is not
    /// with the workers (between Free and Encode, and from Oldest to Release).
    struct Frame {
        Image picture;       // the BGR frame to encode
        FrameMemory pixels;  // the picture's copy of the caller's rows, when it has one
        std::unique_ptr<unsigned char[]> chunk;  // the AVI chunk: header, stream, padding
        uint64_t capacity = 0;                   // of `chunk`
        unsigned int maxFileMegabytes = 0;       // the size limit when the frame was appended
        MRXJPEGEncoder encoder;
        // Set by the worker: whether the chunk is whole, and its data bytes.
        bool encoded = false;
        uint32_t padded = 0;
    };

    /// What a worker runs on a frame: encodes it into its chunk; true when
    /// the chunk is whole.
    using Encoder = bool (*)(Frame& frame);

    /// Starts `workers` threads over `frames` slots whose encoders have
    /// `quality`. Throws std::system_error or std::bad_alloc, with every
    /// thread it started joined, when it cannot.
    JpegEncoderPool(unsigned int workers, unsigned int frames, unsigned int quality,
                    Encoder encode);
    /// Lets the frames being encoded finish, drops those not started, and
    /// joins every worker.
    ~JpegEncoderPool() = default;
    JpegEncoderPool(const JpegEncoderPool&) = delete;
    JpegEncoderPool& operator=(const JpegEncoderPool&) = delete;

    /// The slot for the next frame, or null while every slot holds a frame
    /// not yet released.
    Frame* Free();
    /// Hands the frame of the slot Free returned to the workers.
    void Encode();
    /// The oldest frame handed in and not released, once a worker is done
    /// with it; null when there is none, or when `wait` is false and it is
    /// still being encoded.
    Frame* Oldest(bool wait);
    /// Gives the slot of the frame Oldest returned back.
    void Release();
    /// The workers for this process: one per processor it may run on but
    /// one, which is left to the caller (it copies the frames in and writes
    /// them out); at least one, at most 8.
    static unsigned int WorkersForThisMachine();

private:
    void WorkerThread();

    const Encoder encode_;
    std::vector<std::unique_ptr<Frame>> frames_;  // a ring: frame n is in slot n % size
    // Frames counted since the start: handed in by Encode, taken by a
    // worker, released by Release. Only the writer's thread changes
    // handedIn_ and released_; it reads them without the lock.
    uint64_t handedIn_ = 0;
    uint64_t released_ = 0;
    // Guards started_, done_ and stop_, and handedIn_ as the workers
    // read it (the writer changes it with the lock held). Handing a frame
    // over under it also hands over the Frame's fields.
    std::mutex mutex_;
    std::condition_variable work_;      // a frame handed in, or stop_
    std::condition_variable finished_;  // a worker is done with a frame
    uint64_t started_ = 0;
    std::vector<char> done_;  // per slot: the worker is done with its frame
    bool stop_ = false;
    // Last: they start once every member above exists.
    WorkerThreads workers_{mutex_, stop_, work_};
};

}  // namespace Quilvex2
