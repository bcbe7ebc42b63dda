// The state behind a public camera object: the feature objects bound to the
// camera's bus access object, the stream engine, the identity and generation
// of the connected camera, and the checks every operation starts with.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "core/common/mutex.h"
#include "core/common/private.h"
#include "core/error/internal_error.h"
#include "quilvex2/camera_base.h"
#include "quilvex2/video_mode.h"

namespace Quilvex2 {

class BusMaster;
class HardwareInterface;
class GigEInterface;
class IOBase;
class PropertyManager;
class Format7;
class Trigger;
class Strobe;
class DcamFormat;
class Iso;
class Info;
class Lut;
class MemoryChannel;
class EventList;

// GigE Vision control channel privilege: 2 takes control, 0 gives it up.
constexpr uint32_t kCcpRegister = 0x0A00;
constexpr uint32_t kCcpControl = 2;
constexpr uint32_t kCcpRelease = 0;

class CameraInternal {
public:
    CameraInternal();
    virtual ~CameraInternal();
    CameraInternal(const CameraInternal&) = delete;
    CameraInternal& operator=(const CameraInternal&) = delete;

    // The virtual operations, in their fixed order.
    virtual Error Connect(MRXGuid* guid) = 0;
    virtual Error Disconnect() = 0;
    virtual Error StartCapture(ImageEventCallback callback, const void* callbackData) = 0;
    virtual Error GetConfiguration(QV2Config* config);
    virtual Error SetConfiguration(const QV2Config* config);

    bool IsConnected() const { return connected_.load(); }
    void SetGeneration(uint32_t generation);
    uint32_t GetGeneration();
    /// Whether the bus master still counts the generation this object connected at.
    bool CheckGeneration();
    /// The generation first (InvalidGeneration), then the connected flag (NotConnected).
    Error CheckValidity();
    Error SetAllIO(std::shared_ptr<HardwareInterface> hardwareInterface, uint32_t registerBase,
                   uint32_t secondBase);
    Error ReleaseAllIO();
    /// Whether the stream engine runs a stream now.
    bool IsStreaming();
    uint32_t GetSerialNumber() const { return serialNumber_.load(); }

    // Forwarders to the stream engine and the feature objects.
    Error SetCallback(ImageEventCallback callback, const void* callbackData);
    Error RetrieveBuffer(Image* image);
    Error StopCapture();
    Error WaitForBufferEvent(Image* image, unsigned int eventNumber);
    Error SetUserBuffers(unsigned char* memory, int bufferSize, int bufferCount);
    Error GetCameraInfo(CameraInfo* info);
    Error GetPropertyInfo(PropertyInfo* info);
    /// The sensor's colour tile order; no validity check, always succeeds
    /// (none when the camera does not say).
    Error GetBayerFormat(BayerTileFormat* format);
    Error GetProperty(Property* property);
    Error SetProperty(const Property* property, bool broadcast);
    Error GetGPIOPinDirection(unsigned int pin, unsigned int* direction);
    Error SetGPIOPinDirection(unsigned int pin, unsigned int direction, bool broadcast);
    Error GetTriggerModeInfo(TriggerModeInfo* info);
    Error GetTriggerMode(TriggerMode* mode);
    Error SetTriggerMode(const TriggerMode* mode, bool broadcast);
    Error FireSoftwareTrigger(bool broadcast);
    Error GetTriggerDelayInfo(PropertyInfo* info);
    Error GetTriggerDelay(Property* delay);
    Error SetTriggerDelay(const Property* delay, bool broadcast);
    Error GetStrobeInfo(StrobeInfo* info);
    Error GetStrobe(StrobeControl* control);
    Error SetStrobe(const StrobeControl* control, bool broadcast);
    Error GetLUTInfo(LUTData* data);
    Error GetLUTBankInfo(unsigned int bank, bool* readSupported, bool* writeSupported);
    Error GetActiveLUTBank(unsigned int* activeBank);
    Error SetActiveLUTBank(unsigned int activeBank);
    Error EnableLUT(bool on);
    Error GetLUTChannel(unsigned int bank, unsigned int channel, unsigned int sizeEntries,
                        unsigned int* entries);
    Error SetLUTChannel(unsigned int bank, unsigned int channel, unsigned int sizeEntries,
                        const unsigned int* entries);
    Error GetMemoryChannel(unsigned int* currentChannel);
    Error SaveToMemoryChannel(unsigned int channel);
    Error RestoreFromMemoryChannel(unsigned int channel);
    Error GetMemoryChannelInfo(unsigned int* numChannels);
    Error GetEmbeddedImageInfo(EmbeddedImageInfo* info);
    Error SetEmbeddedImageInfo(EmbeddedImageInfo* info);
    Error WriteRegister(unsigned int address, unsigned int value, bool broadcast);
    Error ReadRegister(unsigned int address, unsigned int* value);
    Error WriteRegisterBlock(unsigned short addressHigh, unsigned int addressLow,
                             const unsigned int* buffer, unsigned int length);
    Error ReadRegisterBlock(unsigned short addressHigh, unsigned int addressLow,
                            unsigned int* buffer, unsigned int length);
    Error ReadBaseRegister(unsigned int offset, unsigned int* value);
    Error WriteBaseRegister(unsigned int offset, unsigned int value);
    Error GetCycleTime(TimeStamp* timeStamp);
    Error GetStats(CameraStats* stats);
    Error ResetStats();
    Error RegisterEvent(EventOptions* options);
    Error DeregisterEvent(EventOptions* options);
    Error RegisterAllEvents(EventOptions* options);
    Error DeregisterAllEvents();
    /// Whether the connected camera's bus carries camera events (USB 3, GigE).
    bool InterfaceSupportsEvents();
    /// An IEEE-754 single-precision pattern as a number; infinities and NaNs
    /// become the fixed values -99999 (negative infinity) and 99999.
    static double Convert32bitIEEEToFloat(unsigned int bits);
    /// Up to eight single-precision values of the array an inquiry pair
    /// describes; `*count` tells how many were stored, also on failure.
    Error ReadRegValues(unsigned int loInquiry, unsigned int hiInquiry, float* values,
                        unsigned int* count);

    /// Starts capture on IIDC cameras together and checks by their embedded
    /// cycle-time stamps that they take their frames in step; camera 0 is
    /// the reference.
    static Error StartSyncCapture(unsigned int numCameras,
                                  const std::vector<std::shared_ptr<CameraInternal>>& cameras,
                                  const ImageEventCallback* callbacks, const void** callbackData);
    /// One grab thread of the synchronised start: the first image of camera
    /// `index` into `images[index]`.
    static Error
    StartSyncCaptureImageHelper(const std::vector<std::shared_ptr<CameraInternal>>& cameras,
                                unsigned int index, std::shared_ptr<Image[]>& images);

protected:
    /// The validity check, then `call`; a failure of either comes back
    /// wrapped once, from `source` at `line`.
    template <typename Call> Error Forward(const char* source, int line, Call call);
    /// A failure passed up in type and text with itself as the cause.
    static Error Wrap(const char* source, int line, const Error& cause);
    /// The validity check (its failure wrapped), then a null `parameter`
    /// refused with `nullType` and `nullMessage`; both from `source` at `line`.
    Error CheckCall(const char* source, int line, const void* parameter, ErrorType nullType,
                    const char* nullMessage);
    /// The answer of an operation another part of the camera core brings.
    static Error NotImplemented(const char* source, int line);
    /// Refuses a connect while the engine streams: the old stream would keep
    /// feeding an object bound to another camera.
    Error RefuseWhileStreaming(const char* source, int line);
    /// Records identity and generation of the camera just bound.
    void MarkConnected(uint32_t serialNumber);
    /// Stops the engine whatever the camera answers; a stream must not outlive
    /// the connection it was started on.
    void StopEngine();

    std::atomic<bool> connected_{false};
    std::atomic<uint32_t> serialNumber_{0};
    // Guards the bus generation the camera was connected in: a connect sets
    // it while calls on other threads check it against the bus master's.
    Mutex generationMutex_;
    uint32_t generation_ QV2_GUARDED_BY(generationMutex_) = 0xFFFFFFFF;
    // The access object the feature objects were last bound to; its bus
    // decides what a disconnect gives back.
    std::shared_ptr<HardwareInterface> hardwareInterface_;
    uint32_t registerBase_ = 0;
    uint32_t secondBase_ = 0;
    CameraInfo cameraInfo_;

    std::shared_ptr<IOBase> ioBase_;
    std::shared_ptr<PropertyManager> propertyManager_;
    std::shared_ptr<Format7> format7_;
    std::shared_ptr<Trigger> trigger_;
    std::shared_ptr<Strobe> strobe_;
    std::shared_ptr<DcamFormat> dcamFormat_;
    std::shared_ptr<Iso> iso_;
    std::shared_ptr<Info> info_;
    std::shared_ptr<Lut> lut_;
    std::shared_ptr<MemoryChannel> memoryChannel_;
    std::shared_ptr<EventList> eventList_;

private:
    /// How long the synchronised start waits for one image of this camera,
    /// in milliseconds: a few frame intervals of its configured rate.
    int SyncImageWaitMs();
    /// RetrieveBuffer waiting at most `timeoutMs`.
    Error RetrieveBufferWithin(Image* image, int timeoutMs);
    // The steps of StartSyncCapture, in their order.
    using SyncCameras = std::vector<std::shared_ptr<CameraInternal>>;
    struct SyncFlush;
    /// The steps of the synchronised start before any camera is started.
    static Error PrepareSyncCapture(CameraInternal& camera);
    /// Every camera started; a failure stops those started before it.
    static Error StartSyncCameras(const SyncCameras& cameras, unsigned int numCameras);
    /// The images of the cameras' buffers taken, then transmission off.
    static void FlushSyncCameras(const SyncCameras& cameras, unsigned int numCameras,
                                 SyncFlush& flush);
    /// The images sent before transmission went off, taken too.
    static void SetAsideStaleImages(const SyncCameras& cameras, unsigned int numCameras,
                                    SyncFlush& flush);
    /// The flushed images released, then every camera switched on.
    static void RestartSyncCameras(const SyncCameras& cameras, unsigned int numCameras,
                                   SyncFlush& flush);
    /// One image of each camera, grabbed at once on a thread per camera.
    static void GrabSyncImages(const SyncCameras& cameras, unsigned int numCameras,
                               std::shared_ptr<Image[]>& syncImages, std::vector<Error>& grabbed);
    /// Every grab brought an image, and every image's stamp is in step with
    /// camera 0's.
    static Error CompareSyncTimeStamps(unsigned int numCameras,
                                       const std::shared_ptr<Image[]>& syncImages,
                                       const std::vector<Error>& grabbed);
    static void StopSyncCameras(const SyncCameras& cameras, unsigned int count);

    /// The feature objects bound through IOBase::SetIO; the event list has
    /// a binding of its own and is bound apart.
    std::array<IOBase*, 10> RegisterUsers();
    /// Every object that counts register failures, in the order the
    /// statistics reset clears them.
    std::array<IOBase*, 11> FailureCounters();
    /// One event-list call: refused without an event-capable bus, else
    /// `message` when the list answers anything but 0.
    template <typename Call> Error EventCall(int line, const char* message, Call call);

    bool busMasterReference_ = false;
};

/// A camera driven through its IIDC registers.
class IidcCameraInternal : public CameraInternal {
public:
    ~IidcCameraInternal() override;

    Error Connect(MRXGuid* guid) override;
    Error Disconnect() override;
    Error StartCapture(ImageEventCallback callback, const void* callbackData) override;
    Error GetConfiguration(QV2Config* config) override;
    Error SetConfiguration(const QV2Config* config) override;

    Error GetVideoModeAndFrameRateInfo(VideoMode videoMode, FrameRate frameRate, bool* supported);
    Error GetVideoModeAndFrameRate(VideoMode* videoMode, FrameRate* frameRate);
    Error SetVideoModeAndFrameRate(VideoMode videoMode, FrameRate frameRate);
    Error GetFormat7Info(Format7Info* info, bool* supported);
    Error ValidateFormat7Settings(const Format7ImageSettings* settings, bool* valid,
                                  Format7PacketInfo* packetInfo);
    Error GetFormat7Configuration(Format7ImageSettings* settings, unsigned int* packetSize,
                                  float* percentage);
    Error SetFormat7Configuration(const Format7ImageSettings* settings, unsigned int packetSize);
    Error SetFormat7Configuration(const Format7ImageSettings* settings, float percentage);

protected:
    /// Steps shared by both connects: the bus master initialised, the guid
    /// resolved (null: the first camera) and its access object. Failures
    /// come from `source`.
    struct Found {
        std::shared_ptr<HardwareInterface> hardwareInterface;
        uint32_t commandBase = 0;
        uint32_t serialNumber = 0;
    };
    Error FindCamera(const char* source, BusMaster* master, MRXGuid* guid, Found* found);
    /// The access object as a GigE Vision interface; null on any other bus.
    static GigEInterface* AsGigE(const std::shared_ptr<HardwareInterface>& hardwareInterface);
    /// The configuration query of the found camera.
    static Error QueryConfig(const char* source, Found* found);
    /// Binds the found camera's access object with both register bases.
    Error Bind(const char* source, const Found& found);

    /// The first steps of a capture start: the camera valid, not streaming,
    /// and its current video mode and frame rate.
    Error StartChecks(const char* source, VideoMode* videoMode, FrameRate* frameRate);
    /// What a capture start hands the stream engine.
    struct StreamLayout {
        uint32_t columns = 0;
        uint32_t rows = 0;
        uint32_t bitsPerPixel = 0;
        PixelFormat pixelFormat = PixelFormat::Mono8;
        uint32_t packetSize = 0;
        BayerTileFormat tile = BayerTileFormat::None;
    };
    /// The layout of the camera's Format 7 configuration; `colourFormats`
    /// lists the pixel formats whose tile order is read from the camera.
    Error Format7Layout(const char* source, std::initializer_list<PixelFormat> colourFormats,
                        StreamLayout* layout);
    /// The layout of a fixed video mode at a frame rate.
    Error FixedModeLayout(VideoMode videoMode, FrameRate frameRate, StreamLayout* layout);
    /// Image and buffer size, packet size and image parameters into the
    /// stream engine; they stay there when a later step fails.
    Error ApplyStreamLayout(const char* source, const StreamLayout& layout);
    /// Starts the stream engine with the callback; type 33 on failure.
    Error StartEngine(const char* source, ImageEventCallback callback, const void* callbackData);
};

template <typename Call> Error CameraInternal::Forward(const char* source, int line, Call call)
{
    const Error validity = CheckValidity();
    if (validity != ErrorType::Ok) {
        return Wrap(source, line, validity);
    }
    const Error result = call();
    if (result != ErrorType::Ok) {
        return Wrap(source, line, result);
    }
    return InternalError(ErrorType::Ok);
}

}  // namespace Quilvex2

/// The check each operation of the public camera classes (Camera, GigECamera)
/// makes first: their cell holding the camera core is never missing while
/// the object lives, but a missing one gives type 10 with the class's own
/// text instead of a crash.
#define QV2_CHECK_CAMERA_CELL(message)                                                             \
    if (!cell_) {                                                                                  \
        return QV2_ERROR(ErrorType::MemoryAllocationFailed, message);                              \
    }
