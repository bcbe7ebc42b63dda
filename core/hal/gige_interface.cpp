/*
 * Adapts the HardwareInterface methods to the GigE layer's functions, passing the camera from
 * Camera() with each call. Register, memory and retry-setting access and the stream's initialise,
 * start, stop and cleanup run under mutex_, so they exclude one another; buffer queueing, event
 * channels and the information queries go to the layer without it. The mutex is not recursive, so
 * code that runs inside a locked call on the same thread must not enter another locking method.
 * Operations with no GigE counterpart here answer with a fixed status and leave their output
 * arguments unwritten.
 */
#include "core/hal/gige_interface.h"

namespace Quilvex2 {

namespace {

// Gives the layer's free function the void* signature that CloseSequence takes. The cast holds
// only for a handle that really points to a GigECameraInfo_t.
HALError FreeCamera(void* handle)
{
    return HAL_GigEFreeCamera(static_cast<GigECameraInfo_t*>(handle));
}

}  // namespace

GigEInterface::GigEInterface(GigECameraInfo_t* camera) : HardwareInterface(camera)
{}

GigEInterface::~GigEInterface() = default;

HALError GigEInterface::CheckDriverCompatibility(const QV2Version* libraryVersion,
                                                 std::string* message)
{
    return HAL_GigECheckDriverCompatibility(Camera(), libraryVersion, message);
}

// The string is left as the caller passed it, so only the status tells that there is no name.
HALError GigEInterface::GetDriverDeviceName(std::string&)
{
    return kHalNotSupported;
}

// Leaves the order of closing to CloseSequence and supplies just the step that frees a GigE
// camera.
HALError GigEInterface::Close()
{
    return CloseSequence(&FreeCamera);
}

// Frees nothing; the function that frees the camera is handed over in Close.
HALError GigEInterface::FreeHandle()
{
    return kHalNotImplemented;
}

// Passes the name buffers and their size arguments straight on, with no check here, so the caller
// has to meet the layer's requirements for them.
HALError GigEInterface::GetConfigInfo(unsigned* commandRegisterBase, unsigned* vendorId,
                                      unsigned* serialNumber, unsigned* unitSoftwareVersion,
                                      unsigned* unitSubSoftwareVersion, char* vendorName,
                                      char* modelName, unsigned* vendorNameSize,
                                      unsigned* modelNameSize)
{
    return HAL_GigEGetConfigInfo(Camera(), commandRegisterBase, vendorId, serialNumber,
                                 unitSoftwareVersion, unitSubSoftwareVersion, vendorName, modelName,
                                 vendorNameSize, modelNameSize);
}

HALError GigEInterface::GetSelfIds(uint64_t*, uint64_t*, uint64_t*, uint8_t*)
{
    return kHalNotSupported;
}

HALError GigEInterface::GetUsbSelfIds(UsbSelfId*)
{
    return kHalNotSupported;
}

HALError GigEInterface::GetTopologyInfo(void*)
{
    return kHalNotSupported;
}

HALError GigEInterface::GetBusInfo(uint64_t*, uint64_t*, uint64_t*)
{
    return kHalNotSupported;
}

// Locked like the setter, so a reader can't see the timeout of one SetAsyncTimeoutRetries call
// through this object with the retries of another.
HALError GigEInterface::GetAsyncTimeoutRetries(unsigned* timeout, unsigned* retries)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return HAL_GigEGetAsyncTimeoutRetries(Camera(), timeout, retries);
}

HALError GigEInterface::SetAsyncTimeoutRetries(unsigned timeout, unsigned retries)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return HAL_GigESetAsyncTimeoutRetries(Camera(), timeout, retries);
}

// The layer takes the low address as 32 bits, so higher bits of addressLow are cut off:
// 0x100000010 becomes 0x10. The upper part of an address belongs in addressHigh. The unnamed flag
// has no effect on this interface.
HALError GigEInterface::WriteQuadlet(uint64_t addressLow, uint16_t addressHigh, unsigned value,
                                     bool)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return HAL_GigEWriteQuadlet(Camera(), static_cast<uint32_t>(addressLow), addressHigh, value);
}

// Narrows the address in the same way as WriteQuadlet, so a read and a write given the same
// arguments reach the same register.
HALError GigEInterface::ReadQuadlet(uint64_t addressLow, uint16_t addressHigh, unsigned* value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return HAL_GigEReadQuadlet(Camera(), static_cast<uint32_t>(addressLow), addressHigh, value);
}

// One lock covers the whole block, so no other locked access through this object comes between its
// parts. The count is passed on unchecked.
HALError GigEInterface::WriteBlock(uint64_t addressLow, uint16_t addressHigh, const unsigned* data,
                                   unsigned count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return HAL_GigEWriteBlock(Camera(), static_cast<uint32_t>(addressLow), addressHigh, data,
                              count);
}

HALError GigEInterface::ReadBlock(uint64_t addressLow, uint16_t addressHigh, unsigned* data,
                                  unsigned count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return HAL_GigEReadBlock(Camera(), static_cast<uint32_t>(addressLow), addressHigh, data, count);
}

HALError GigEInterface::InitializeIso(const HALIsoSettings* settings,
                                      HALStreamStopCallback stopCallback,
                                      const std::weak_ptr<Iso>& stopContext)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Stored before the layer is initialised and under the same lock, so the callback is already
    // in place when the layer starts its work. It is stored whatever status the layer then
    // returns. The context comes as a weak_ptr, so this parameter doesn't keep the Iso alive.
    StoreStopCallback(stopCallback, stopContext);
    return HAL_GigEInitializeIso(Camera(), settings);
}

HALError GigEInterface::CleanupIso(HALIsoSettings settings)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return HAL_GigECleanupIso(Camera(), settings);
}

HALError GigEInterface::StartIso(HALBufferArray* buffers, HALBufferCallback callback,
                                 void* userData)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const HALError status = HAL_GigEStartIso(Camera(), buffers, callback, userData);
    // A failed start leaves the flag as it was, so it turns true only after the layer has accepted
    // the buffers and the callback.
    if (status == kHalSuccess) {
        streaming_ = true;
    }
    return status;
}

HALError GigEInterface::FlushIso()
{
    return kHalNotSupported;
}

HALError GigEInterface::StopIso()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared before the layer is asked, so the flag is false afterwards even when the stop
    // returns an error.
    streaming_ = false;
    return HAL_GigEStopIso(Camera());
}

// Takes no lock, so returning a buffer doesn't wait behind a register access or a start or stop
// that holds mutex_.
HALError GigEInterface::QueueBuffer(HALBuffer* buffer)
{
    return HAL_GigEQueueBuffer(Camera(), buffer);
}

// Hands on the caller's channel pointer itself, so the layer can fill it in; CloseEventChannel
// takes the same pointer's address.
HALError GigEInterface::OpenEventChannel(void** channel)
{
    return HAL_GigEOpenEventChannel(Camera(), channel);
}

HALError GigEInterface::CloseEventChannel(void** channel)
{
    return HAL_GigECloseEventChannel(Camera(), channel);
}

HALError GigEInterface::GetDriverType(unsigned* code)
{
    return HAL_GigEGetDriverType(Camera(), code);
}

// Succeeds without doing anything, so a caller that announces a stop on every interface type gets
// no error here. The stream itself is ended by StopIso.
HALError GigEInterface::NotifyIsoStop(bool)
{
    return kHalSuccess;
}

// Nothing is acquired, so ReleaseInterfaces has nothing to undo and the two need no pairing on
// this interface.
HALError GigEInterface::AcquireInterfaces()
{
    return kHalSuccess;
}

HALError GigEInterface::ReleaseInterfaces()
{
    return kHalSuccess;
}

HALError GigEInterface::GetHostLinkSpeed(unsigned* code)
{
    return HAL_GigEGetHostLinkSpeed(Camera(), code);
}

HALError GigEInterface::ReadPhyRegister(unsigned, unsigned, unsigned, unsigned*)
{
    return kHalNotImplemented;
}

HALError GigEInterface::WritePhyRegister(unsigned, unsigned, unsigned, unsigned)
{
    return kHalNotImplemented;
}

HALError GigEInterface::ReservedOperation()
{
    return kHalNotSupported;
}

HALError GigEInterface::SetBandwidthAllocation(bool)
{
    return kHalNotSupported;
}

HALError GigEInterface::GetBandwidthAllocation(bool*)
{
    return kHalNotSupported;
}

// Answers with a constant and never asks the camera, so the null check has to be made here instead
// of in the layer.
HALError GigEInterface::GetMaxBusSpeed(unsigned* speed)
{
    if (speed == nullptr) {
        return kHalInvalidArgument;
    }
    *speed = kHalSpeedS1600;
    return kHalSuccess;
}

HALError GigEInterface::SetBusSpeed(unsigned)
{
    return kHalNotSupported;
}

// A failed state query gives Unknown, so the caller can tell it from a definite answer. The state
// is asked for on each call, so the result can change during the life of the object.
InterfaceType GigEInterface::GetInterfaceType()
{
    uint8_t state = 0;
    if (HAL_GigEGetConnectionState(Camera(), &state) != kHalSuccess) {
        return InterfaceType::Unknown;
    }
    // The layer answers 0 while the control channel is set up.
    return state == 0 ? InterfaceType::GigE : InterfaceType::Ieee1394;
}

bool GigEInterface::UsesMultipleTransfers()
{
    return false;
}

HALError GigEInterface::FireBusReset()
{
    return kHalNotImplemented;
}

HALError GigEInterface::GetHostAdapterStats(HostAdapterStats*)
{
    return kHalNotImplemented;
}

HALError GigEInterface::GetHostCycleTime(TimeStamp*)
{
    return kHalNotImplemented;
}

HALError GigEInterface::ResetBusEventCounts()
{
    return kHalNotImplemented;
}

// Forwarded without mutex_, so the switch doesn't wait for a register access in progress on
// another thread.
HALError GigEInterface::EnableHeartbeat(bool on)
{
    return HAL_GigEEnableHeartbeat(Camera(), on);
}

HALError GigEInterface::SetPacketCapture(std::shared_ptr<std::vector<OriginalPacket>> packets,
                                         const std::vector<unsigned>* packetIds)
{
    // The layer gets its own reference; ours goes when this call returns.
    return HAL_GigESetPacketCapture(Camera(), packets, packetIds);
}

// The result comes through the pointer and the status through the return value; the size is only
// reported here, not stored in this object.
HALError GigEInterface::DiscoverGigEPacketSize(unsigned* packetSize)
{
    return HAL_GigEDiscoverPacketSize(Camera(), packetSize);
}

HALError GigEInterface::GetPacketResendInfo(PacketResendInfo* info)
{
    return HAL_GigEGetPacketResendInfo(Camera(), info);
}

HALError GigEInterface::SetPacketResendInfo(const PacketResendInfo* info)
{
    return HAL_GigESetPacketResendInfo(Camera(), info);
}

// Returns the layer's bare answer, with no status beside it to report a failed query.
bool GigEInterface::IsInUpdaterMode()
{
    return HAL_GigEIsInUpdaterMode(Camera());
}

HALError GigEInterface::GetLocalPort(unsigned* port)
{
    return HAL_GigEGetLocalPort(Camera(), port);
}

HALError GigEInterface::GetLocalIPAddress(unsigned* address)
{
    return HAL_GigEGetLocalIPAddress(Camera(), address);
}

HALError GigEInterface::GetPacketResendRequestedCount(unsigned* count)
{
    return HAL_GigEGetPacketResendRequestedCount(Camera(), count);
}

HALError GigEInterface::GetPacketResendReceivedCount(unsigned* count)
{
    return HAL_GigEGetPacketResendReceivedCount(Camera(), count);
}

// Resets the requested count alone; the received count has its own call. Reading and resetting are
// separate steps, with no lock here that joins them.
HALError GigEInterface::ResetPacketResendRequestedCount()
{
    return HAL_GigEResetPacketResendRequestedCount(Camera());
}

HALError GigEInterface::ResetPacketResendReceivedCount()
{
    return HAL_GigEResetPacketResendReceivedCount(Camera());
}

HALError GigEInterface::SetMulticastAddress(unsigned address)
{
    return HAL_GigESetMulticastAddress(Camera(), address);
}

// The layer knows just two modes, so 0 becomes false and any other value, such as 2 or -1, becomes
// true.
HALError GigEInterface::SetReceiverMode(int mode)
{
    return HAL_GigESetReceiverMode(Camera(), mode != 0);
}

// GVCP access shares mutex_ with the quadlet and block methods, so the two kinds of register
// access through this object take turns.
HALError GigEInterface::ReadGVCPRegister(unsigned address, unsigned* value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return HAL_GvcpReadRegister(Camera(), address, value);
}

HALError GigEInterface::WriteGVCPRegister(unsigned address, unsigned value, bool)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The layer takes the value by pointer. The address of the by-value parameter is valid only
    // until this call returns.
    return HAL_GvcpWriteRegister(Camera(), address, &value);
}

// Writes the values in one layer call under one lock, unlike a loop over WriteGVCPRegister, which
// would release the mutex between registers.
HALError GigEInterface::WriteGVCPRegisterBlock(unsigned address, const unsigned* values,
                                               unsigned count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return HAL_GvcpWriteRegisterBlock(Camera(), address, values, count);
}

// The buffer must hold at least the requested length, since its real size is not known here.
HALError GigEInterface::ReadGVCPMemory(unsigned address, unsigned char* data, unsigned length)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return HAL_GvcpReadMemory(Camera(), address, data, length);
}

HALError GigEInterface::WriteGVCPMemory(unsigned address, const unsigned char* data,
                                        unsigned length)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return HAL_GvcpWriteMemory(Camera(), address, data, length);
}

// The array must have room for count values; nothing here limits the count.
HALError GigEInterface::ReadGVCPRegisterBlock(unsigned address, unsigned* values, unsigned count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return HAL_GvcpReadRegisterBlock(Camera(), address, values, count);
}

}  // namespace Quilvex2
