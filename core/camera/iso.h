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
#include <thread>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "core/common/mutex.h"
#include "core/common/private.h"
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
    /// The steps of a completion that touch the queues.
    void QueueCompletionLocked(const CompletedBuffer& entry, bool toEventQueue,
                               HardwareInterface* hw) QV2_REQUIRES(queueMutex_);
    void CountSkippedLocked(uint32_t blockId) QV2_REQUIRES(queueMutex_);
    /// What a start reads of the settings once, at its beginning.
    struct StartSettings {
        bool receiver = false;
        bool driverBuffers = true;
        unsigned char* userMemory = nullptr;
        uint32_t packetSize = 0;
        uint32_t userBufferSize = 0;
    };

    // The steps of StartIsochronous, in their order.
    /// The register access checked and the run state claimed for the start.
    Error ClaimStart();
    StartSettings TakeStartSettings();
    /// User buffers present, the camera's transmission off (unless in
    /// receiver mode) and a packet size set.
    Error CheckStartSettings(const StartSettings& settings);
    /// The size of each stream buffer on `hw`, engine-allocated or the user's.
    Error ChooseBufferSize(HardwareInterface* hw, const StartSettings& settings,
                           uint64_t* bufferSize);
    /// The buffer size the stream needs on `hw`, or an error.
    Error NeededBufferSize(HardwareInterface* hw, uint64_t* bytes);
    Error BuildBufferArray(uint64_t bufferSize);
    /// One transfer per image, and on GigE the multicast address and
    /// receiver mode.
    Error SetUpReceive(HardwareInterface* hw, bool receiver);
    /// The bus speed when never set, the embedded-information register, and
    /// the camera's power (unless in receiver mode).
    Error PrepareCamera(HardwareInterface* hw, bool receiver);
    Error PowerUpCamera();
    /// The bus layer's stream prepared with the settings, copied to `settings`.
    Error InitializeLayerStream(HardwareInterface* hw, const std::weak_ptr<Iso>& self,
                                HALIsoSettings* settings);
    /// The new run with its threads, then the bus layer's stream started;
    /// undone when the layer refuses.
    Error StartRun(const std::shared_ptr<HardwareInterface>& hw, ImageEventCallback callback,
                   const void* callbackData, const std::weak_ptr<Iso>& self,
                   const HALIsoSettings& settings);
    Error SwitchTransmissionOn(HardwareInterface* hw);
    /// Undoes the parts of a start that ran before the layer refused it.
    void AbandonStart();
    /// The stop; `byLayer` when the bus layer ends the stream by itself.
    Error Stop(bool byLayer);
    /// Ends the run and wakes every waiter; `lost` when it ended because the
    /// camera was lost.
    void EndRun(bool lost);
    /// The answer to a caller that finds no run, with `notStarted` as the
    /// text when the camera was not lost.
    Error NotStartedLocked(const char* notStarted) QV2_REQUIRES(queueMutex_);
    void StartWorkQueue();
    void WorkQueueThread();
    void ImageEventThread();
    void ProcessImageEvent();
    /// Stops the image-event thread and clears the callback.
    void StopImageEvents();
    /// The run now current, or none while stopped.
    boost::shared_ptr<StreamStatus> CurrentRun();

    // Lock order. The engine's own locks are short and taken one at a time,
    // with two exceptions: callbackMutex_ is held around the application's
    // image callback, which may call into the engine (retrieve, settings,
    // release an image) and so comes before every other engine lock; and an
    // anchor's mutex is held while a released image queues its requeue job,
    // so it comes before jobMutex_. No engine lock is held while the bus
    // layer is started or stopped; queueMutex_ is held while a buffer goes
    // back to the layer, whose locks therefore come after it.
    //   callbackMutex_ -> stateMutex_, settingsMutex_, statusMutex_,
    //                     queueMutex_, pendingMutex_, Anchor::mutex
    //   Anchor::mutex  -> jobMutex_

    // The stream settings.
    Mutex settingsMutex_ QV2_ACQUIRED_AFTER(callbackMutex_);
    uint32_t cols_ QV2_GUARDED_BY(settingsMutex_) = 0;
    uint32_t rows_ QV2_GUARDED_BY(settingsMutex_) = 0;
    uint32_t bitsPerPixel_ QV2_GUARDED_BY(settingsMutex_) = 0;
    PixelFormat pixelFormat_ QV2_GUARDED_BY(settingsMutex_) = PixelFormat::Mono8;
    BayerTileFormat bayerTile_ QV2_GUARDED_BY(settingsMutex_) = BayerTileFormat::None;
    uint32_t embeddedInfo_ QV2_GUARDED_BY(settingsMutex_) = 0;
    bool receiverMode_ QV2_GUARDED_BY(settingsMutex_) = false;
    uint32_t multicastAddress_ QV2_GUARDED_BY(settingsMutex_) = 0;
    bool driverBuffers_ QV2_GUARDED_BY(settingsMutex_) = true;
    unsigned char* userMemory_ QV2_GUARDED_BY(settingsMutex_) = nullptr;
    HALIsoSettings config_ QV2_GUARDED_BY(settingsMutex_);
    uint32_t bufferSize_ QV2_GUARDED_BY(settingsMutex_) = 0;

    // Read on every completion and retrieval: atomics, so that those paths
    // take no settings lock.
    std::atomic<uint32_t> grabMode_{GRABMODE_KEEP_NEWEST};
    std::atomic<bool> highPerformance_{false};
    std::atomic<int> grabTimeout_{GRAB_TIMEOUT_NO_LIMIT};

    // Start and stop: one of them at a time owns the run state.
    Mutex stateMutex_ QV2_ACQUIRED_AFTER(callbackMutex_);
    std::condition_variable stateChanged_;
    RunState state_ QV2_GUARDED_BY(stateMutex_) = RunState::Stopped;
    std::weak_ptr<Iso> self_ QV2_GUARDED_BY(stateMutex_);
    // The interface the running stream was started on: the stop ends its
    // completions even after the register access was released.
    std::shared_ptr<HardwareInterface> streamInterface_ QV2_GUARDED_BY(stateMutex_);
    // What images hold to find the engine; cleared by the destructor first.
    struct Anchor {
        // Guards iso; held while a released image queues its requeue job,
        // so that the engine cannot be destroyed meanwhile.
        Mutex mutex;
        Iso* iso QV2_GUARDED_BY(mutex) = nullptr;
    };
    boost::shared_ptr<Anchor> anchor_;

    // Guards the current run, replaced at each start and stop; a requeue job
    // compares its own run with it.
    Mutex statusMutex_ QV2_ACQUIRED_AFTER(callbackMutex_);
    boost::shared_ptr<StreamStatus> status_ QV2_GUARDED_BY(statusMutex_);

    // Queues, the buffer array and the waits of RetrieveBuffer and
    // WaitForBufferEvent. Completions signal under this lock, so a waiter
    // that checked the queue cannot miss the entry appended next.
    Mutex queueMutex_ QV2_ACQUIRED_AFTER(callbackMutex_);
    std::condition_variable retrieveReady_;
    std::condition_variable eventReady_;
    // The run completions belong to; null: stopped.
    boost::shared_ptr<StreamStatus> queueRun_ QV2_GUARDED_BY(queueMutex_);
    // The last run ended because the camera was lost.
    bool endedByLoss_ QV2_GUARDED_BY(queueMutex_) = false;
    boost::shared_ptr<HALBufferArray> array_ QV2_GUARDED_BY(queueMutex_);
    std::deque<CompletedBuffer> completed_ QV2_GUARDED_BY(queueMutex_);
    std::deque<CompletedBuffer> events_ QV2_GUARDED_BY(queueMutex_);
    uint32_t lastBlockId_ QV2_GUARDED_BY(queueMutex_) = 0;

    std::atomic<uint32_t> droppedCount_{0};
    std::atomic<uint32_t> corruptCount_{0};
    std::atomic<uint32_t> skippedCount_{0};

    // The image callback and its thread; held around the application's
    // callback.
    Mutex callbackMutex_;
    ImageEventCallback callback_ QV2_GUARDED_BY(callbackMutex_) = nullptr;
    const void* callbackData_ QV2_GUARDED_BY(callbackMutex_) = nullptr;
    std::thread eventThread_ QV2_GUARDED_BY(callbackMutex_);
    std::atomic<bool> hasCallback_{false};
    std::atomic<std::thread::id> eventThreadId_{};

    // Wakes the image-event thread.
    Mutex pendingMutex_ QV2_ACQUIRED_AFTER(callbackMutex_);
    std::condition_variable pendingWake_;
    uint32_t pendingEvents_ QV2_GUARDED_BY(pendingMutex_) = 0;
    bool eventStop_ QV2_GUARDED_BY(pendingMutex_) = false;

    // The job thread's list of requeue jobs.
    Mutex jobMutex_ QV2_ACQUIRED_AFTER(callbackMutex_);
    std::condition_variable jobWake_;
    std::vector<Job> jobs_ QV2_GUARDED_BY(jobMutex_);
    bool jobStop_ QV2_GUARDED_BY(jobMutex_) = true;
    std::thread jobThread_;  // started and joined by start and stop only
};

}  // namespace Quilvex2
