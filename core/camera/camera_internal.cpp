// The camera core: construction, the generation and validity checks, the
// binding of the access object and the forwarders to the feature objects.
#include "core/camera/camera_internal.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "core/bus/bus_master.h"
#include "core/bus/hidden_functions.h"
#include "core/camera/iso.h"
#include "core/camera/stream_registers.h"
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
#include "core/iidc/iidc_registers.h"
#include "quilvex2/bus_manager.h"

namespace Quilvex2 {

namespace {

// Passed with __LINE__ to the error helpers, so that an error names the method that was called and
// not the helper that built it.
constexpr char kErrorSource[] = "CameraInternal";

// Command registers of the statistics, the GPIO pins and the embedded
// image information.
using iidc::kCameraPower;
using iidc::kPioDirection;
using stream_registers::kFrameInfo;
constexpr uint32_t kReg12E0 = 0x12E0;
constexpr uint32_t kReg12E4 = 0x12E4;
constexpr uint32_t kXmitFailure = 0x12FC;
constexpr uint32_t kVoltageLoInq = 0x1A50;
constexpr uint32_t kVoltageHiInq = 0x1A54;
constexpr uint32_t kCurrentLoInq = 0x1A58;
constexpr uint32_t kCurrentHiInq = 0x1A5C;

// The direction register gives one bit to each pin, so pin numbers run from 0 to 31. A larger pin
// would make the shift 31 - pin wrap, which is why both GPIO methods test the range first.
constexpr uint32_t kGpioPins = 32;
constexpr uint32_t kPowered = 0x80000000;
// FRAME_INFO: the presence bit and one switch per embedded item.
constexpr uint32_t kEmbeddedItems = 10;
// Ten low bits, one for each of the kEmbeddedItems entries. The mask, the count and the list in
// EmbeddedEntries have to change together.
constexpr uint32_t kEmbeddedItemMask = 0x3FF;
// Works out to 0x800003FF: the presence bit plus all ten switches on.
constexpr uint32_t kEmbeddedProbe = 0x80000000 | kEmbeddedItemMask;
// An inquiry pair's LO_INQ: presence and the number of values.
constexpr uint32_t kArrayPresent = 0x80000000;
// The count sits in bits 12 to 23 of the inquiry word. With 0x80003000, the shift gives 0x80003
// and the 12-bit mask leaves 3 values.
constexpr uint32_t kArrayCountShift = 12;
constexpr uint32_t kArrayCountMask = 0xFFF;
// Upper limit on what ReadRegValues stores, whatever count the camera announces. An array passed
// to it needs room for this many floats.
constexpr uint32_t kMaxArrayValues = 8;
// Register offsets are 16 bits wide: the array's address wraps.
constexpr uint32_t kRegisterOffsetMask = 0xFFFF;
// What the statistics report for an infinity or a NaN.
constexpr double kPositiveOverflow = 99999.0;
constexpr double kNegativeOverflow = -99999.0;

/// The ten entries of the record, in the order of their FRAME_INFO bits.
std::array<EmbeddedImageInfoProperty*, kEmbeddedItems> EmbeddedEntries(EmbeddedImageInfo* info)
{
    // Position k in this list is bit k of FRAME_INFO: timestamp is bit 0, ROIPosition is bit 9.
    // Reordering the list would attach the switches to the wrong items. The pointers lead into the
    // caller's record, so they are valid only as long as it is, and info must not be null.
    return {&info->timestamp,    &info->gain,         &info->shutter,      &info->brightness,
            &info->exposure,     &info->whiteBalance, &info->frameCounter, &info->strobePattern,
            &info->GPIOPinState, &info->ROIPosition};
}

}  // namespace

// The feature objects are created without an access object. SetAllIO binds them later, and
// ReleaseAllIO undoes that while the objects themselves live on.
CameraInternal::CameraInternal()
    : ioBase_(std::make_shared<IOBase>()), propertyManager_(std::make_shared<PropertyManager>()),
      format7_(std::make_shared<Format7>()), trigger_(std::make_shared<Trigger>()),
      strobe_(std::make_shared<Strobe>()), dcamFormat_(std::make_shared<DcamFormat>()),
      iso_(std::make_shared<Iso>()), info_(std::make_shared<Info>()), lut_(std::make_shared<Lut>()),
      memoryChannel_(std::make_shared<MemoryChannel>()), eventList_(std::make_shared<EventList>())
{
    // Takes a reference on the shared bus master, which the destructor gives back. The flag below
    // records that there is one to release.
    Singleton<BusMaster>::GetInstance();
    busMasterReference_ = true;
    // A camera in its updater mode serves no bootstrap registers: its
    // network identity comes from a discovery.
    info_->SetGigEDiscovery([](CameraInfo* cameras, uint32_t* count) {
        // On entry count holds the capacity of the cameras array, on return the number found. It
        // is set to 0 when the discovery fails, so a caller that ignores the error still reads no
        // entries.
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
    // This drops the camera's own references to the feature objects. It happens after the stream
    // has been stopped, because StopEngine needs iso_, and before the bus master reference is
    // released.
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

// Answers NotImplemented for any argument and in any state: the pointer is not looked at and the
// connection is not checked.
Error CameraInternal::GetConfiguration(QV2Config*)
{
    return NotImplemented(kErrorSource, __LINE__);
}

Error CameraInternal::SetConfiguration(const QV2Config*)
{
    return NotImplemented(kErrorSource, __LINE__);
}

// The mutex guards generation_ alone. GetGeneration returns a copy taken under the same lock, so
// the value may already be out of date when the caller compares it.
void CameraInternal::SetGeneration(uint32_t generation)
{
    LockGuard lock(generationMutex_);
    generation_ = generation;
}

uint32_t CameraInternal::GetGeneration()
{
    LockGuard lock(generationMutex_);
    return generation_;
}

// Compares the generation stored by MarkConnected with the one the bus master now reports for this
// serial number. A difference means that the bus has moved on since the camera was connected. The
// local reference holds the bus master for the length of the query.
bool CameraInternal::CheckGeneration()
{
    const BusMasterReference master;
    const uint32_t own = GetGeneration();
    return own == master.get()->GetGeneration(static_cast<int32_t>(serialNumber_.load()));
}

// The generation is tested before the connection flag, so when both are wrong the caller gets
// InvalidGeneration and not NotConnected.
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

// The ten objects that SetAllIO and ReleaseAllIO walk through. The event list is left out because
// both methods handle it separately after the loop. The pointers are borrowed: ownership stays
// with the shared_ptr members.
std::array<IOBase*, 10> CameraInternal::RegisterUsers()
{
    return {ioBase_.get(), propertyManager_.get(), format7_.get(), trigger_.get(),
            strobe_.get(), dcamFormat_.get(),      iso_.get(),     info_.get(),
            lut_.get(),    memoryChannel_.get()};
}

// Hands the same access object and the same two bases to each feature object, so that they all
// address one camera.
Error CameraInternal::SetAllIO(std::shared_ptr<HardwareInterface> hardwareInterface,
                               uint32_t registerBase, uint32_t secondBase)
{
    for (IOBase* object : RegisterUsers()) {
        object->SetIO(hardwareInterface, registerBase, secondBase);
    }
    eventList_->SetIO(hardwareInterface, registerBase, secondBase);
    // The move comes last because it empties the parameter. Done before the loop or the event
    // list, it would bind them to a null interface.
    hardwareInterface_ = std::move(hardwareInterface);
    return InternalError(ErrorType::Ok);
}

// Unbinds the feature objects before the camera drops its own reference. The access object itself
// is destroyed only when its last holder lets go of it.
Error CameraInternal::ReleaseAllIO()
{
    for (IOBase* object : RegisterUsers()) {
        object->ReleaseIO();
    }
    eventList_->ReleaseIO();
    hardwareInterface_.reset();
    return InternalError(ErrorType::Ok);
}

// A missing engine counts as not streaming, so the question can be asked even when iso_ is null.
bool CameraInternal::IsStreaming()
{
    return iso_ && iso_->IsStreaming();
}

// Builds an outer error with the caller's source and line, keeps the type of the cause and nests
// the cause inside. The description goes through "%s", so a percent sign in it is printed and not
// taken as a format.
Error CameraInternal::Wrap(const char* source, int line, const Error& cause)
{
    return InternalError(line, source, __DATE__, __TIME__, cause.GetType(), InternalError(cause),
                         "%s", cause.GetDescription());
}

// The common entry check of methods that take one pointer. Validity comes first, so a null pointer
// on a disconnected camera is reported as the connection problem. The caller chooses the type and
// text for the null case.
Error CameraInternal::CheckCall(const char* source, int line, const void* parameter,
                                ErrorType nullType, const char* nullMessage)
{
    const Error validity = CheckValidity();
    if (validity != ErrorType::Ok) {
        return Wrap(source, line, validity);
    }
    if (parameter == nullptr) {
        return InternalError(line, source, __DATE__, __TIME__, nullType, "%s", nullMessage);
    }
    return InternalError(ErrorType::Ok);
}

Error CameraInternal::NotImplemented(const char* source, int line)
{
    return InternalError(line, source, __DATE__, __TIME__, ErrorType::NotImplemented,
                         "This function is not implemented.");
}

// Returns Ok when idle and IsochAlreadyStarted when streaming. The caller passes its own source
// and line, so the error points at the refused operation and not at this helper.
Error CameraInternal::RefuseWhileStreaming(const char* source, int line)
{
    if (IsStreaming()) {
        return InternalError(line, source, __DATE__, __TIME__, ErrorType::IsochAlreadyStarted,
                             "Isoch has already been started.");
    }
    return InternalError(ErrorType::Ok);
}

// Records what CheckValidity tests later. The generation is asked for with the serial number
// passed in, as the member is not set until the end. The inner block gives the bus master
// reference back before the flags change.
void CameraInternal::MarkConnected(uint32_t serialNumber)
{
    {
        const BusMasterReference master;
        SetGeneration(master.get()->GetGeneration(static_cast<int32_t>(serialNumber)));
    }
    connected_.store(true);
    serialNumber_.store(serialNumber);
}

// Quiet form of stopping, used by the destructor: the result is dropped, since nobody is left to
// receive it. StopCapture is the form that reports errors.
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
        // A callback can be installed only while the engine is idle. During streaming the call is
        // refused and the engine keeps the callback setting it had.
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
    // Stopping an idle camera is an error here, unlike in StopEngine, so a second StopCapture
    // after a successful one returns IsochNotStarted.
    if (!iso_->IsStreaming()) {
        return QV2_ERROR(ErrorType::IsochNotStarted, "Isoch has not been started.");
    }
    const Error stopped = iso_->StopIsochronous();
    // The caller sees IsochStopFailed whatever went wrong underneath. The engine's own error stays
    // attached as the cause.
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
    // The memory, the size and the count are passed to the engine as given. If it rejects them,
    // the type becomes Failed and its reason is kept as the cause.
    const Error result = iso_->SetUserBuffers(memory, bufferSize, bufferCount);
    if (result != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::Failed, result, "Failed setting user buffers.");
    }
    return InternalError(ErrorType::Ok);
}

// --- Camera information and feature objects ---

Error CameraInternal::GetCameraInfo(CameraInfo* info)
{
    // Tested before the camera's state, so null yields InvalidParameter even when disconnected.
    // The lambda below also forms an address inside info and so needs it to be non-null.
    if (info == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid camera info parameter.");
    }
    return Forward(kErrorSource, __LINE__, [&]() -> Error {
        const Error filled = info_->GetCameraInfo(info);
        if (filled != ErrorType::Ok) {
            return filled;
        }
        // The tile format comes from the stream engine and is written last, so it replaces
        // anything info_ may have put in that field. If info_ fails, this step is skipped and its
        // error is returned.
        return iso_->GetBayerTileFormat(&info->bayerTileFormat);
    });
}

// A null info is not caught here but passed on to the property manager, whose answer is returned
// unwrapped. GetTriggerDelayInfo relies on the same path for its null case.
Error CameraInternal::GetPropertyInfo(PropertyInfo* info)
{
    const Error validity = CheckValidity();
    if (validity != ErrorType::Ok) {
        return QV2_ERROR_WRAP(validity);
    }
    return propertyManager_->GetPropertyInfo(info);
}

// Asks the engine directly and does not go through CheckValidity, so no generation or connection
// error arises at this level.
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

// Pin 0 is the most significant bit of the register. For pin 2 the shift is 29, so a register
// value of 0x20000000 gives 1 for pin 2 and 0 for the other pins. The output is written only after
// a successful read.
Error CameraInternal::GetGPIOPinDirection(unsigned int pin, unsigned int* direction)
{
    const Error validity = CheckValidity();
    if (validity != ErrorType::Ok) {
        return QV2_ERROR_WRAP(validity);
    }
    if (pin >= kGpioPins) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid GPIO pin value.");
    }
    if (direction == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid GPIO direction parameter.");
    }
    uint32_t value = 0;
    const Error read = ReadRegister(kPioDirection, &value);
    if (read != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterReadFailed, read,
                               "Failed to read PIO direction register.");
    }
    *direction = (value >> (31 - pin)) & 1;
    return InternalError(ErrorType::Ok);
}

// Read, change one bit, write back: the register holds the directions of all 32 pins, so the other
// 31 must be carried over. If the read fails nothing is written, because the other pins'
// directions would be unknown.
Error CameraInternal::SetGPIOPinDirection(unsigned int pin, unsigned int direction, bool broadcast)
{
    const Error validity = CheckValidity();
    if (validity != ErrorType::Ok) {
        return QV2_ERROR_WRAP(validity);
    }
    if (pin >= kGpioPins) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid GPIO pin value.");
    }
    if (direction >= 2) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid direction value for GPIO pin.");
    }
    uint32_t value = 0;
    const Error read = ReadRegister(kPioDirection, &value);
    if (read != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterReadFailed, read,
                               "Failed to read PIO direction register.");
    }
    // Same numbering as in GetGPIOPinDirection: pin 3 gives 1 << 28, or 0x10000000. The constant
    // is unsigned because pin 0 needs bit 31, which a signed int cannot hold.
    const uint32_t bit = 1u << (31 - pin);
    // Direction 1 sets the bit and 0 clears it. The range check above has already ruled out other
    // values.
    value = direction == 1 ? (value | bit) : (value & ~bit);
    const Error written = WriteRegister(kPioDirection, value, broadcast);
    if (written != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterWriteFailed, written,
                               "Failed to write PIO direction register.");
    }
    return InternalError(ErrorType::Ok);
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
        // A null pointer cannot take the type below, so it goes straight to the property manager,
        // which decides how to report it.
        if (info == nullptr) {
            return propertyManager_->GetPropertyInfo(info);
        }
        // The trigger delay is an ordinary property. The type is forced here, so the caller need
        // not fill it in, and whatever it held is overwritten.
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
        // Overwrites the type in the caller's record, so the general GetProperty reads the delay
        // even if the record was last used for another property.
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
        // The caller's record is const, so the type is set on a copy. A delay record with a wrong
        // or unset type still writes the trigger delay and no other property.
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

// Bank, channel, size and pointer reach lut_ as given. No range or null test is made at this
// level, and the same holds for SetLUTChannel.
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

// Fills onOff from the current switches and available from a probe that turns all of them on for a
// moment. The sequence is read, write probe, read back, restore. The camera's switches therefore
// change briefly during what looks like a plain query.
Error CameraInternal::GetEmbeddedImageInfo(EmbeddedImageInfo* info)
{
    const Error checked = CheckCall(kErrorSource, __LINE__, info, ErrorType::InvalidParameter,
                                    "Invalid embedded image information parameter.");
    if (checked != ErrorType::Ok) {
        return checked;
    }
    const auto entries = EmbeddedEntries(info);
    uint32_t current = 0;
    Error step = ReadRegister(kFrameInfo, &current);
    if (step != ErrorType::Ok) {
        return QV2_ERROR_WRAP(step);
    }
    // Taken from the value read before the probe, since afterwards the register would show the
    // probe's switches. With 0x80000005, bits 0 and 2 are set: timestamp and shutter are on, the
    // other eight off.
    for (uint32_t k = 0; k < kEmbeddedItems; ++k) {
        entries[k]->onOff = ((current >> k) & 1) != 0;
    }
    // The camera keeps only the switches it can honour: all of them on,
    // read back, tells which items it can embed.
    step = WriteRegister(kFrameInfo, kEmbeddedProbe, false);
    if (step != ErrorType::Ok) {
        return QV2_ERROR_WRAP(step);
    }
    uint32_t probed = 0;
    step = ReadRegister(kFrameInfo, &probed);
    if (step != ErrorType::Ok) {
        return QV2_ERROR_WRAP(step);
    }
    // Puts the caller's switches back before the result is reported. Without this write, the
    // camera would go on embedding each item it supports.
    step = WriteRegister(kFrameInfo, current, false);
    if (step != ErrorType::Ok) {
        return QV2_ERROR_WRAP(step);
    }
    // If the probe reads back as 0x8000007F, bits 0 to 6 are set: timestamp to frameCounter are
    // available, while strobePattern, GPIOPinState and ROIPosition are not.
    for (uint32_t k = 0; k < kEmbeddedItems; ++k) {
        entries[k]->available = ((probed >> k) & 1) != 0;
    }
    return InternalError(ErrorType::Ok);
}

// Sets the camera's switches and then tells the stream engine which ones took effect. Only onOff
// is read from the record. The available flags are not consulted, since the read-back shows what
// the camera accepted.
Error CameraInternal::SetEmbeddedImageInfo(EmbeddedImageInfo* info)
{
    const Error checked = CheckCall(kErrorSource, __LINE__, info, ErrorType::InvalidParameter,
                                    "Invalid embedded image information parameter.");
    if (checked != ErrorType::Ok) {
        return checked;
    }
    uint32_t value = 0;
    Error step = ReadRegister(kFrameInfo, &value);
    if (step != ErrorType::Ok) {
        return QV2_ERROR_WRAP(step);
    }
    const auto entries = EmbeddedEntries(info);
    // Only bits 0 to 9 change, and the rest of the register is written back as read. Starting from
    // 0x80000003 with gain as the only item on, bit 0 is cleared and bit 1 stays, giving
    // 0x80000002.
    for (uint32_t k = 0; k < kEmbeddedItems; ++k) {
        value = entries[k]->onOff ? (value | (1u << k)) : (value & ~(1u << k));
    }
    step = WriteRegister(kFrameInfo, value, false);
    if (step != ErrorType::Ok) {
        return QV2_ERROR_WRAP(step);
    }
    // The camera keeps only the switches it can honour, and the engine
    // decodes the images that follow with the switches the camera kept: a
    // dropped item takes no word of the image.
    uint32_t kept = 0;
    // A failed read-back is tolerated: the engine then gets the value that was written, the best
    // knowledge at hand.
    if (ReadRegister(kFrameInfo, &kept) == ErrorType::Ok) {
        value = kept;
    }
    // By now the camera has its new switches. An error from here means that the engine did not
    // take them over, not that the register write failed.
    const Error cached = iso_->SetEmbeddedImageInfo(value);
    if (cached != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::Failed, cached,
                               "Failed to cache the embedded image info.");
    }
    return InternalError(ErrorType::Ok);
}

// --- Registers ---

Error CameraInternal::WriteRegister(unsigned int address, unsigned int value, bool broadcast)
{
    return Forward(kErrorSource, __LINE__,
                   [&] { return ioBase_->WriteRegister(address, value, broadcast); });
}

// The GPIO, embedded information and statistics methods of this class read through here, so they
// share one route through Forward and ioBase_.
Error CameraInternal::ReadRegister(unsigned int address, unsigned int* value)
{
    return Forward(kErrorSource, __LINE__, [&] { return ioBase_->ReadRegister(address, value); });
}

// The address is given in two parts, the upper 16 bits and the lower 32, as a full bus address has
// 48 bits. ReadRegisterBlock takes the same form.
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

// --- Statistics ---

std::array<IOBase*, 11> CameraInternal::FailureCounters()
{
    // The ten register users plus the event list, whose failures also count. GetStats sums over
    // this list and ResetStats clears over it, so an object added to one list without the other
    // would be bound but not counted, or the reverse.
    return {iso_.get(),     ioBase_.get(),        propertyManager_.get(), format7_.get(),
            trigger_.get(), strobe_.get(),        dcamFormat_.get(),      info_.get(),
            lut_.get(),     memoryChannel_.get(), eventList_.get()};
}

// Splits the word into sign, 8-bit exponent and 23-bit mantissa to catch the special values before
// conversion. 0x3FC00000, the pattern of 1.5, has exponent 127 and goes on to BitsFloat. Very
// small numbers with exponent 0 and a nonzero mantissa go there too.
double CameraInternal::Convert32bitIEEEToFloat(unsigned int bits)
{
    const bool negative = (bits & 0x80000000) != 0;
    const uint32_t exponent = (bits >> 23) & 0xFF;
    const uint32_t mantissa = bits & 0x7FFFFF;
    if (exponent == 0xFF) {
        // 0xFF800000, minus infinity, gives -99999. 0x7F800000, plus infinity, gives 99999, and so
        // does a NaN of either sign because its mantissa is not zero.
        return mantissa == 0 && negative ? kNegativeOverflow : kPositiveOverflow;
    }
    if (exponent == 0 && mantissa == 0) {
        return 0.0;  // a negative zero reads as zero
    }
    return iidc::BitsFloat(bits);
}

// Follows an inquiry pair to an array of floats: the first register gives presence and count, the
// second the position of the array. The count is reset once both pointers pass the check and grows
// with each value stored, so after an error it still tells how many entries are usable.
Error CameraInternal::ReadRegValues(unsigned int loInquiry, unsigned int hiInquiry, float* values,
                                    unsigned int* count)
{
    if (values == nullptr || count == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid register values parameter.");
    }
    *count = 0;
    uint32_t inquiry = 0;
    Error step = ReadRegister(loInquiry, &inquiry);
    if (step != ErrorType::Ok) {
        return step;
    }
    const uint32_t available = (inquiry >> kArrayCountShift) & kArrayCountMask;
    // An absent or empty array is a success with a count of 0, and the second inquiry register is
    // not read.
    if ((inquiry & kArrayPresent) == 0 || available == 0) {
        return InternalError(ErrorType::Ok);
    }
    uint32_t quadletOffset = 0;
    step = ReadRegister(hiInquiry, &quadletOffset);
    if (step != ErrorType::Ok) {
        return step;
    }
    // The register holds an offset in 4-byte words, so it is multiplied by 4 and cut to 16 bits.
    // For 0x3C0690 the product is 0xF01A40, and the array starts at 0x1A40.
    uint32_t address = (4 * quadletOffset) & kRegisterOffsetMask;
    const uint32_t wanted = std::min(available, kMaxArrayValues);
    for (uint32_t i = 0; i < wanted; ++i) {
        uint32_t bits = 0;
        step = ReadRegister(address, &bits);
        if (step != ErrorType::Ok) {
            return step;
        }
        values[i] = static_cast<float>(Convert32bitIEEEToFloat(bits));
        // Counted only after the value is stored. If the third of five reads fails, the count is 2
        // and the first two values are good.
        ++*count;
        address += 4;
    }
    return InternalError(ErrorType::Ok);
}

// Gathers host counters and camera registers into one record. Only the transmit failure and power
// registers are essential: failing to read either ends the call with an error, leaving the later
// fields unfilled. The remaining readings fall back to zero or to an empty array.
Error CameraInternal::GetStats(CameraStats* stats)
{
    const Error checked = CheckCall(kErrorSource, __LINE__, stats, ErrorType::InvalidParameter,
                                    "Invalid camera diagnostic information parameter.");
    if (checked != ErrorType::Ok) {
        return checked;
    }
    stats->imagesDropped = iso_->GetDroppedCount();
    stats->imagesCorrupt = iso_->GetCorruptCount();
    stats->imagesSkipped = iso_->GetSkippedCount();
    stats->resendPacketsRequested = iso_->GetResendRequestedCount();
    stats->resendPacketsReceived = iso_->GetResendReceivedCount();

    // The sum is added to what it is given: counted from 0 at every query.
    uint32_t phySum = 0;
    stats->phyPortCounterSum = iso_->GetPhyPortCounterSum(&phySum) == ErrorType::Ok ? phySum : 0;

    uint32_t value = 0;
    const Error transmit = ReadRegister(kXmitFailure, &value);
    if (transmit != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterAccessFailed, transmit,
                               "Error reading transmit failure register of the camera.");
    }
    stats->transmitFailures = value;
    // Set before the read, so that a failing power register leaves the camera reported as
    // unpowered and not with an old value from the caller's record.
    stats->cameraPowered = false;
    const Error power = ReadRegister(kCameraPower, &value);
    if (power != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterAccessFailed, power,
                               "Error reading power register of the camera.");
    }
    stats->temperature = 0;
    stats->cameraPowered = (value & kPowered) != 0;

    // Zero stands for a temperature that could not be read or that the camera does not have.
    // Otherwise the raw valueA is reported, without conversion to a unit.
    Property temperature{};
    temperature.type = TEMPERATURE;
    if (GetProperty(&temperature) == ErrorType::Ok && temperature.present) {
        stats->temperature = temperature.valueA;
    }
    stats->reg12E0Value = 0;
    // The value is copied only on success, because the shared variable still holds the result of
    // an earlier register otherwise.
    if (ReadRegister(kReg12E0, &value) == ErrorType::Ok) {
        stats->reg12E0Value = value;
    }
    stats->reg12E4Value = 0;
    if (ReadRegister(kReg12E4, &value) == ErrorType::Ok) {
        stats->reg12E4Value = value;
    }
    // Unreadable arrays are not an error: the counts say what was read.
    std::fill(std::begin(stats->voltages), std::end(stats->voltages), 0.0f);
    // The returned error is dropped on purpose. The array was cleared just before, so entries
    // beyond numVoltages read 0, and the currents below work the same way.
    ReadRegValues(kVoltageLoInq, kVoltageHiInq, stats->voltages, &stats->numVoltages);
    std::fill(std::begin(stats->currents), std::end(stats->currents), 0.0f);
    ReadRegValues(kCurrentLoInq, kCurrentHiInq, stats->currents, &stats->numCurrents);

    // Summed after the register reads above, so failures counted during this very query are
    // included in the totals.
    uint32_t readFailures = 0;
    uint32_t writeFailures = 0;
    for (IOBase* object : FailureCounters()) {
        readFailures += object->GetReadFailureCount();
        writeFailures += object->GetWriteFailureCount();
    }
    stats->registerReadFailures = readFailures;
    stats->registerWriteFailures = writeFailures;

    // If the host clock cannot be read, all five fields are cleared, so the record does not mix
    // parts of an old time with a new one.
    if (iso_->GetCycleTime(&stats->cycleTime) != ErrorType::Ok) {
        stats->cycleTime.seconds = 0;
        stats->cycleTime.microSeconds = 0;
        stats->cycleTime.cycleSeconds = 0;
        stats->cycleTime.cycleCount = 0;
        stats->cycleTime.cycleOffset = 0;
    }
    return InternalError(ErrorType::Ok);
}

// Clears the counters kept on the host first and the camera's transmit failure register last. If
// that last write fails the call reports an error, but the host counters are already back to zero.
Error CameraInternal::ResetStats()
{
    const Error validity = CheckValidity();
    if (validity != ErrorType::Ok) {
        return QV2_ERROR_WRAP(validity);
    }
    iso_->ResetDroppedCount();
    iso_->ResetCorruptCount();
    iso_->ResetSkippedCount();
    // Cameras on other buses have no resend counters to clear.
    iso_->ResetResendRequestedCount();
    iso_->ResetResendReceivedCount();
    const auto counters = FailureCounters();
    for (IOBase* object : counters) {
        object->ResetReadFailureCount();
    }
    for (IOBase* object : counters) {
        object->ResetWriteFailureCount();
    }
    // Done after the failure counters are cleared, so a failure counted during this write belongs
    // to the new period.
    const Error written = WriteRegister(kXmitFailure, 0, false);
    if (written != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterAccessFailed, written,
                               "Error resetting transmit failure register of the camera.");
    }
    return InternalError(ErrorType::Ok);
}

// --- Camera events ---

bool CameraInternal::InterfaceSupportsEvents()
{
    const BusMasterReference master;
    std::shared_ptr<HardwareInterface> hardwareInterface;
    // The interface is looked up by serial number through the bus master, not taken from
    // hardwareInterface_. A failed lookup and an empty result both count as no support for events.
    if (master->GetHwInterfaceFromSerialNumber(static_cast<int32_t>(serialNumber_.load()),
                                               &hardwareInterface) != ErrorType::Ok ||
        !hardwareInterface) {
        return false;
    }
    const InterfaceType type = hardwareInterface->GetInterfaceType();
    return type == InterfaceType::Usb3 || type == InterfaceType::GigE;
}

// Shared frame of the four event methods: check the interface, run the call, turn its result into
// an Error. The caller passes its own line so that the error points at the public method.
template <typename Call> Error CameraInternal::EventCall(int line, const char* message, Call call)
{
    if (!InterfaceSupportsEvents()) {
        return InternalError(line, kErrorSource, __DATE__, __TIME__, ErrorType::NotImplemented,
                             "Interface does not support events.");
    }
    // The event list answers with a number, where 0 is success. Other values are not told apart,
    // which is why the messages name only a likely cause.
    if (call() != 0) {
        return InternalError(line, kErrorSource, __DATE__, __TIME__, ErrorType::Failed, "%s",
                             message);
    }
    return InternalError(ErrorType::Ok);
}

// The options go to the event list unchecked, and only after the interface has passed the test. On
// other interfaces the result is NotImplemented and the list is not touched.
Error CameraInternal::RegisterEvent(EventOptions* options)
{
    return EventCall(__LINE__,
                     "Could not register event, likely due to it already being registered. "
                     "De-register it first, and try again.",
                     [&] { return eventList_->RegisterEvent(options); });
}

Error CameraInternal::DeregisterEvent(EventOptions* options)
{
    return EventCall(__LINE__,
                     "Could not de-register event, likely due to it not being registered.",
                     [&] { return eventList_->DeregisterEvent(options); });
}

Error CameraInternal::RegisterAllEvents(EventOptions* options)
{
    return EventCall(__LINE__,
                     "Could not register all events, likely due to at least one already being "
                     "registered. De-register all events and try again.",
                     [&] { return eventList_->RegisterAllEvents(options); });
}

// With nothing registered the event list may refuse, and that refusal comes back as Failed.
// Cleanup code that calls this as a precaution should be ready for that answer.
Error CameraInternal::DeregisterAllEvents()
{
    return EventCall(__LINE__,
                     "Could not de-register all events, likely due to none being registered.",
                     [&] { return eventList_->DeregisterAllEvents(); });
}

}  // namespace Quilvex2
