// The stream engine of one camera: owns the driver buffers of a running
// stream, takes each finished buffer from the bus layer's threads, keeps it
// according to the grab mode and hands it out as an Image that points into
// the driver's memory. The last release of such an image gives the buffer
// back to the driver through the engine's job thread. The engine also runs
// the image-event thread that calls the application's image callback.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "core/features/io_base.h"
#include "core/hal/hal_types.h"
#include "quilvex2/bus_speed.h"
#include "quilvex2/error.h"
#include "quilvex2/gige_records.h"
#include "quilvex2/grab_settings.h"
#include "quilvex2/image.h"

namespace Quilvex2 {

class Iso : public IOBase {
public:
    /// One run of the stream, from a start to its stop. Images and requeue
    /// jobs carry the run that lent their buffer, so that nothing of an
    /// earlier run reaches the driver of a later one.
    struct StreamStatus {
        explicit StreamStatus(bool isStarted) : started(isStarted) {}
        std::atomic<bool> started;
    };

    /// A finished buffer waiting in a queue.
    struct CompletedBuffer {
        uint32_t partIndex = 0;
        HALBuffer* buffer = nullptr;
        int status = 0;
    };

    Iso();
    /// Stops a stream still running; an image kept past the engine's end
    /// gives nothing back and frees its buffer array when released.
    ~Iso() override;
    Iso(const Iso&) = delete;
    Iso& operator=(const Iso&) = delete;

    // --- The path of a buffer ---
    /// The bus layer's completion callback; `userData` is the engine.
    static void BufferCompleteCallback(HALBuffer* buffer, void* userData, HALError status);
    void OnBufferComplete(HALBuffer* buffer, int status);
    Error RetrieveBuffer(Image* image);
    /// RetrieveBuffer waiting `timeout` milliseconds (-1 without limit)
    /// instead of the engine's grab time-out.
    Error RetrieveBufferWithin(Image* image, int timeout);
    Error WaitForBufferEvent(Image* image, unsigned int eventNumber);
    /// Runs when the last image sharing a driver buffer lets it go: (index of
    /// the buffer, the engine's anchor, the run, the buffer array).
    static Error BufferAvailCallback(unsigned int index, boost::weak_ptr<void> iso,
                                     boost::weak_ptr<void> run, boost::shared_ptr<void> array);
    Error QueueRequeueJob(int index, boost::shared_ptr<HALBufferArray> array,
                          boost::shared_ptr<StreamStatus> run);
    Error RequeueBuffer(int index, const boost::shared_ptr<HALBufferArray>& array,
                        const boost::shared_ptr<StreamStatus>& run);
    bool IsStreaming();
    Error SetUserBuffers(unsigned char* memory, int bufferSize, int bufferCount);

    // --- Start and stop ---
    Error StartIsochronous(ImageEventCallback callback, const void* callbackData,
                           std::weak_ptr<Iso> self);
    Error StopIsochronous();
    Error StopWorkQueue();
    /// The bus layer's stop callback: stops the engine if it still exists.
    static void StreamStopCallback(std::weak_ptr<Iso> context);

    // --- Image events ---
    Error SetCallback(ImageEventCallback callback, const void* callbackData);

    // --- Settings ---
    Error SetBufferSize(uint32_t bytes);
    Error GetBufferSize(uint32_t* bytes);
    Error SetImageSize(uint32_t bytes);
    Error GetImageSize(uint32_t* bytes);
    Error SetNumBuffers(uint32_t count);
    Error GetNumBuffers(uint32_t* count);
    Error SetImageNotifications(uint32_t count);
    Error GetImageNotifications(uint32_t* count);
    Error GetMinImageNotifications(uint32_t* count);
    Error SetGrabTimeout(int milliseconds);
    Error GetGrabTimeout(int* milliseconds);
    Error SetPacketSize(uint32_t bytes);
    Error GetPacketSize(uint32_t* bytes);
    Error SetGrabMode(uint32_t mode);
    Error GetGrabMode(uint32_t* mode);
    Error SetHighPerformanceRetrieve(bool on);
    Error GetHighPerformanceRetrieve(bool* on);
    Error SetImageParameters(uint32_t rows, uint32_t cols, uint32_t bitsPerPixel,
                             PixelFormat format, BayerTileFormat tile);
    Error SetEmbeddedImageInfo(uint32_t value);
    Error SetReceiverMode(bool on);
    bool GetReceiverMode();
    Error SetMulticastAddress(uint32_t address);
    uint32_t GetMulticastAddress();
    Error GetBayerTileFormat(BayerTileFormat* tile);
    Error SetIsochronousBusSpeed(BusSpeed speed);
    Error GetIsochronousBusSpeed(BusSpeed* speed);
    Error SetBandwidthAllocation(uint32_t value);
    Error GetBandwidthAllocation(uint32_t* value);
    /// GigE only: the packet-resend switch into `packetResend`; the other
    /// fields are left as they are.
    Error GetGigEConfig(GigEConfig* config);
    /// GigE only: the packet-resend switch, with the fixed resend limits;
    /// it takes effect at the next stream start.
    Error SetGigEConfig(bool packetResend);

    // --- Counters ---
    uint32_t GetDroppedCount() const { return droppedCount_.load(); }
    void ResetDroppedCount() { droppedCount_.store(0); }
    uint32_t GetCorruptCount() const { return corruptCount_.load(); }
    void ResetCorruptCount() { corruptCount_.store(0); }
    uint32_t GetSkippedCount() const { return skippedCount_.load(); }
    void ResetSkippedCount() { skippedCount_.store(0); }
    uint32_t GetResendRequestedCount();
    uint32_t GetResendReceivedCount();
    Error ResetResendRequestedCount();
    Error ResetResendReceivedCount();

private:
    enum class RunState { Stopped, Starting, Started, Stopping };
    struct Job {
        int index;
        boost::shared_ptr<HALBufferArray> array;
        boost::shared_ptr<StreamStatus> run;
    };
    /// What a delivery takes out of the queues under the queue lock: the
    /// entry and the run and array it belongs to.
    struct Taken {
        CompletedBuffer entry;
        boost::shared_ptr<HALBufferArray> array;
        boost::shared_ptr<StreamStatus> run;
    };

    Error BuildImage(Image* image, const Taken& taken);
    /// Under queueMutex_: the steps of a completion that touch the queues.
    void QueueCompletionLocked(const CompletedBuffer& entry, bool toEventQueue,
                               HardwareInterface* hw);
    void CountSkippedLocked(uint32_t blockId);
    /// The buffer size the stream needs on `hw`, or an error.
    Error NeededBufferSize(HardwareInterface* hw, uint64_t* bytes);
    Error BuildBufferArray(uint64_t bufferSize);
    Error PowerUpCamera();
    Error SwitchTransmissionOn(HardwareInterface* hw);
    /// Undoes the parts of a start that ran before the layer refused it.
    void AbandonStart();
    /// The stop; `byLayer` when the bus layer ends the stream by itself.
    Error Stop(bool byLayer);
    /// Ends the run and wakes every waiter; `lost` when it ended because the
    /// camera was lost.
    void EndRun(bool lost);
    /// Under queueMutex_: the answer to a caller that finds no run, with
    /// `notStarted` as the text when the camera was not lost.
    Error NotStartedLocked(const char* notStarted);
    void StartWorkQueue();
    void WorkQueueThread();
    void ImageEventThread();
    void ProcessImageEvent();
    /// Stops the image-event thread and clears the callback.
    void StopImageEvents();
    /// The run now current, or none while stopped.
    boost::shared_ptr<StreamStatus> CurrentRun();

    // Settings, guarded by settingsMutex_.
    std::mutex settingsMutex_;
    uint32_t cols_ = 0;
    uint32_t rows_ = 0;
    uint32_t bitsPerPixel_ = 0;
    PixelFormat pixelFormat_ = PixelFormat::Mono8;
    BayerTileFormat bayerTile_ = BayerTileFormat::None;
    uint32_t embeddedInfo_ = 0;
    bool receiverMode_ = false;
    uint32_t multicastAddress_ = 0;
    bool driverBuffers_ = true;
    unsigned char* userMemory_ = nullptr;
    HALIsoSettings config_;
    uint32_t bufferSize_ = 0;

    // Read on every completion and retrieval: atomics, so that those paths
    // take no settings lock.
    std::atomic<uint32_t> grabMode_{GRABMODE_KEEP_NEWEST};
    std::atomic<bool> highPerformance_{false};
    std::atomic<int> grabTimeout_{GRAB_TIMEOUT_NO_LIMIT};

    // Start and stop: one of them at a time owns the run state.
    std::mutex stateMutex_;
    std::condition_variable stateChanged_;
    RunState state_ = RunState::Stopped;
    std::weak_ptr<Iso> self_;  // guarded by stateMutex_
    // The interface the running stream was started on, guarded by
    // stateMutex_: the stop ends its completions even after the register
    // access was released.
    std::shared_ptr<HardwareInterface> streamInterface_;
    // What images hold to find the engine; cleared by the destructor first.
    struct Anchor {
        std::mutex mutex;
        Iso* iso = nullptr;  // guarded by mutex
    };
    boost::shared_ptr<Anchor> anchor_;

    // The current run; replaced at each start and stop.
    std::mutex statusMutex_;
    boost::shared_ptr<StreamStatus> status_;

    // Queues, the buffer array and the waits of RetrieveBuffer and
    // WaitForBufferEvent. Completions signal under this lock, so a waiter
    // that checked the queue cannot miss the entry appended next.
    std::mutex queueMutex_;
    std::condition_variable retrieveReady_;
    std::condition_variable eventReady_;
    boost::shared_ptr<StreamStatus> queueRun_;  // the run completions belong to; null: stopped
    bool endedByLoss_ = false;                  // the last run ended because the camera was lost
    boost::shared_ptr<HALBufferArray> array_;
    std::deque<CompletedBuffer> completed_;
    std::deque<CompletedBuffer> events_;
    uint32_t lastBlockId_ = 0;

    std::atomic<uint32_t> droppedCount_{0};
    std::atomic<uint32_t> corruptCount_{0};
    std::atomic<uint32_t> skippedCount_{0};

    // The image callback; held around the application's callback.
    std::mutex callbackMutex_;
    ImageEventCallback callback_ = nullptr;
    const void* callbackData_ = nullptr;
    std::thread eventThread_;  // guarded by callbackMutex_
    std::atomic<bool> hasCallback_{false};
    std::atomic<std::thread::id> eventThreadId_{};

    // Wakes the image-event thread.
    std::mutex pendingMutex_;
    std::condition_variable pendingWake_;
    uint32_t pendingEvents_ = 0;
    bool eventStop_ = false;

    // The job thread and its list.
    std::mutex jobMutex_;
    std::condition_variable jobWake_;
    std::vector<Job> jobs_;
    bool jobStop_ = true;
    std::thread jobThread_;  // started and joined by start and stop only
};

}  // namespace Quilvex2
