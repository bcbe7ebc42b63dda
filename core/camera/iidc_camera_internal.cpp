// Connecting and disconnecting a camera driven through its IIDC registers,
// its capture configuration and its video modes.
#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>

#include "core/bus/bus_master.h"
#include "core/camera/camera_internal.h"
#include "core/camera/iso.h"
#include "core/error/internal_error.h"
#include "core/features/dcam_format.h"
#include "core/features/format7.h"
#include "core/features/info.h"
#include "core/features/io_base.h"
#include "core/hal/adapters/gige_interface.h"
#include "core/hal/adapters/hardware_interface.h"
#include "core/hal/adapters/ieee1394_interface.h"

namespace Quilvex2 {

namespace {

// Source name put into the errors this class raises for itself; the shared steps take it as an
// argument, so another caller's errors carry that caller's name.
constexpr char kErrorSource[] = "IidcCameraInternal";
// The register space of the camera starts this far below its command registers.
constexpr uint32_t kCommandBaseOffset = 0x10000000;
constexpr uint32_t kSecondBase = 0xF0000000;
// ISO_CHANNEL_ISO_SPEED at the standard command base, whatever base the camera reports.
constexpr uint32_t kIsoSpeedAddressLow = 0xF0F0060C;
constexpr uint16_t kIsoSpeedAddressHigh = 0xFFFF;
// Clears the two speed fields, bits 24 to 25 and bits 0 to 2, and leaves all other bits of the
// register as they were read.
constexpr uint32_t kIsoSpeedKeep = 0xFCFFFFF8;
// Multiplying a code by this puts it into both fields at once: code 3 gives 0x03000003. Codes stay
// at 3 or below, so the upper copy fits its two bits.
constexpr uint32_t kIsoSpeedBoth = 0x01000001;
constexpr uint32_t kNameLength = 512;

/// The ISO speed code for the camera's fastest bus speed.
uint32_t IsoSpeedCode(int maximumBusSpeed)
{
    // The result is a code, not the speed value itself: 1 and 2 map to themselves, 4 maps to 3,
    // and everything else, 0 and 3 included, falls back to code 0.
    switch (maximumBusSpeed) {
    case 1:
        return 1;
    case 2:
        return 2;
    case 4:
        return 3;
    default:
        return 0;
    }
}

bool IsOneOf(PixelFormat format, std::initializer_list<PixelFormat> formats)
{
    return std::find(formats.begin(), formats.end(), format) != formats.end();
}

}  // namespace

// Null unless the object is of the GigE class and also reports a GigE bus; a null shared pointer
// gives null as well. The result is borrowed: it stays valid only while someone holds the shared
// pointer it came from.
GigEInterface*
IidcCameraInternal::AsGigE(const std::shared_ptr<HardwareInterface>& hardwareInterface)
{
    auto* gige = dynamic_cast<GigEInterface*>(hardwareInterface.get());
    if (gige == nullptr || gige->GetInterfaceType() != InterfaceType::GigE) {
        return nullptr;
    }
    return gige;
}

// Ends a stream and gives up control if the owner did not disconnect first. The error is dropped,
// since a destructor cannot return it; on an unconnected object the call returns at once. Inside a
// destructor the call resolves to this class's version, even where a derived class overrides it.
IidcCameraInternal::~IidcCameraInternal()
{
    Disconnect();
}

// Resolves the camera to its access object through the bus master. A null `guid` means the first
// camera, index 0. On success `found->hardwareInterface` is set and non-null; the errors carry
// `source`, the name the caller passes in.
Error IidcCameraInternal::FindCamera(const char* source, BusMaster* master, MRXGuid* guid,
                                     Found* found)
{
    const Error initialized = master->Initialize();
    if (initialized != ErrorType::Ok) {
        return InternalError(__LINE__, source, __DATE__, __TIME__, ErrorType::InitFailed,
                             InternalError(initialized),
                             "Failed to initialize Bus Manager object.");
    }
    MRXGuid identity;
    if (guid != nullptr) {
        identity = *guid;
    } else {
        const Error first = master->GetCameraFromIndex(0, &identity);
        if (first != ErrorType::Ok) {
            return InternalError(__LINE__, source, __DATE__, __TIME__, ErrorType::BusMasterFailure,
                                 InternalError(first),
                                 "Failed to retrieve MRXGuid of the first camera.");
        }
    }
    found->hardwareInterface = master->GetHwInterfaceFromGuid(identity);
    if (!found->hardwareInterface) {
        return InternalError(__LINE__, source, __DATE__, __TIME__, ErrorType::BusMasterFailure,
                             "Failed to retrieve interface to the specified camera.");
    }
    return InternalError(ErrorType::Ok);
}

// Reads what the camera says about itself through `found->hardwareInterface`, so FindCamera has to
// succeed first. Only the command base and the serial number are kept in `found`; the vendor, the
// software number and the names come back from the same call and are dropped.
Error IidcCameraInternal::QueryConfig(const char* source, Found* found)
{
    uint32_t vendorId = 0;
    uint32_t unitSoftware = 0;
    uint32_t further = 0;
    char vendorName[kNameLength] = {};
    char modelName[kNameLength] = {};
    uint32_t vendorLength = kNameLength;
    uint32_t modelLength = kNameLength;
    const HALError status = found->hardwareInterface->GetConfigInfo(
        &found->commandBase, &vendorId, &found->serialNumber, &unitSoftware, &further, vendorName,
        modelName, &vendorLength, &modelLength);
    if (status != kHalSuccess) {
        return InternalError(__LINE__, source, __DATE__, __TIME__, ErrorType::LowLevelFailure,
                             "Could not retrieve configuration information from the camera. "
                             "Error: 0x%x.",
                             static_cast<unsigned>(status));
    }
    return InternalError(ErrorType::Ok);
}

// Points the register access at the found camera. The base is derived with 32-bit wrap-around: a
// command base of 0xF0F00000 gives 0xE0F00000, and 0x00F00000 gives 0xF0F00000. Needs the command
// base from QueryConfig, so it is the last of the three connect steps.
Error IidcCameraInternal::Bind(const char* source, const Found& found)
{
    registerBase_ = found.commandBase - kCommandBaseOffset;  // wraps below zero on purpose
    secondBase_ = kSecondBase;
    const Error bound = SetAllIO(found.hardwareInterface, registerBase_, secondBase_);
    if (bound != ErrorType::Ok) {
        return Wrap(source, __LINE__, bound);
    }
    return InternalError(ErrorType::Ok);
}

// Runs FindCamera, QueryConfig and Bind in that order, each using what the one before put into
// `found`, then takes GigE control, marks the object connected and tunes the bus speed on IEEE
// 1394. A running stream refuses the call, because the steps below would swap the access object
// under it.
Error IidcCameraInternal::Connect(MRXGuid* guid)
{
    const Error streaming = RefuseWhileStreaming(kErrorSource, __LINE__);
    if (streaming != ErrorType::Ok) {
        return streaming;
    }
    Found found;
    {
        // The bus master is held only for this block; `found` keeps its own shared pointer to the
        // interface, which is still needed below it.
        BusMasterReference master;
        Error step = FindCamera(kErrorSource, master.get(), guid, &found);
        if (step == ErrorType::Ok) {
            step = QueryConfig(kErrorSource, &found);
        }
        if (step == ErrorType::Ok) {
            step = Bind(kErrorSource, found);
        }
        if (step != ErrorType::Ok) {
            return step;
        }
        if (GigEInterface* gige = AsGigE(found.hardwareInterface)) {
            // Another host holding control does not stop the connect.
            gige->WriteGVCPRegister(kCcpRegister, kCcpControl, false);
        }
        // Reached only after all three steps have succeeded, so a failed connect never marks the
        // object connected.
        MarkConnected(found.serialNumber);
    }
    cameraInfo_ = CameraInfo();
    info_->GetCameraInfo(&cameraInfo_);  // a partial record does not fail the connect

    // Only an IEEE 1394 camera gets its speed set up here. Every step is best effort: a call that
    // fails is passed over and the connect still succeeds.
    auto* ieee1394 = dynamic_cast<IEEE1394Interface*>(found.hardwareInterface.get());
    if (ieee1394 != nullptr && ieee1394->GetInterfaceType() == InterfaceType::Ieee1394) {
        unsigned value = 0;
        if (ieee1394->ReadQuadlet(kIsoSpeedAddressLow, kIsoSpeedAddressHigh, &value) ==
            kHalSuccess) {
            // Example: a register of 0x07000005 and code 2 give 0x04000000 after the mask and
            // 0x06000002 after the code goes in. Without the mask the old speed bits would be
            // mixed with the new ones.
            value &= kIsoSpeedKeep;
            value |= IsoSpeedCode(static_cast<int>(cameraInfo_.maxBusSpeed)) * kIsoSpeedBoth;
            ieee1394->WriteQuadlet(kIsoSpeedAddressLow, kIsoSpeedAddressHigh, value, false);
        }
        unsigned fastest = 0;
        if (ieee1394->GetMaxBusSpeed(&fastest) == kHalSuccess) {
            ieee1394->SetBusSpeed(fastest);
        }
    }
    return InternalError(ErrorType::Ok);
}

// Stops the stream, releases GigE control, then lets go of the register access. The order matters:
// a stream must not outlive the access objects, and control can only be released while the
// interface is still held.
Error IidcCameraInternal::Disconnect()
{
    if (!connected_.load()) {
        return QV2_ERROR(ErrorType::NotConnected, "Camera object is not connected to a camera.");
    }
    // A camera that was not streaming answers IsochNotStarted, which is a normal case here and not
    // a failure.
    const Error stopped = StopCapture();
    if (stopped != ErrorType::Ok && stopped != ErrorType::IsochNotStarted) {
        // The camera may be gone (its generation moved on): the stream ends
        // here all the same, so that no completion reaches a released object.
        StopEngine();
        connected_.store(false);
        return QV2_ERROR_WRAP(stopped);
    }
    // Decided by the bus of the access object itself: the cached camera
    // information may not have been filled.
    if (GigEInterface* gige = AsGigE(hardwareInterface_)) {
        gige->WriteGVCPRegister(kCcpRegister, kCcpRelease, false);  // refused: nothing to undo
    }
    const Error released = ReleaseAllIO();
    connected_.store(false);
    if (released != ErrorType::Ok) {
        return QV2_ERROR_WRAP(released);
    }
    serialNumber_.store(0);
    cameraInfo_ = CameraInfo();
    return InternalError(ErrorType::Ok);
}

// The common gate before a start: the object must be usable, no stream may be running, and the
// camera must tell its current mode. The mode and frame rate go to the caller, who picks the
// layout from them. No stream setting has been touched when it fails.
Error IidcCameraInternal::StartChecks(const char* source, VideoMode* videoMode,
                                      FrameRate* frameRate)
{
    const Error validity = CheckValidity();
    if (validity != ErrorType::Ok) {
        return Wrap(source, __LINE__, validity);
    }
    const Error streaming = RefuseWhileStreaming(source, __LINE__);
    if (streaming != ErrorType::Ok) {
        return streaming;
    }
    const Error current = GetVideoModeAndFrameRate(videoMode, frameRate);
    if (current != ErrorType::Ok) {
        return InternalError(__LINE__, source, __DATE__, __TIME__, ErrorType::IidcFailure,
                             InternalError(current),
                             "Could not get the current video mode and frame rate.");
    }
    return InternalError(ErrorType::Ok);
}

// Works out a StreamLayout from the camera's current mode, hands it to the engine, then starts the
// engine. The layout must be applied first, because buffers and images are sized from it and the
// engine refuses new image parameters once it streams.
Error IidcCameraInternal::StartCapture(ImageEventCallback callback, const void* callbackData)
{
    VideoMode videoMode = VideoMode::Format7;
    FrameRate frameRate = FrameRate::Format7;
    const Error checked = StartChecks(kErrorSource, &videoMode, &frameRate);
    if (checked != ErrorType::Ok) {
        return checked;
    }
    StreamLayout layout;
    if (videoMode == VideoMode::Format7) {
        const Error format7 = Format7Layout(
            kErrorSource,
            {PixelFormat::Raw8, PixelFormat::Raw12, PixelFormat::Raw16, PixelFormat::RGB8},
            &layout);
        if (format7 != ErrorType::Ok) {
            return format7;
        }
    } else {
        const Error fixed = FixedModeLayout(videoMode, frameRate, &layout);
        if (fixed != ErrorType::Ok) {
            return fixed;
        }
    }
    const Error applied = ApplyStreamLayout(kErrorSource, layout);
    if (applied != ErrorType::Ok) {
        return applied;
    }
    // The stream goes at the bus's fastest speed unless the application chose one.
    QV2Config config;
    GetConfiguration(&config);
    if (config.isochronousBusSpeed == static_cast<uint32_t>(BUSSPEED_ANY) ||
        config.isochronousBusSpeed == static_cast<uint32_t>(BUSSPEED_SPEED_UNKNOWN)) {
        const Error speed = iso_->SetIsochronousBusSpeed(BUSSPEED_S_FASTEST);
        if (speed != ErrorType::Ok) {
            return QV2_ERROR_CAUSE(ErrorType::Failed, speed,
                                   "Failed to set isochronous bus speed to BUSSPEED_S_FASTEST.");
        }
    }
    return StartEngine(kErrorSource, callback, callbackData);
}

// Derives the layout from mode and frame rate: the mode alone gives the dimensions, mode and rate
// together the packet size, and the mode plus the presence of white balance the pixel format.
Error IidcCameraInternal::FixedModeLayout(VideoMode videoMode, FrameRate frameRate,
                                          StreamLayout* layout)
{
    const Error dimensions = DcamFormat::GetImageDimensions(videoMode, &layout->columns,
                                                            &layout->rows, &layout->bitsPerPixel);
    if (dimensions != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::IidcFailure, dimensions,
                               "Could not get image size for the specified DCAM format.");
    }
    uint32_t quadlets = 0;
    const Error packet = DcamFormat::GetPacketSize(videoMode, frameRate, &quadlets);
    if (packet != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::InvalidPacketSize, packet,
                               "Could not calculate packet size for the specified DCAM format "
                               "(%d, %d).",
                               static_cast<int>(videoMode), static_cast<int>(frameRate));
    }
    // The lookup can succeed and still say that this mode has no packet size at this rate. That
    // marker is caught before the multiplication below would turn it into a byte count.
    if (quadlets == DcamFormat::kUnavailable) {
        return QV2_ERROR(ErrorType::InvalidPacketSize,
                         "Could not calculate packet size for the specified DCAM format (%d, %d).",
                         static_cast<int>(videoMode), static_cast<int>(frameRate));
    }
    // Quadlets are 4 bytes each: 320 quadlets make a packet of 1280 bytes.
    layout->packetSize = quadlets * 4;
    // A camera with white balance has a colour sensor: its mono modes carry
    // the raw mosaic.
    PropertyInfo whiteBalance{};
    whiteBalance.type = WHITE_BALANCE;
    // A property that cannot be read counts as absent, so the camera is then treated as
    // monochrome.
    const bool colour = GetPropertyInfo(&whiteBalance) == ErrorType::Ok && whiteBalance.present;
    const Error format =
        DcamFormat::GetPixelFormatFromVideoMode(videoMode, colour, &layout->pixelFormat);
    if (format != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::IidcFailure, format,
                               "Error calculating pixel format from video mode.");
    }
    if (IsOneOf(layout->pixelFormat,
                {PixelFormat::Raw8, PixelFormat::Raw12, PixelFormat::Raw16, PixelFormat::RGB8})) {
        GetBayerFormat(&layout->tile);
    }
    return InternalError(ErrorType::Ok);
}

// Fills the layout from the camera's current Format 7 configuration. The caller chooses which
// pixel formats need the Bayer tile; for those a tile that cannot be read fails the whole call,
// and for the others the tile stays None.
Error IidcCameraInternal::Format7Layout(const char* source,
                                        std::initializer_list<PixelFormat> colourFormats,
                                        StreamLayout* layout)
{
    Format7ImageSettings settings{};
    unsigned int packetSize = 0;
    float percentage = 0.0F;
    const Error configuration = GetFormat7Configuration(&settings, &packetSize, &percentage);
    if (configuration != ErrorType::Ok) {
        return InternalError(__LINE__, source, __DATE__, __TIME__, ErrorType::IidcFailure,
                             InternalError(configuration),
                             "Could not get the Format7 configuration.");
    }
    layout->columns = settings.width;
    layout->rows = settings.height;
    layout->pixelFormat = settings.pixelFormat;
    layout->packetSize = packetSize;
    const Error bits = Format7::GetBitsPerPixel(settings.pixelFormat, &layout->bitsPerPixel);
    if (bits != ErrorType::Ok) {
        return InternalError(__LINE__, source, __DATE__, __TIME__, ErrorType::Failed,
                             InternalError(bits),
                             "Could not get bpp value of specified pixel format.");
    }
    layout->tile = BayerTileFormat::None;
    if (IsOneOf(settings.pixelFormat, colourFormats)) {
        const Error tile = GetBayerFormat(&layout->tile);
        if (tile != ErrorType::Ok) {
            return InternalError(__LINE__, source, __DATE__, __TIME__, ErrorType::IidcFailure,
                                 InternalError(tile), "Error getting bayer format.");
        }
    }
    return InternalError(ErrorType::Ok);
}

// Passes the layout to the engine in four steps and stops at the first that fails, leaving the
// earlier ones applied. Example: 1920 x 1080 at 12 bits is 24883200 bits, so buffer and image size
// become 3110400 bytes.
Error IidcCameraInternal::ApplyStreamLayout(const char* source, const StreamLayout& layout)
{
    // The sizes come from the camera: a layout whose size does not fit the
    // stream's 32-bit sizes is refused rather than wrapped.
    const uint64_t bits = uint64_t{layout.columns} * layout.rows * layout.bitsPerPixel;
    if ((bits >> 3) > std::numeric_limits<uint32_t>::max()) {
        return InternalError(__LINE__, source, __DATE__, __TIME__, ErrorType::IidcFailure,
                             "The image of %u x %u pixels at %u bits per pixel is too large.",
                             layout.columns, layout.rows, layout.bitsPerPixel);
    }
    const auto imageSize = static_cast<uint32_t>(bits >> 3);
    const auto failed = [&](const Error& cause, const char* message, uint32_t value) {
        return InternalError(__LINE__, source, __DATE__, __TIME__, ErrorType::IidcFailure,
                             InternalError(cause), message, value);
    };
    // The engine ignores this size without an error while the application's own buffers are in
    // use; the image size below is stored in both cases.
    Error step = iso_->SetBufferSize(imageSize);
    if (step != ErrorType::Ok) {
        return failed(step, "Error setting buffer size of %u.", imageSize);
    }
    step = iso_->SetImageSize(imageSize);
    if (step != ErrorType::Ok) {
        return failed(step, "Error setting actual image size of %u.", imageSize);
    }
    // A packet size of 0 would stop the start; 8 bytes is the smallest packet.
    step = iso_->SetPacketSize(layout.packetSize == 0 ? 8 : layout.packetSize);
    if (step != ErrorType::Ok) {
        return failed(step, "Error setting packet size of %u.", layout.packetSize);
    }
    step = iso_->SetImageParameters(layout.rows, layout.columns, layout.bitsPerPixel,
                                    layout.pixelFormat, layout.tile);
    if (step != ErrorType::Ok) {
        return InternalError(__LINE__, source, __DATE__, __TIME__, ErrorType::IidcFailure,
                             InternalError(step), "Error setting current image settings.");
    }
    return InternalError(ErrorType::Ok);
}

Error IidcCameraInternal::StartEngine(const char* source, ImageEventCallback callback,
                                      const void* callbackData)
{
    // The caller's reference keeps the engine for the whole start.
    const std::shared_ptr<Iso> iso = iso_;
    const Error started = iso->StartIsochronous(callback, callbackData, iso);
    if (started != ErrorType::Ok) {
        return InternalError(__LINE__, source, __DATE__, __TIME__, ErrorType::IsochStartFailed,
                             InternalError(started), "Error starting isochronous stream.");
    }
    return InternalError(ErrorType::Ok);
}

// --- Capture configuration ---

Error IidcCameraInternal::GetConfiguration(QV2Config* config)
{
    const Error validity = CheckValidity();
    if (validity != ErrorType::Ok) {
        return QV2_ERROR_WRAP(validity);
    }
    if (config == nullptr) {
        return QV2_ERROR(ErrorType::Failed, "Invalid argument == NULL.");
    }
    // One row per field, run in this order. The lambdas write straight into `config`, so when a
    // row fails the fields before it hold new values and the ones after it are untouched.
    const struct {
        std::function<Error()> read;
        const char* failure;
    } steps[] = {
        {[&] { return iso_->GetNumBuffers(&config->bufferCount); },
         "Failed getting the number of buffers."},
        {[&] { return iso_->GetMinImageNotifications(&config->minImageNotificationCount); },
         "Failed getting the number of image notifications."},
        {[&] { return iso_->GetImageNotifications(&config->imageNotificationCount); },
         "Failed getting the number of image notifications."},
        {[&] { return iso_->GetGrabTimeout(&config->grabTimeout); },
         "Failed getting the grab timeout."},
        {[&] { return iso_->GetGrabMode(&config->grabMode); },
         "Failed to get the current grab mode."},
        {[&] { return iso_->GetHighPerformanceRetrieve(&config->highPerformanceRetrieve); },
         "Failed to get the performance setting."},
        {[&] { return iso_->GetBandwidthAllocation(&config->bandwidthAllocation); },
         "Failed to get bandwidth allocation information."},
        {[&] {
             // The engine reports an enum and the record holds a plain number, so the value passes
             // through a local. It is stored even if the read fails, and is then
             // BUSSPEED_SPEED_UNKNOWN, as the engine writes nothing on failure.
             BusSpeed speed = BUSSPEED_SPEED_UNKNOWN;
             const Error read = iso_->GetIsochronousBusSpeed(&speed);
             config->isochronousBusSpeed = static_cast<uint32_t>(speed);
             return read;
         },
         "Failed to get isochronous bus speed."},
        {[&] { return ioBase_->GetAsyncTimeout(&config->asyncTimeout); },
         "Failed to get asynchronous read/write timeout."},
        {[&] { return ioBase_->GetAsyncRetries(&config->asyncRetries); },
         "Failed to get asynchronous read/write retries."},
    };
    for (const auto& step : steps) {
        const Error result = step.read();
        if (result != ErrorType::Ok) {
            return QV2_ERROR_CAUSE(ErrorType::Failed, result, "%s", step.failure);
        }
    }
    return InternalError(ErrorType::Ok);
}

Error IidcCameraInternal::SetConfiguration(const QV2Config* config)
{
    const Error validity = CheckValidity();
    if (validity != ErrorType::Ok) {
        return QV2_ERROR_WRAP(validity);
    }
    if (config == nullptr) {
        return QV2_ERROR(ErrorType::Failed, "Invalid argument == NULL.");
    }
    QV2Config current;
    // A camera whose settings cannot be read is refused here, before anything has been written.
    const Error read = GetConfiguration(&current);
    if (read != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::Failed, read, "Could not read current configuration.");
    }
    // Both values mean that the caller has no wish, so the speed in force stays.
    const auto keepsSpeed = [](uint32_t speed) {
        return speed == static_cast<uint32_t>(BUSSPEED_ANY) ||
               speed == static_cast<uint32_t>(BUSSPEED_SPEED_UNKNOWN);
    };
    // A row is skipped when its field holds the value for "not given": 0 buffers, an unspecified
    // timeout or grab mode, an open bus speed. Rows marked true have no such value and are written
    // each time. Bandwidth 2 is what GetBandwidthAllocation reports when the setting is not
    // supported; writing back a record that was read skips the row, where the engine would refuse
    // the value.
    const struct {
        bool apply;
        std::function<Error()> write;
        const char* failure;
    } steps[] = {
        {config->bufferCount != 0, [&] { return iso_->SetNumBuffers(config->bufferCount); },
         "Failed setting number of buffers."},
        {true, [&] { return iso_->SetImageNotifications(config->imageNotificationCount); },
         "Failed setting number of image notifications."},
        {config->grabTimeout != GRAB_TIMEOUT_UNSPECIFIED,
         [&] { return iso_->SetGrabTimeout(config->grabTimeout); },
         "Failed setting the grab timeout."},
        {config->grabMode != GRABMODE_UNSPECIFIED,
         [&] { return iso_->SetGrabMode(config->grabMode); }, "Failed setting the grab mode."},
        {true, [&] { return iso_->SetHighPerformanceRetrieve(config->highPerformanceRetrieve); },
         "Failed setting high performance retrieve buffer."},
        {config->bandwidthAllocation != 2 && config->bandwidthAllocation != 3,
         [&] { return iso_->SetBandwidthAllocation(config->bandwidthAllocation); },
         "Failed to allocate bandwidth."},
        {!keepsSpeed(config->isochronousBusSpeed),
         [&] {
             return iso_->SetIsochronousBusSpeed(
                 static_cast<BusSpeed>(config->isochronousBusSpeed));
         },
         "Failed to set isochronous bus speed."},
        {!keepsSpeed(config->asynchronousBusSpeed),
         [&] { return ioBase_->SetBusSpeed(static_cast<BusSpeed>(config->asynchronousBusSpeed)); },
         "Failed to set asynchronous bus speed."},
        {true, [&] { return ioBase_->SetAsyncTimeout(config->asyncTimeout); },
         "Failed to set asynchronous read/write timeout."},
        {true, [&] { return ioBase_->SetAsyncRetries(config->asyncRetries); },
         "Failed to set asynchronous read/write retries."},
    };
    // Stops at the first failure and undoes nothing. A notification count of 2, for example, is
    // refused in the second row, after the buffer count in the first has already been taken.
    for (const auto& step : steps) {
        if (!step.apply) {
            continue;
        }
        const Error result = step.write();
        if (result != ErrorType::Ok) {
            return QV2_ERROR_CAUSE(ErrorType::Failed, result, "%s", step.failure);
        }
    }
    return InternalError(ErrorType::Ok);
}

// --- Video modes and Format 7 ---

Error IidcCameraInternal::GetVideoModeAndFrameRateInfo(VideoMode videoMode, FrameRate frameRate,
                                                       bool* supported)
{
    return Forward(kErrorSource, __LINE__, [&] {
        return dcamFormat_->GetVideoModeAndFrameRateInfo(videoMode, frameRate, supported);
    });
}

Error IidcCameraInternal::GetVideoModeAndFrameRate(VideoMode* videoMode, FrameRate* frameRate)
{
    return Forward(kErrorSource, __LINE__,
                   [&] { return dcamFormat_->GetVideoModeAndFrameRate(videoMode, frameRate); });
}

Error IidcCameraInternal::SetVideoModeAndFrameRate(VideoMode videoMode, FrameRate frameRate)
{
    return Forward(kErrorSource, __LINE__,
                   [&] { return dcamFormat_->SetVideoModeAndFrameRate(videoMode, frameRate); });
}

Error IidcCameraInternal::GetFormat7Info(Format7Info* info, bool* supported)
{
    return Forward(kErrorSource, __LINE__,
                   [&] { return format7_->GetFormat7Info(info, supported); });
}

Error IidcCameraInternal::ValidateFormat7Settings(const Format7ImageSettings* settings, bool* valid,
                                                  Format7PacketInfo* packetInfo)
{
    return Forward(kErrorSource, __LINE__,
                   [&] { return format7_->ValidateFormat7Settings(settings, valid, packetInfo); });
}

// Format7Layout sizes the stream from these values, so what is reported here decides the buffer
// size at the next start.
Error IidcCameraInternal::GetFormat7Configuration(Format7ImageSettings* settings,
                                                  unsigned int* packetSize, float* percentage)
{
    return Forward(kErrorSource, __LINE__, [&] {
        return format7_->GetFormat7Configuration(settings, packetSize, percentage);
    });
}

// Sets the image settings with a packet size in bytes. Refused while streaming, because the
// running stream's buffers and image geometry were laid out from the old settings. The overload is
// chosen by type: the packet argument must be an unsigned int here and a float in the other, and a
// plain int or a double is ambiguous.
Error IidcCameraInternal::SetFormat7Configuration(const Format7ImageSettings* settings,
                                                  unsigned int packetSize)
{
    const Error streaming = RefuseWhileStreaming(kErrorSource, __LINE__);
    if (streaming != ErrorType::Ok) {
        return streaming;
    }
    return Forward(kErrorSource, __LINE__,
                   [&] { return format7_->SetFormat7Configuration(settings, packetSize); });
}

Error IidcCameraInternal::SetFormat7Configuration(const Format7ImageSettings* settings,
                                                  float percentage)
{
    const Error streaming = RefuseWhileStreaming(kErrorSource, __LINE__);
    if (streaming != ErrorType::Ok) {
        return streaming;
    }
    return Forward(kErrorSource, __LINE__,
                   [&] { return format7_->SetFormat7Configuration(settings, percentage); });
}

}  // namespace Quilvex2
