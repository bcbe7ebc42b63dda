/*
 * Carries the calls made on one IEEE 1394 camera to its bus layer, and builds the host adapter
 * statistics and cycle times from raw register words. Calls go through Forward or ForwardLocked,
 * both of which answer no device once the handle is gone. Register access, bus information,
 * time-outs and stream control hold the object lock; buffer queueing, PHY access and adapter
 * queries do not, so they must be over before Close. StartIso sets the streaming mark that
 * QueueBuffer requires, and StopIso and Close clear it. GetHostAdapterStats gathers from several
 * sources and keeps going when single reads fail.
 */
#include "core/hal/adapters/ieee1394_interface.h"

#include <cstdio>
#include <cstring>

#include "core/config/settings.h"
#include "core/hal/usb/usb_layer.h"
#include "quilvex2/host_adapter_stats.h"
#include "quilvex2/time_stamp.h"

namespace Quilvex2 {

namespace {

// Pairs a vendor id with the name reported in the adapter statistics.
struct PhyVendor {
    uint32_t vendorId;  // IEEE OUI
    char name[128];
};

// Searched in order for the vendor id read from the PHY's vendor page.
const PhyVendor kPhyVendors[] = {
    {Settings::kVendorOui, "Tarnvik"},
    {0x080028, "Texas Instruments"},
    {0x00053D, "Agere Systems"},
    {0x00601D, "Lucent Technologies"},
};

// Used by Close, after the stop callback has ended a running stream.
HALError CloseCamera(void* handle)
{
    return HAL_1394CloseCamera(static_cast<IEEE1394CameraInfo_t*>(handle));
}

// Used by FreeHandle. It calls a different layer function from CloseCamera, so the two ways of
// giving up the handle are not interchangeable.
HALError FreeRecord(void* handle)
{
    return HAL_1394FreeHandle(static_cast<IEEE1394CameraInfo_t*>(handle));
}

}  // namespace

// Splits the packed cycle timer word: the top 7 bits are seconds, the next 13 the cycle count, the
// low 12 the offset. For example 0x0A064020 gives 5 seconds, cycle 100 and offset 32. `time` must
// not be null; both callers see to that.
void DecodeCycleTimer(uint32_t cycleTimer, TimeStamp* time)
{
    // The word holds no wall-clock time, so these two fields are zeroed rather than left with
    // whatever the caller had in them.
    time->seconds = 0;
    time->microSeconds = 0;
    time->cycleSeconds = (cycleTimer >> 25) & 0x7F;
    time->cycleCount = (cycleTimer >> 12) & 0x1FFF;
    time->cycleOffset = cycleTimer & 0xFFF;
}

IEEE1394Interface::IEEE1394Interface(IEEE1394CameraInfo_t* camera) : HardwareInterface(camera)
{}

IEEE1394Interface::~IEEE1394Interface() = default;

HALError IEEE1394Interface::CheckDriverCompatibility(const QV2Version* libraryVersion,
                                                     std::string* message)
{
    return Forward([&](IEEE1394CameraInfo_t* camera) {
        return HAL_1394CheckDriverCompatibility(camera, libraryVersion, message);
    });
}

HALError IEEE1394Interface::GetDriverDeviceName(std::string& name)
{
    return Forward(
        [&](IEEE1394CameraInfo_t* camera) { return HAL_1394GetDriverDeviceName(camera, name); });
}

HALError IEEE1394Interface::Close()
{
    return CloseSequence(&CloseCamera);
}

HALError IEEE1394Interface::FreeHandle()
{
    // Skips the close sequence: no stop callback is made and the streaming mark is not cleared, so
    // this suits a handle on which no stream is running.
    return ReleaseHandle(&FreeRecord);
}

HALError IEEE1394Interface::GetConfigInfo(unsigned* commandRegisterBase, unsigned* vendorId,
                                          unsigned* serialNumber, unsigned* unitSoftwareVersion,
                                          unsigned* unitSubSoftwareVersion, char* vendorName,
                                          char* modelName, unsigned* vendorNameSize,
                                          unsigned* modelNameSize)
{
    // Done under the lock, so the reads cannot overlap with other locked accesses or with a Close
    // that frees the handle.
    return ForwardLocked([&](IEEE1394CameraInfo_t* camera) {
        return HAL_1394GetConfigInfo(camera, commandRegisterBase, vendorId, serialNumber,
                                     unitSoftwareVersion, unitSubSoftwareVersion, vendorName,
                                     modelName, vendorNameSize, modelNameSize);
    });
}

HALError IEEE1394Interface::GetSelfIds(uint64_t* nodeNumber, uint64_t* busNumber, uint64_t* count,
                                       uint8_t* data)
{
    return ForwardLocked([&](IEEE1394CameraInfo_t* camera) {
        return HAL_1394GetSelfIds(camera, nodeNumber, busNumber, count, data);
    });
}

HALError IEEE1394Interface::GetUsbSelfIds(UsbSelfId*)
{
    return kHalNotSupported;
}

HALError IEEE1394Interface::GetTopologyInfo(void* info)
{
    return ForwardLocked(
        [&](IEEE1394CameraInfo_t* camera) { return HAL_1394GetTopologyInfo(camera, info); });
}

HALError IEEE1394Interface::GetBusInfo(uint64_t* a, uint64_t* busNumber, uint64_t* c)
{
    return ForwardLocked(
        [&](IEEE1394CameraInfo_t* camera) { return HAL_1394GetBusInfo(camera, a, busNumber, c); });
}

HALError IEEE1394Interface::GetAsyncTimeoutRetries(unsigned* timeout, unsigned* retries)
{
    return ForwardLocked([&](IEEE1394CameraInfo_t* camera) {
        return HAL_1394GetAsyncTimeoutRetries(camera, timeout, retries);
    });
}

HALError IEEE1394Interface::SetAsyncTimeoutRetries(unsigned timeout, unsigned retries)
{
    return ForwardLocked([&](IEEE1394CameraInfo_t* camera) {
        return HAL_1394SetAsyncTimeoutRetries(camera, timeout, retries);
    });
}

HALError IEEE1394Interface::WriteQuadlet(uint64_t addressLow, uint16_t addressHigh, unsigned value,
                                         bool broadcast)
{
    return ForwardLocked([&](IEEE1394CameraInfo_t* camera) {
        // The low address part is cut to the 32 bits the layer takes, while addressHigh supplies
        // the upper 16. Unlike on GigE, the broadcast flag is passed on.
        return HAL_1394WriteQuadlet(camera, static_cast<uint32_t>(addressLow), addressHigh, value,
                                    broadcast);
    });
}

HALError IEEE1394Interface::ReadQuadlet(uint64_t addressLow, uint16_t addressHigh, unsigned* value)
{
    return ForwardLocked([&](IEEE1394CameraInfo_t* camera) {
        return HAL_1394ReadQuadlet(camera, static_cast<uint32_t>(addressLow), addressHigh, value);
    });
}

HALError IEEE1394Interface::WriteBlock(uint64_t addressLow, uint16_t addressHigh,
                                       const unsigned* data, unsigned count)
{
    return ForwardLocked([&](IEEE1394CameraInfo_t* camera) {
        return HAL_1394WriteBlock(camera, static_cast<uint32_t>(addressLow), addressHigh, data,
                                  count);
    });
}

HALError IEEE1394Interface::ReadBlock(uint64_t addressLow, uint16_t addressHigh, unsigned* data,
                                      unsigned count)
{
    return ForwardLocked([&](IEEE1394CameraInfo_t* camera) {
        return HAL_1394ReadBlock(camera, static_cast<uint32_t>(addressLow), addressHigh, data,
                                 count);
    });
}

HALError IEEE1394Interface::InitializeIso(const HALIsoSettings* settings,
                                          HALStreamStopCallback stopCallback,
                                          const std::weak_ptr<Iso>& stopContext)
{
    // Held across both steps, so a Close cannot run between storing the callback pair and setting
    // up the layer. This is also why plain Forward follows: locking again would block this thread
    // on itself.
    std::lock_guard<std::mutex> lock(mutex_);
    StoreStopCallback(stopCallback, stopContext);
    return Forward(
        [&](IEEE1394CameraInfo_t* camera) { return HAL_1394InitializeIso(camera, settings); });
}

// The settings are ignored, since this layer's clean-up needs only the camera.
HALError IEEE1394Interface::CleanupIso(HALIsoSettings)
{
    return ForwardLocked([&](IEEE1394CameraInfo_t* camera) { return HAL_1394CleanupIso(camera); });
}

HALError IEEE1394Interface::StartIso(HALBufferArray* buffers, HALBufferCallback callback,
                                     void* userData)
{
    return ForwardLocked([&](IEEE1394CameraInfo_t* camera) {
        const HALError status = HAL_1394StartIso(camera, buffers, callback, userData);
        // Only a successful start sets the mark. Until then QueueBuffer refuses buffers and Close
        // makes no stop callback.
        if (status == kHalSuccess) {
            streaming_ = true;
        }
        return status;
    });
}

// The call ignores its handle, yet it still goes through ForwardLocked, so a closed interface
// answers kHalNoDevice as the other stream operations do.
HALError IEEE1394Interface::FlushIso()
{
    // The USB layer's flush is the shared no-op; it needs no handle.
    return ForwardLocked([](IEEE1394CameraInfo_t*) { return HAL_UsbFlushIso(nullptr); });
}

HALError IEEE1394Interface::StopIso()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared before the layer stops, so that from here on QueueBuffer turns new requeues away
    // while the stream is being taken down.
    streaming_ = false;
    return Forward([&](IEEE1394CameraInfo_t* camera) { return HAL_1394StopIso(camera); });
}

HALError IEEE1394Interface::QueueBuffer(HALBuffer* buffer)
{
    // Read without the lock, so a requeue does not wait for a StopIso that is holding it. The test
    // comes before the handle is looked at, so after Close the answer is kHalFailure, not
    // kHalNoDevice.
    if (!streaming_) {
        return kHalFailure;
    }
    return Forward(
        [&](IEEE1394CameraInfo_t* camera) { return HAL_1394QueueBuffer(camera, buffer); });
}

HALError IEEE1394Interface::OpenEventChannel(void**)
{
    return kHalNotImplemented;
}

HALError IEEE1394Interface::CloseEventChannel(void**)
{
    return kHalNotImplemented;
}

HALError IEEE1394Interface::GetDriverType(unsigned* code)
{
    return Forward(
        [&](IEEE1394CameraInfo_t* camera) { return HAL_1394GetDriverType(camera, code); });
}

HALError IEEE1394Interface::NotifyIsoStop(bool)
{
    return kHalSuccess;
}

HALError IEEE1394Interface::AcquireInterfaces()
{
    return kHalSuccess;
}

HALError IEEE1394Interface::ReleaseInterfaces()
{
    return kHalSuccess;
}

HALError IEEE1394Interface::GetHostLinkSpeed(unsigned* code)
{
    return Forward(
        [&](IEEE1394CameraInfo_t* camera) { return HAL_1394GetHostLinkSpeed(camera, code); });
}

HALError IEEE1394Interface::ReadPhyRegister(unsigned page, unsigned port, unsigned reg,
                                            unsigned* value)
{
    // Unlocked, which lets GetHostAdapterStats call it many times in a row without holding up
    // locked operations. The handle is checked anew on each call.
    return Forward([&](IEEE1394CameraInfo_t* camera) {
        return HAL_1394ReadPhyRegister(camera, page, port, reg, value);
    });
}

HALError IEEE1394Interface::WritePhyRegister(unsigned page, unsigned port, unsigned reg,
                                             unsigned value)
{
    return Forward([&](IEEE1394CameraInfo_t* camera) {
        return HAL_1394WritePhyRegister(camera, page, port, reg, value);
    });
}

HALError IEEE1394Interface::ReservedOperation()
{
    return kHalNotSupported;
}

HALError IEEE1394Interface::SetBandwidthAllocation(bool on)
{
    return Forward(
        [&](IEEE1394CameraInfo_t* camera) { return HAL_1394SetBandwidthAllocation(camera, on); });
}

HALError IEEE1394Interface::GetBandwidthAllocation(bool* on)
{
    return Forward(
        [&](IEEE1394CameraInfo_t* camera) { return HAL_1394GetBandwidthAllocation(camera, on); });
}

HALError IEEE1394Interface::GetMaxBusSpeed(unsigned* speed)
{
    return Forward(
        [&](IEEE1394CameraInfo_t* camera) { return HAL_1394GetMaxBusSpeed(camera, speed); });
}

HALError IEEE1394Interface::SetBusSpeed(unsigned speed)
{
    return Forward(
        [&](IEEE1394CameraInfo_t* camera) { return HAL_1394SetBusSpeed(camera, speed); });
}

InterfaceType IEEE1394Interface::GetInterfaceType()
{
    // Fixed by the class, so it is valid even after Close.
    return InterfaceType::Ieee1394;
}

bool IEEE1394Interface::UsesMultipleTransfers()
{
    bool multiple = false;
    // A failed query or a closed handle is reported as false, so callers cannot tell it from a
    // real no.
    if (Forward([&](IEEE1394CameraInfo_t* camera) {
            return HAL_1394UsesMultipleTransfers(camera, &multiple);
        }) != kHalSuccess) {
        return false;
    }
    return multiple;
}

HALError IEEE1394Interface::FireBusReset()
{
    return Forward([&](IEEE1394CameraInfo_t* camera) { return HAL_1394FireBusReset(camera); });
}

// Fills `stats` as far as the hardware answers. Null and a closed interface are errors; after that
// the result is kHalSuccess even when single reads fail, and the fields concerned keep 0, or
// Unknown for the vendor name.
HALError IEEE1394Interface::GetHostAdapterStats(HostAdapterStats* stats)
{
    if (stats == nullptr) {
        return kHalInvalidArgument;
    }
    IEEE1394CameraInfo_t* camera = Camera();
    if (camera == nullptr) {
        return kHalNoDevice;
    }
    // Comes after both checks, so on an error return the caller's structure is untouched. The
    // zeroes are the defaults for every read below that fails.
    std::memset(stats, 0, sizeof(*stats));

    unsigned value = 0;
    if (ReadPhyRegister(0, 0, 2, &value) == kHalSuccess) {
        // The low 5 bits are the port count: 0xE3 gives 3, so ports 0 to 2 are read below. If this
        // read fails the count stays 0 and the port loop does not run.
        stats->numPorts = value & 0x1F;
    }
    if (ReadPhyRegister(0, 0, 1, &value) == kHalSuccess) {
        // The low 6 bits, 0 to 63: a register value of 0xBF gives 63.
        stats->gapCount = value & 0x3F;
    }
    // numPorts comes from the device (5 bits, up to 31): it always fits.
    constexpr uint32_t kMaxPorts = sizeof(stats->portStatus) / sizeof(stats->portStatus[0]);
    for (uint32_t port = 0; port < stats->numPorts && port < kMaxPorts; ++port) {
        // A port whose read fails keeps status 0, and the loop goes on to the next one.
        if (ReadPhyRegister(0, port, 12, &value) == kHalSuccess) {
            stats->portStatus[port] = value;
        }
    }

    uint32_t vendorId = 0;
    // Reads the three id bytes from registers 10, 11 and 12 of page 1, highest byte first. Bytes
    // 0x08, 0x00 and 0x28 are shifted by 16, 8 and 0 and give 0x080028, the second entry of the
    // table.
    for (int n = 2; n >= 0; --n) {
        if (ReadPhyRegister(1, 0, 12 - n, &value) != kHalSuccess) {
            break;
        }
        vendorId |= value << (8 * n);
    }
    // Set first, so the name is a valid string whether or not a vendor is found. snprintf cuts a
    // longer name to the field and still ends it with a null character.
    std::snprintf(stats->phyVendorName, sizeof(stats->phyVendorName), "%s", "Unknown");
    // Still 0 when the very first byte could not be read; there is nothing to look up then.
    if (vendorId != 0) {
        for (const PhyVendor& vendor : kPhyVendors) {
            if (vendor.vendorId == vendorId) {
                std::snprintf(stats->phyVendorName, sizeof(stats->phyVendorName), "%s",
                              vendor.name);
                break;
            }
        }
    }

    uint32_t cycleTimer = 0;
    if (HAL_1394ReadCycleTimer(camera, &cycleTimer) == kHalSuccess) {
        DecodeCycleTimer(cycleTimer, &stats->cycleTime);
    }

    // These come from the counters in the base, not from the hardware. Each is read on its own, so
    // an event arriving meanwhile may show in one and not yet in another.
    stats->busResetCount = GetBusResetCount();
    stats->arrivalCount = GetArrivalCount();
    stats->removalCount = GetRemovalCount();
    stats->busErrorCount = GetBusErrorCount();

    uint64_t a = 0;
    uint64_t busNumber = 0;
    uint64_t c = 0;
    // Calls the layer with the handle fetched above, not through GetBusInfo, which would take the
    // object lock. Only the bus number is kept, narrowed to 32 bits.
    if (HAL_1394GetBusInfo(camera, &a, &busNumber, &c) == kHalSuccess) {
        stats->busNumber = static_cast<uint32_t>(busNumber);
    }

    bool found = false;
    // A failed scan leaves the field 0, the same as a scan that found nothing.
    if (HAL_1394ScanNodes(camera, &found) == kHalSuccess) {
        stats->listedVendorNodePresent = found ? 1 : 0;
    }
    return kHalSuccess;
}

HALError IEEE1394Interface::GetHostCycleTime(TimeStamp* time)
{
    if (time == nullptr) {
        return kHalInvalidArgument;
    }
    uint32_t cycleTimer = 0;
    const HALError status = Forward(
        [&](IEEE1394CameraInfo_t* camera) { return HAL_1394ReadCycleTimer(camera, &cycleTimer); });
    // `time` is written only after a good read, so on failure the caller keeps its old value.
    if (status != kHalSuccess) {
        return status;
    }
    DecodeCycleTimer(cycleTimer, time);
    return kHalSuccess;
}

HALError IEEE1394Interface::ResetBusEventCounts()
{
    // Touches only the counters in this object, so it succeeds even after Close. The four are
    // cleared one by one, and an event counted meanwhile may be kept or lost.
    ZeroBusEventCounts();
    return kHalSuccess;
}

// Overrides the base version, which answers kHalNotSupported.
HALError IEEE1394Interface::GetMaxTransferSize(unsigned* bytes)
{
    return Forward(
        [&](IEEE1394CameraInfo_t* camera) { return HAL_1394GetMaxTransferSize(camera, bytes); });
}

// Gives the raw packed word; GetHostCycleTime reads the same register and splits it into fields.
HALError IEEE1394Interface::GetCycleTimer(unsigned* value)
{
    return Forward(
        [&](IEEE1394CameraInfo_t* camera) { return HAL_1394ReadCycleTimer(camera, value); });
}

HALError IEEE1394Interface::GetBusNumber(unsigned short* bus)
{
    return Forward([&](IEEE1394CameraInfo_t* camera) { return HAL_1394GetBusNumber(camera, bus); });
}

HALError IEEE1394Interface::GetNodeNumber(unsigned short* node)
{
    return Forward(
        [&](IEEE1394CameraInfo_t* camera) { return HAL_1394GetNodeNumber(camera, node); });
}

// Takes a plain unsigned where GetNodeNumber gives an unsigned short. No range is checked here, so
// the layer's status tells whether the number was accepted; the same goes for SetBusNumber.
HALError IEEE1394Interface::SetNodeNumber(unsigned node)
{
    return Forward(
        [&](IEEE1394CameraInfo_t* camera) { return HAL_1394SetNodeNumber(camera, node); });
}

HALError IEEE1394Interface::SetBusNumber(unsigned bus)
{
    return Forward([&](IEEE1394CameraInfo_t* camera) { return HAL_1394SetBusNumber(camera, bus); });
}

}  // namespace Quilvex2
