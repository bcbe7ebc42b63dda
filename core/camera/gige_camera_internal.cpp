// Connecting a GigE Vision camera and its GigE Vision register access.
#include "core/camera/gige_camera_internal.h"

#include "core/bus/bus_master.h"
#include "core/camera/iso.h"
#include "core/error/internal_error.h"
#include "core/features/info.h"
#include "core/features/io_base.h"
#include "core/hal/adapters/gige_interface.h"
#include "core/hal/adapters/hardware_interface.h"

namespace Quilvex2 {

namespace {

constexpr char kErrorSource[] = "GigECameraInternal";
// Stream channel 0's destination address (SCDA0).
constexpr uint32_t kScda0 = 0x0D18;
// 224.0.0.0/4.
constexpr uint32_t kMulticastMask = 0xF0000000;
constexpr uint32_t kMulticastNet = 0xE0000000;

Error NotGigE(int line)
{
    return InternalError(line, kErrorSource, __DATE__, __TIME__, ErrorType::InvalidParameter,
                         "Specified camera is not a GigE Vision camera!");
}

}  // namespace

bool GigECameraInternal::IsMulticast(uint32_t address)
{
    return (address & kMulticastMask) == kMulticastNet;
}

Error GigECameraInternal::Connect(MRXGuid* guid)
{
    const Error streaming = RefuseWhileStreaming(kErrorSource, __LINE__);
    if (streaming != ErrorType::Ok) {
        return streaming;
    }
    Found found;
    GigEInterface* gige = nullptr;
    {
        const BusMasterReference master;
        Error step = FindCamera(kErrorSource, master.get(), guid, &found);
        if (step == ErrorType::Ok) {
            // Tested before anything is bound: a refused camera leaves the
            // object as it was.
            gige = AsGigE(found.hardwareInterface);
            if (gige == nullptr) {
                step = NotGigE(__LINE__);
            }
        }
        if (step == ErrorType::Ok) {
            step = QueryConfig(kErrorSource, &found);
        }
        if (step == ErrorType::Ok) {
            step = Bind(kErrorSource, found);
        }
        if (step == ErrorType::Ok) {
            MarkConnected(found.serialNumber);
        }
        if (step != ErrorType::Ok) {
            return step;
        }
    }
    // What an earlier connect decided does not hold for this camera.
    iso_->SetReceiverMode(false);
    iso_->SetMulticastAddress(0);
    if (gige->WriteGVCPRegister(kCcpRegister, kCcpControl, false) != kHalSuccess) {
        BecomeReceiverIfMulticast();
    }
    cameraInfo_ = CameraInfo();
    info_->GetCameraInfo(&cameraInfo_);  // a partial record does not fail the connect
    return InternalError(ErrorType::Ok);
}

void GigECameraInternal::BecomeReceiverIfMulticast()
{
    uint32_t destination = 0;
    if (ioBase_->ReadGVCPRegister(kScda0, &destination) != ErrorType::Ok ||
        !IsMulticast(destination)) {
        return;
    }
    iso_->SetReceiverMode(true);
    // The group the stream joins when it starts.
    iso_->SetMulticastAddress(destination);
}

// --- GigE Vision registers and memory ---

Error GigECameraInternal::WriteGVCPRegister(unsigned int address, unsigned int value, bool)
{
    // Never broadcast: the write goes to this camera alone.
    return Forward(kErrorSource, __LINE__,
                   [&] { return ioBase_->WriteGVCPRegister(address, value, false); });
}

Error GigECameraInternal::ReadGVCPRegister(unsigned int address, unsigned int* value)
{
    return Forward(kErrorSource, __LINE__,
                   [&] { return ioBase_->ReadGVCPRegister(address, value); });
}

Error GigECameraInternal::WriteGVCPRegisterBlock(unsigned int address, const unsigned int* values,
                                                 unsigned int count)
{
    return Forward(kErrorSource, __LINE__,
                   [&] { return ioBase_->WriteGVCPRegisterBlock(address, values, count); });
}

Error GigECameraInternal::ReadGVCPRegisterBlock(unsigned int address, unsigned int* values,
                                                unsigned int count)
{
    return Forward(kErrorSource, __LINE__,
                   [&] { return ioBase_->ReadGVCPRegisterBlock(address, values, count); });
}

Error GigECameraInternal::WriteGVCPMemory(unsigned int address, const unsigned char* data,
                                          unsigned int length)
{
    return Forward(kErrorSource, __LINE__,
                   [&] { return ioBase_->WriteGVCPMemory(address, data, length); });
}

Error GigECameraInternal::ReadGVCPMemory(unsigned int address, unsigned char* data,
                                         unsigned int length)
{
    return Forward(kErrorSource, __LINE__,
                   [&] { return ioBase_->ReadGVCPMemory(address, data, length); });
}

Error GigECameraInternal::StartCapture(ImageEventCallback callback, const void* callbackData)
{
    VideoMode videoMode = VideoMode::Format7;
    FrameRate frameRate = FrameRate::Format7;
    const Error checked = StartChecks(kErrorSource, &videoMode, &frameRate);
    if (checked != ErrorType::Ok) {
        return checked;
    }
    if (videoMode != VideoMode::Format7) {
        return QV2_ERROR(ErrorType::InvalidMode,
                         "Camera does not appear to be set in the correct mode");
    }
    StreamLayout layout;
    Error step = Format7Layout(
        kErrorSource, {PixelFormat::Raw8, PixelFormat::Raw12, PixelFormat::Raw16}, &layout);
    if (step == ErrorType::Ok) {
        step = ApplyStreamLayout(kErrorSource, layout);
    }
    if (step != ErrorType::Ok) {
        return step;
    }
    const Error speed = iso_->SetIsochronousBusSpeed(BUSSPEED_S_FASTEST);
    if (speed != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::Failed, speed,
                               "Failed to set bus speed to BUSSPEED_S_FASTEST.");
    }
    return StartEngine(kErrorSource, callback, callbackData);
}

Error GigECameraInternal::DiscoverGigEPacketSize(unsigned int* packetSize)
{
    return Forward(kErrorSource, __LINE__, [&]() -> Error {
        if (packetSize == nullptr) {
            return QV2_ERROR(ErrorType::InvalidParameter, "Packet size parameter is NULL");
        }
        if (iso_->IsStreaming()) {
            // The discovery's test packets use stream channel 0.
            return QV2_ERROR(ErrorType::IsochAlreadyStarted,
                             "Unable to discover packet size if camera is already streaming.");
        }
        const Error discovered = ioBase_->DiscoverGigEPacketSize(packetSize);
        if (discovered != ErrorType::Ok) {
            return QV2_ERROR_CAUSE(ErrorType::Failed, discovered,
                                   "Failed to discover GigE packet size");
        }
        return InternalError(ErrorType::Ok);
    });
}

Error GigECameraInternal::GetCycleTime(TimeStamp*)
{
    return QV2_ERROR(ErrorType::InvalidParameter,
                     "This function is only valid for IEEE1394 cameras.");
}

// --- GigE settings: another part of the camera core brings them ---

Error GigECameraInternal::GetGigEProperty(GigEProperty*)
{
    return NotImplemented(kErrorSource, __LINE__);
}

Error GigECameraInternal::SetGigEProperty(const GigEProperty*)
{
    return NotImplemented(kErrorSource, __LINE__);
}

Error GigECameraInternal::QueryGigEImagingMode(Mode, bool*)
{
    return NotImplemented(kErrorSource, __LINE__);
}

Error GigECameraInternal::GetGigEImagingMode(Mode*)
{
    return NotImplemented(kErrorSource, __LINE__);
}

Error GigECameraInternal::SetGigEImagingMode(Mode)
{
    return NotImplemented(kErrorSource, __LINE__);
}

Error GigECameraInternal::GetGigEImageSettingsInfo(GigEImageSettingsInfo*)
{
    return NotImplemented(kErrorSource, __LINE__);
}

Error GigECameraInternal::GetGigEImageSettings(GigEImageSettings*)
{
    return NotImplemented(kErrorSource, __LINE__);
}

Error GigECameraInternal::SetGigEImageSettings(const GigEImageSettings*)
{
    return NotImplemented(kErrorSource, __LINE__);
}

Error GigECameraInternal::GetGigEImageBinningSettings(unsigned int*, unsigned int*)
{
    return NotImplemented(kErrorSource, __LINE__);
}

Error GigECameraInternal::SetGigEImageBinningSettings(unsigned int, unsigned int)
{
    return NotImplemented(kErrorSource, __LINE__);
}

Error GigECameraInternal::GetNumStreamChannels(unsigned int*)
{
    return NotImplemented(kErrorSource, __LINE__);
}

Error GigECameraInternal::GetGigEStreamChannelInfo(unsigned int, GigEStreamChannel*)
{
    return NotImplemented(kErrorSource, __LINE__);
}

Error GigECameraInternal::SetGigEStreamChannelInfo(unsigned int, GigEStreamChannel*)
{
    return NotImplemented(kErrorSource, __LINE__);
}

Error GigECameraInternal::GetGigEConfig(GigEConfig*)
{
    return NotImplemented(kErrorSource, __LINE__);
}

Error GigECameraInternal::SetGigEConfig(const GigEConfig*)
{
    return NotImplemented(kErrorSource, __LINE__);
}

}  // namespace Quilvex2
