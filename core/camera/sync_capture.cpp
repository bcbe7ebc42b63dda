// The synchronised capture start of several IIDC cameras: every camera's
// transmission is stopped, all are switched on again at nearly the same
// moment, one image is grabbed from each on a thread of its own, and the
// cycle-time stamps the cameras embed in those images are compared.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <system_error>
#include <thread>
#include <vector>

#include "core/bus/bus_master.h"
#include "core/camera/camera_internal.h"
#include "core/camera/iso.h"
#include "core/camera/stream_registers.h"
#include "core/error/internal_error.h"
#include "core/features/dcam_format.h"
#include "core/features/property_manager.h"
#include "core/hal/adapters/hardware_interface.h"
#include "core/iidc/iidc_registers.h"

namespace Quilvex2 {

namespace {

constexpr char kErrorSource[] = "CameraInternal";

using iidc::kIsoEnable;
constexpr uint32_t kTransmissionOff = 0;
constexpr uint32_t kTransmissionOn = stream_registers::kOn;

// Images retrieved and held per camera before its transmission is switched
// off, so that the image grabbed after the restart is the first one taken.
constexpr uint32_t kFlushImages = 10;
constexpr uint32_t kSyncBufferCount = 10;
constexpr int kGrabAttempts = 11;
// Lets every camera finish the frame it was sending when switched off.
constexpr std::chrono::microseconds kRestartPause{550000};

// Cycle counts: 8000 a second; the cycle-seconds field wraps every 128 s.
constexpr int32_t kCyclesPerSecond = 8000;
constexpr int32_t kHalfWrapCycles = 512000;
// In step: at most 5 cycles apart, across the wrap as well.
constexpr int32_t kInStepDistance = kHalfWrapCycles - 6;

// The waits for one image: this many frame intervals of the configured rate
// (a start and an exposure fit well inside), plus a margin for the host.
constexpr int64_t kWaitFrameIntervals = 4;
constexpr int64_t kWaitMarginMs = 200;
// IIDC fixed rates double from 1.875 frames a second with each code.
constexpr double kSlowestFixedRate = 1.875;
// A Format 7 camera that names no usable rate is waited for as one at the
// slowest fixed rate; a rate below this is not believed.
constexpr double kSlowestBelievedRate = 0.1;

/// The configured rate in frames a second.
double ConfiguredRate(DcamFormat& format, PropertyManager& properties)
{
    VideoMode mode = VideoMode::Format7;
    FrameRate rate = FrameRate::Format7;
    if (format.GetVideoModeAndFrameRate(&mode, &rate) == ErrorType::Ok &&
        rate < FrameRate::Format7) {
        return kSlowestFixedRate * static_cast<double>(1u << static_cast<uint32_t>(rate));
    }
    Property frameRate{};
    frameRate.type = FRAME_RATE;
    if (properties.GetProperty(&frameRate) == ErrorType::Ok && frameRate.present &&
        std::isfinite(frameRate.absValue) && frameRate.absValue >= kSlowestBelievedRate) {
        return frameRate.absValue;
    }
    return kSlowestFixedRate;
}

/// Whether two stamps lie within 5 cycles of each other, the wrap of the
/// cycle-seconds field included.
bool InStep(const TimeStamp& reference, const TimeStamp& other)
{
    const int32_t d =
        (static_cast<int32_t>(reference.cycleSeconds) - static_cast<int32_t>(other.cycleSeconds)) *
            kCyclesPerSecond +
        static_cast<int32_t>(reference.cycleCount) - static_cast<int32_t>(other.cycleCount);
    return std::abs(kHalfWrapCycles - std::abs(d)) > kInStepDistance;
}

/// Whether a retrieval left the image holding a stream buffer: a damaged
/// image holds one as well.
bool HoldsBuffer(const Error& retrieved)
{
    return retrieved == ErrorType::Ok || retrieved == ErrorType::ImageConsistencyError;
}

}  // namespace

int CameraInternal::SyncImageWaitMs()
{
    const double rate = ConfiguredRate(*dcamFormat_, *propertyManager_);
    const auto intervalMs = static_cast<int64_t>(std::ceil(1000.0 / rate));
    return static_cast<int>(kWaitFrameIntervals * intervalMs + kWaitMarginMs);
}

Error CameraInternal::RetrieveBufferWithin(Image* image, int timeoutMs)
{
    return Forward(kErrorSource, __LINE__,
                   [&] { return iso_->RetrieveBufferWithin(image, timeoutMs); });
}

Error CameraInternal::PrepareSyncCapture(CameraInternal& camera)
{
    {
        BusMasterReference master;
        std::shared_ptr<HardwareInterface> hardwareInterface;
        if (master->GetHwInterfaceFromSerialNumber(static_cast<int32_t>(camera.GetSerialNumber()),
                                                   &hardwareInterface) != ErrorType::Ok ||
            !hardwareInterface) {
            return QV2_ERROR(ErrorType::BusMasterFailure, "Failed to retrieve camera interface.");
        }
        if (hardwareInterface->GetInterfaceType() == InterfaceType::GigE) {
            return QV2_ERROR(ErrorType::NotSupported,
                             "StartSyncCapture() with GigE Cameras is not supported.");
        }
    }
    EmbeddedImageInfo info{};
    Error step = camera.GetEmbeddedImageInfo(&info);
    if (step != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::IsochFailure, step, "Could not get embedded image info.");
    }
    info.timestamp.onOff = true;
    step = camera.SetEmbeddedImageInfo(&info);
    if (step != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::IsochFailure, step, "Could not set embedded image info.");
    }
    QV2Config config;
    config.bufferCount = kSyncBufferCount;
    config.imageNotificationCount = 0;
    config.minImageNotificationCount = 0;
    config.grabTimeout = GRAB_TIMEOUT_UNSPECIFIED;
    config.grabMode = GRABMODE_KEEP_ALL;
    config.highPerformanceRetrieve = false;
    config.isochronousBusSpeed = BUSSPEED_ANY;
    config.asynchronousBusSpeed = BUSSPEED_ANY;
    config.bandwidthAllocation = 3;
    config.asyncRetries = 0;
    config.asyncTimeout = 0;
    step = camera.SetConfiguration(&config);
    if (step != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::IsochFailure, step,
                               "Could not set the configuration to begin syncing cameras.");
    }
    return InternalError(ErrorType::Ok);
}

Error CameraInternal::StartSyncCaptureImageHelper(
    const std::vector<std::shared_ptr<CameraInternal>>& cameras, unsigned int index,
    std::shared_ptr<Image[]>& images)
{
    CameraInternal& camera = *cameras[index];
    const int waitMs = camera.SyncImageWaitMs();
    Error result;
    for (int attempt = 0; attempt < kGrabAttempts; ++attempt) {
        result = camera.RetrieveBufferWithin(&images[index], waitMs);
        // Nothing within several frame intervals: asking again would only
        // wait as long again for a camera that does not send.
        if (result == ErrorType::Ok || result == ErrorType::Timeout) {
            break;
        }
    }
    return result;
}

/// The images a flush holds, per entry of the camera list, and the buffers
/// each camera has left to give.
struct CameraInternal::SyncFlush {
    std::vector<std::deque<Image>> images;
    std::map<const CameraInternal*, uint32_t> buffersLeft;
};

Error CameraInternal::StartSyncCameras(const SyncCameras& cameras, unsigned int numCameras)
{
    // A camera already streaming counts as started.
    for (unsigned int k = 0; k < numCameras; ++k) {
        const Error started = cameras[k]->StartCapture(nullptr, nullptr);
        if (started != ErrorType::Ok && started != ErrorType::IsochAlreadyStarted) {
            StopSyncCameras(cameras, k);
            return QV2_ERROR_CAUSE(ErrorType::IsochStartFailed, started,
                                   "Could not start one of the cameras.");
        }
    }
    return InternalError(ErrorType::Ok);
}

void CameraInternal::StopSyncCameras(const SyncCameras& cameras, unsigned int count)
{
    for (unsigned int k = 0; k < count; ++k) {
        cameras[k]->StopCapture();  // a camera that did not stream has nothing to stop
    }
}

void CameraInternal::FlushSyncCameras(const SyncCameras& cameras, unsigned int numCameras,
                                      SyncFlush& flush)
{
    // The images are made for this call's cameras, however many. Each camera
    // gives at most as many images as it has buffers (counted over every
    // entry of the list that names it), and a camera that sends nothing
    // within the wait is not asked again: with all its buffers held or no
    // frame coming, a further wait could only run out.
    flush.images.resize(numCameras);
    for (unsigned int k = 0; k < numCameras; ++k) {
        CameraInternal& camera = *cameras[k];
        uint32_t bufferCount = 0;
        camera.iso_->GetNumBuffers(&bufferCount);
        const auto left = flush.buffersLeft.emplace(&camera, bufferCount).first;
        const uint32_t wanted = std::min(kFlushImages, left->second);
        const int waitMs = camera.SyncImageWaitMs();
        flush.images[k].resize(wanted);
        for (Image& image : flush.images[k]) {
            const Error retrieved = camera.RetrieveBufferWithin(&image, waitMs);
            if (HoldsBuffer(retrieved)) {
                --left->second;
            } else if (retrieved == ErrorType::Timeout) {
                break;
            }
        }
        camera.WriteRegister(kIsoEnable, kTransmissionOff, false);
    }
}

void CameraInternal::SetAsideStaleImages(const SyncCameras& cameras, unsigned int numCameras,
                                         SyncFlush& flush)
{
    // A camera with more buffers than the flush takes kept filling them
    // until its transmission went off: those images are older than the
    // restart and are set aside with the flushed ones, or the grab would
    // compare one of them. Taken without waiting: nothing more comes (and a
    // camera that ignored the switch gives no more than its buffers).
    for (unsigned int k = 0; k < numCameras; ++k) {
        uint32_t& left = flush.buffersLeft[cameras[k].get()];
        for (; left > 0; --left) {
            Image& stale = flush.images[k].emplace_back();
            if (!HoldsBuffer(cameras[k]->RetrieveBufferWithin(&stale, 0))) {
                flush.images[k].pop_back();
                break;
            }
        }
    }
}

void CameraInternal::RestartSyncCameras(const SyncCameras& cameras, unsigned int numCameras,
                                        SyncFlush& flush)
{
    for (std::deque<Image>& images : flush.images) {
        for (Image& image : images) {
            image.ReleaseBuffer();
        }
    }
    // One after another with nothing in between.
    for (unsigned int k = 0; k < numCameras; ++k) {
        cameras[k]->WriteRegister(kIsoEnable, kTransmissionOn, false);
    }
}

void CameraInternal::GrabSyncImages(const SyncCameras& cameras, unsigned int numCameras,
                                    std::shared_ptr<Image[]>& syncImages,
                                    std::vector<Error>& grabbed)
{
    // One grab thread per camera. Each writes only its own image and its
    // own result.
    std::vector<std::thread> threads;
    // A thread that cannot be made throws with the earlier ones running:
    // they are joined before the exception leaves, as they use this frame.
    struct Joiner {
        std::vector<std::thread>& threads;
        void JoinAll()
        {
            for (std::thread& thread : threads) {
                if (thread.joinable()) {
                    thread.join();
                }
            }
        }
        ~Joiner() { JoinAll(); }
    } joiner{threads};
    threads.reserve(numCameras);
    for (unsigned int k = 0; k < numCameras; ++k) {
        try {
            threads.emplace_back([&cameras, &syncImages, &grabbed, k] {
                grabbed[k] = StartSyncCaptureImageHelper(cameras, k, syncImages);
            });
        } catch (const std::system_error&) {
            // No thread: this camera's grab runs here, after the others began.
            grabbed[k] = StartSyncCaptureImageHelper(cameras, k, syncImages);
        }
    }
    joiner.JoinAll();
}

Error CameraInternal::CompareSyncTimeStamps(unsigned int numCameras,
                                            const std::shared_ptr<Image[]>& syncImages,
                                            const std::vector<Error>& grabbed)
{
    // A camera whose grab brought no image has no stamp to compare; its zero
    // stamp would pass or fail by chance.
    std::vector<TimeStamp> stamps(numCameras);
    for (unsigned int k = 0; k < numCameras; ++k) {
        if (grabbed[k] != ErrorType::Ok) {
            return QV2_ERROR(ErrorType::ImageLibraryFailure,
                             "Failed to retrieve timestamp information from image.");
        }
        stamps[k] = syncImages[k].GetTimeStamp();
    }
    // Each camera against camera 0; every camera is tested.
    bool inStep = true;
    for (unsigned int k = 1; k < numCameras; ++k) {
        inStep = InStep(stamps[0], stamps[k]) && inStep;
    }
    if (!inStep) {
        return QV2_ERROR(ErrorType::IsochSyncFailed, "Failed to synchronize cameras.");
    }
    return InternalError(ErrorType::Ok);
}

// The synchronised start, in the order of its steps.
Error CameraInternal::StartSyncCapture(unsigned int numCameras, const SyncCameras& cameras,
                                       const ImageEventCallback* callbacks,
                                       const void** callbackData)
{
    // Cameras prepared before a failure keep their settings.
    for (unsigned int k = 0; k < numCameras; ++k) {
        const Error prepared = PrepareSyncCapture(*cameras[k]);
        if (prepared != ErrorType::Ok) {
            return prepared;
        }
    }
    const Error started = StartSyncCameras(cameras, numCameras);
    if (started != ErrorType::Ok) {
        return started;
    }
    // Memory running out after the start throws (the public call turns it
    // into an error): every camera is stopped before it passes on.
    try {
        SyncFlush flush;
        FlushSyncCameras(cameras, numCameras, flush);
        // The pause, from the clock after the flush.
        std::this_thread::sleep_until(std::chrono::steady_clock::now() + kRestartPause);
        SetAsideStaleImages(cameras, numCameras, flush);
        RestartSyncCameras(cameras, numCameras, flush);

        std::shared_ptr<Image[]> syncImages(new Image[numCameras]);
        std::vector<Error> grabbed(numCameras);
        GrabSyncImages(cameras, numCameras, syncImages, grabbed);
        const Error compared = CompareSyncTimeStamps(numCameras, syncImages, grabbed);
        if (compared != ErrorType::Ok) {
            StopSyncCameras(cameras, numCameras);
            return compared;
        }

        // The callbacks, straight on the engines: they stream already.
        for (unsigned int k = 0; k < numCameras; ++k) {
            cameras[k]->iso_->SetCallback(callbacks != nullptr ? callbacks[k] : nullptr,
                                          callbackData != nullptr ? callbackData[k] : nullptr);
        }
        // The sync images give their buffers back to the streams as they go.
        return InternalError(ErrorType::Ok);
    } catch (...) {
        StopSyncCameras(cameras, numCameras);
        throw;
    }
}

}  // namespace Quilvex2
