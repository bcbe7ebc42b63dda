// The camera core: construction, the generation and validity checks, the
// binding of the access object and the forwarders to the feature objects.
#include "core/camera/camera_internal.h"

#include <utility>

#include "core/bus/bus_master.h"
#include "core/bus/hidden_functions.h"
#include "core/camera/iso.h"
#include "core/error/internal_error.h"
#include "core/features/camera_events.h"
#include "core/features/dcam_format.h"
#include "core/features/format7.h"
#include "core/features/info.h"
#include "core/features/io_base.h"
#include "core/features/lut.h"
#include "core/features/memory_channel.h"
#include "core/features/property_manager.h"
#include "core/features/strobe.h"
#include "core/features/trigger.h"
#include "core/hal/adapters/hardware_interface.h"
#include "quilvex2/bus_manager.h"

namespace Quilvex2 {

namespace {

constexpr char kErrorSource[] = "CameraInternal";

}  // namespace

CameraInternal::CameraInternal()
    : ioBase_(std::make_shared<IOBase>()), propertyManager_(std::make_shared<PropertyManager>()),
      format7_(std::make_shared<Format7>()), trigger_(std::make_shared<Trigger>()),
      strobe_(std::make_shared<Strobe>()), dcamFormat_(std::make_shared<DcamFormat>()),
      iso_(std::make_shared<Iso>()), info_(std::make_shared<Info>()), lut_(std::make_shared<Lut>()),
      memoryChannel_(std::make_shared<MemoryChannel>()), eventList_(std::make_shared<EventList>())
{
    Singleton<BusMaster>::GetInstance();
    busMasterReference_ = true;
    // A camera in its updater mode serves no bootstrap registers: its
    // network identity comes from a discovery.
    info_->SetGigEDiscovery([](CameraInfo* cameras, uint32_t* count) {
        unsigned int size = *count;
        const Error found = BusManager::DiscoverGigECameras(cameras, &size);
        *count = found == ErrorType::Ok ? size : 0;
        return found;
    });
    // The hidden-function table reads camera information through the camera
    // classes, which live above it.
    HiddenFunctions::SetCameraInfoQuery(
        [](CameraBase* camera, CameraInfo* info) { return camera->GetCameraInfo(info); });
}

CameraInternal::~CameraInternal()
{
    // Whatever the disconnect managed, no stream outlives the engine's owner.
    StopEngine();
    ioBase_.reset();
    propertyManager_.reset();
    format7_.reset();
    trigger_.reset();
    strobe_.reset();
    dcamFormat_.reset();
    iso_.reset();
    info_.reset();
    lut_.reset();
    memoryChannel_.reset();
    eventList_.reset();
    if (busMasterReference_) {
        Singleton<BusMaster>::ReleaseInstance();
    }
}

Error CameraInternal::GetConfiguration(QV2Config*)
{
    return NotImplemented(kErrorSource, __LINE__);
}

Error CameraInternal::SetConfiguration(const QV2Config*)
{
    return NotImplemented(kErrorSource, __LINE__);
}

void CameraInternal::SetGeneration(uint32_t generation)
{
    std::lock_guard<std::mutex> lock(generationMutex_);
    generation_ = generation;
}

uint32_t CameraInternal::GetGeneration()
{
    std::lock_guard<std::mutex> lock(generationMutex_);
    return generation_;
}

bool CameraInternal::CheckGeneration()
{
    const BusMasterReference master;
    const uint32_t own = GetGeneration();
    return own == master.get()->GetGeneration(static_cast<int32_t>(serialNumber_.load()));
}

Error CameraInternal::CheckValidity()
{
    if (!CheckGeneration()) {
        return QV2_ERROR(ErrorType::InvalidGeneration, "Generation count is incorrect.");
    }
    if (!connected_.load()) {
        return QV2_ERROR(ErrorType::NotConnected, "Camera object is not connected to a camera.");
    }
    return InternalError(ErrorType::Ok);
}

std::array<IOBase*, 10> CameraInternal::RegisterUsers()
{
    return {ioBase_.get(), propertyManager_.get(), format7_.get(), trigger_.get(),
            strobe_.get(), dcamFormat_.get(),      iso_.get(),     info_.get(),
            lut_.get(),    memoryChannel_.get()};
}

Error CameraInternal::SetAllIO(std::shared_ptr<HardwareInterface> hardwareInterface,
                               uint32_t registerBase, uint32_t secondBase)
{
    for (IOBase* object : RegisterUsers()) {
        object->SetIO(hardwareInterface, registerBase, secondBase);
    }
    eventList_->SetIO(hardwareInterface, registerBase, secondBase);
    hardwareInterface_ = std::move(hardwareInterface);
    return InternalError(ErrorType::Ok);
}

Error CameraInternal::ReleaseAllIO()
{
    for (IOBase* object : RegisterUsers()) {
        object->ReleaseIO();
    }
    eventList_->ReleaseIO();
    hardwareInterface_.reset();
    return InternalError(ErrorType::Ok);
}

bool CameraInternal::IsStreaming()
{
    return iso_ && iso_->IsStreaming();
}

Error CameraInternal::Wrap(const char* source, int line, const Error& cause)
{
    return InternalError(line, source, __DATE__, __TIME__, cause.GetType(), InternalError(cause),
                         "%s", cause.GetDescription());
}

Error CameraInternal::NotImplemented(const char* source, int line)
{
    return InternalError(line, source, __DATE__, __TIME__, ErrorType::NotImplemented,
                         "This function is not implemented.");
}

Error CameraInternal::RefuseWhileStreaming(const char* source, int line)
{
    if (IsStreaming()) {
        return InternalError(line, source, __DATE__, __TIME__, ErrorType::IsochAlreadyStarted,
                             "Isoch has already been started.");
    }
    return InternalError(ErrorType::Ok);
}

void CameraInternal::MarkConnected(uint32_t serialNumber)
{
    {
        const BusMasterReference master;
        SetGeneration(master.get()->GetGeneration(static_cast<int32_t>(serialNumber)));
    }
    connected_.store(true);
    serialNumber_.store(serialNumber);
}

void CameraInternal::StopEngine()
{
    if (iso_) {
        iso_->StopIsochronous();  // not started: nothing to do
    }
}

// --- The stream engine ---

Error CameraInternal::SetCallback(ImageEventCallback callback, const void* callbackData)
{
    return Forward(kErrorSource, __LINE__, [&]() -> Error {
        if (iso_->IsStreaming()) {
            return QV2_ERROR(ErrorType::IsochAlreadyStarted, "Isoch has already been started.");
        }
        return iso_->SetCallback(callback, callbackData);
    });
}

Error CameraInternal::RetrieveBuffer(Image* image)
{
    return Forward(kErrorSource, __LINE__, [&] { return iso_->RetrieveBuffer(image); });
}

Error CameraInternal::WaitForBufferEvent(Image* image, unsigned int eventNumber)
{
    return Forward(kErrorSource, __LINE__,
                   [&] { return iso_->WaitForBufferEvent(image, eventNumber); });
}

Error CameraInternal::StopCapture()
{
    const Error validity = CheckValidity();
    if (validity != ErrorType::Ok) {
        return QV2_ERROR_WRAP(validity);
    }
    if (!iso_->IsStreaming()) {
        return QV2_ERROR(ErrorType::IsochNotStarted, "Isoch has not been started.");
    }
    const Error stopped = iso_->StopIsochronous();
    if (stopped != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::IsochStopFailed, stopped, "Error stopping stream.");
    }
    return InternalError(ErrorType::Ok);
}

Error CameraInternal::SetUserBuffers(unsigned char* memory, int bufferSize, int bufferCount)
{
    const Error validity = CheckValidity();
    if (validity != ErrorType::Ok) {
        return QV2_ERROR_WRAP(validity);
    }
    const Error result = iso_->SetUserBuffers(memory, bufferSize, bufferCount);
    if (result != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::Failed, result, "Failed setting user buffers.");
    }
    return InternalError(ErrorType::Ok);
}

// --- Camera information and feature objects ---

Error CameraInternal::GetCameraInfo(CameraInfo* info)
{
    if (info == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid camera info parameter.");
    }
    return Forward(kErrorSource, __LINE__, [&]() -> Error {
        const Error filled = info_->GetCameraInfo(info);
        if (filled != ErrorType::Ok) {
            return filled;
        }
        return iso_->GetBayerTileFormat(&info->bayerTileFormat);
    });
}

Error CameraInternal::GetPropertyInfo(PropertyInfo* info)
{
    const Error validity = CheckValidity();
    if (validity != ErrorType::Ok) {
        return QV2_ERROR_WRAP(validity);
    }
    return propertyManager_->GetPropertyInfo(info);
}

Error CameraInternal::GetBayerFormat(BayerTileFormat* format)
{
    return iso_->GetBayerTileFormat(format);
}

Error CameraInternal::GetProperty(Property* property)
{
    const Error validity = CheckValidity();
    if (validity != ErrorType::Ok) {
        return QV2_ERROR_WRAP(validity);
    }
    return propertyManager_->GetProperty(property);
}

Error CameraInternal::SetProperty(const Property* property, bool broadcast)
{
    const Error validity = CheckValidity();
    if (validity != ErrorType::Ok) {
        return QV2_ERROR_WRAP(validity);
    }
    return propertyManager_->SetProperty(property, broadcast);
}

Error CameraInternal::GetGPIOPinDirection(unsigned int, unsigned int*)
{
    return NotImplemented(kErrorSource, __LINE__);
}

Error CameraInternal::SetGPIOPinDirection(unsigned int, unsigned int, bool)
{
    return NotImplemented(kErrorSource, __LINE__);
}

Error CameraInternal::GetTriggerModeInfo(TriggerModeInfo* info)
{
    return Forward(kErrorSource, __LINE__, [&] { return trigger_->GetTriggerModeInfo(info); });
}

Error CameraInternal::GetTriggerMode(TriggerMode* mode)
{
    return Forward(kErrorSource, __LINE__, [&] { return trigger_->GetTriggerMode(mode); });
}

Error CameraInternal::SetTriggerMode(const TriggerMode* mode, bool broadcast)
{
    return Forward(kErrorSource, __LINE__,
                   [&] { return trigger_->SetTriggerMode(mode, broadcast); });
}

Error CameraInternal::FireSoftwareTrigger(bool broadcast)
{
    return Forward(kErrorSource, __LINE__,
                   [&] { return trigger_->FireSoftwareTrigger(broadcast); });
}

Error CameraInternal::GetTriggerDelayInfo(PropertyInfo* info)
{
    return Forward(kErrorSource, __LINE__, [&]() -> Error {
        if (info == nullptr) {
            return propertyManager_->GetPropertyInfo(info);
        }
        info->type = TRIGGER_DELAY;
        return GetPropertyInfo(info);
    });
}

Error CameraInternal::GetTriggerDelay(Property* delay)
{
    return Forward(kErrorSource, __LINE__, [&]() -> Error {
        if (delay == nullptr) {
            return propertyManager_->GetProperty(delay);
        }
        delay->type = TRIGGER_DELAY;
        return GetProperty(delay);
    });
}

Error CameraInternal::SetTriggerDelay(const Property* delay, bool broadcast)
{
    return Forward(kErrorSource, __LINE__, [&]() -> Error {
        if (delay == nullptr) {
            return propertyManager_->SetProperty(delay, broadcast);
        }
        Property copy = *delay;
        copy.type = TRIGGER_DELAY;
        return SetProperty(&copy, broadcast);
    });
}

Error CameraInternal::GetStrobeInfo(StrobeInfo* info)
{
    return Forward(kErrorSource, __LINE__, [&] { return strobe_->GetStrobeInfo(info); });
}

Error CameraInternal::GetStrobe(StrobeControl* control)
{
    return Forward(kErrorSource, __LINE__, [&] { return strobe_->GetStrobe(control); });
}

Error CameraInternal::SetStrobe(const StrobeControl* control, bool broadcast)
{
    return Forward(kErrorSource, __LINE__, [&] { return strobe_->SetStrobe(control, broadcast); });
}

Error CameraInternal::GetLUTInfo(LUTData* data)
{
    return Forward(kErrorSource, __LINE__, [&] { return lut_->GetLUTInfo(data); });
}

Error CameraInternal::GetLUTBankInfo(unsigned int bank, bool* readSupported, bool* writeSupported)
{
    return Forward(kErrorSource, __LINE__,
                   [&] { return lut_->GetLUTBankInfo(bank, readSupported, writeSupported); });
}

Error CameraInternal::GetActiveLUTBank(unsigned int* activeBank)
{
    return Forward(kErrorSource, __LINE__, [&] { return lut_->GetActiveLUTBank(activeBank); });
}

Error CameraInternal::SetActiveLUTBank(unsigned int activeBank)
{
    return Forward(kErrorSource, __LINE__, [&] { return lut_->SetActiveLUTBank(activeBank); });
}

Error CameraInternal::EnableLUT(bool on)
{
    return Forward(kErrorSource, __LINE__, [&] { return lut_->EnableLUT(on); });
}

Error CameraInternal::GetLUTChannel(unsigned int bank, unsigned int channel,
                                    unsigned int sizeEntries, unsigned int* entries)
{
    return Forward(kErrorSource, __LINE__,
                   [&] { return lut_->GetLUTChannel(bank, channel, sizeEntries, entries); });
}

Error CameraInternal::SetLUTChannel(unsigned int bank, unsigned int channel,
                                    unsigned int sizeEntries, const unsigned int* entries)
{
    return Forward(kErrorSource, __LINE__,
                   [&] { return lut_->SetLUTChannel(bank, channel, sizeEntries, entries); });
}

Error CameraInternal::GetMemoryChannel(unsigned int* currentChannel)
{
    return Forward(kErrorSource, __LINE__,
                   [&] { return memoryChannel_->GetMemoryChannel(currentChannel); });
}

Error CameraInternal::SaveToMemoryChannel(unsigned int channel)
{
    return Forward(kErrorSource, __LINE__,
                   [&] { return memoryChannel_->SaveToMemoryChannel(channel); });
}

Error CameraInternal::RestoreFromMemoryChannel(unsigned int channel)
{
    return Forward(kErrorSource, __LINE__,
                   [&] { return memoryChannel_->RestoreFromMemoryChannel(channel); });
}

Error CameraInternal::GetMemoryChannelInfo(unsigned int* numChannels)
{
    return Forward(kErrorSource, __LINE__,
                   [&] { return memoryChannel_->GetMemoryChannelInfo(numChannels); });
}

Error CameraInternal::GetEmbeddedImageInfo(EmbeddedImageInfo*)
{
    return NotImplemented(kErrorSource, __LINE__);
}

Error CameraInternal::SetEmbeddedImageInfo(EmbeddedImageInfo*)
{
    return NotImplemented(kErrorSource, __LINE__);
}

// --- Registers ---

Error CameraInternal::WriteRegister(unsigned int address, unsigned int value, bool broadcast)
{
    return Forward(kErrorSource, __LINE__,
                   [&] { return ioBase_->WriteRegister(address, value, broadcast); });
}

Error CameraInternal::ReadRegister(unsigned int address, unsigned int* value)
{
    return Forward(kErrorSource, __LINE__, [&] { return ioBase_->ReadRegister(address, value); });
}

Error CameraInternal::WriteRegisterBlock(unsigned short addressHigh, unsigned int addressLow,
                                         const unsigned int* buffer, unsigned int length)
{
    return Forward(kErrorSource, __LINE__, [&] {
        return ioBase_->WriteRegisterBlock(addressHigh, addressLow, buffer, length);
    });
}

Error CameraInternal::ReadRegisterBlock(unsigned short addressHigh, unsigned int addressLow,
                                        unsigned int* buffer, unsigned int length)
{
    return Forward(kErrorSource, __LINE__, [&] {
        return ioBase_->ReadRegisterBlock(addressHigh, addressLow, buffer, length);
    });
}

Error CameraInternal::ReadBaseRegister(unsigned int offset, unsigned int* value)
{
    return Forward(kErrorSource, __LINE__,
                   [&] { return ioBase_->ReadBaseRegister(offset, value); });
}

Error CameraInternal::WriteBaseRegister(unsigned int offset, unsigned int value)
{
    return Forward(kErrorSource, __LINE__,
                   [&] { return ioBase_->WriteBaseRegister(offset, value); });
}

Error CameraInternal::GetCycleTime(TimeStamp* timeStamp)
{
    // The host adapter's clock: no camera generation is involved.
    const Error result = iso_->GetCycleTime(timeStamp);
    if (result != ErrorType::Ok) {
        return QV2_ERROR_WRAP(result);
    }
    return InternalError(ErrorType::Ok);
}

Error CameraInternal::GetStats(CameraStats*)
{
    return NotImplemented(kErrorSource, __LINE__);
}

Error CameraInternal::ResetStats()
{
    return NotImplemented(kErrorSource, __LINE__);
}

Error CameraInternal::RegisterEvent(EventOptions*)
{
    return NotImplemented(kErrorSource, __LINE__);
}

Error CameraInternal::DeregisterEvent(EventOptions*)
{
    return NotImplemented(kErrorSource, __LINE__);
}

Error CameraInternal::RegisterAllEvents(EventOptions*)
{
    return NotImplemented(kErrorSource, __LINE__);
}

Error CameraInternal::DeregisterAllEvents()
{
    return NotImplemented(kErrorSource, __LINE__);
}

}  // namespace Quilvex2
