/*
 * Carries the calls made on one GigE camera to the plain functions of its bus layer. A call goes
 * through Forward, which answers no device once the handle is gone, or through ForwardLocked,
 * which does the same while holding the object lock. Register, memory, time-out and stream control
 * calls take the lock; buffer queueing, event channels and driver queries do not, so their callers
 * must have finished before Close. Operations this bus does not offer answer a fixed status
 * without looking at the handle. A successful StartIso sets the streaming mark, which decides
 * whether Close makes the stop callback stored by InitializeIso.
 */
#include "core/hal/adapters/gige_interface.h"

namespace Quilvex2 {

namespace {

// Has the untyped signature that CloseSequence takes. The cast back is sound because the
// constructor accepts nothing but a GigECameraInfo_t*, which the base stores as void*.
HALError FreeCamera(void* handle)
{
    return HAL_GigEFreeCamera(static_cast<GigECameraInfo_t*>(handle));
}

}  // namespace

// `camera` must not be null: a null handle is how the base marks an interface that has been
// closed, so each forwarded call would answer no device.
GigEInterface::GigEInterface(GigECameraInfo_t* camera) : HardwareInterface(camera)
{}

GigEInterface::~GigEInterface() = default;

HALError GigEInterface::CheckDriverCompatibility(const QV2Version* libraryVersion,
                                                 std::string* message)
{
    // Capturing by reference is enough here and in the other forwarders, because Forward runs the
    // lambda before it returns and keeps no copy.
    return Forward([&](GigECameraInfo_t* camera) {
        return HAL_GigECheckDriverCompatibility(camera, libraryVersion, message);
    });
}

// The string is left as the caller passed it, so the status has to be tested before the name is
// used.
HALError GigEInterface::GetDriverDeviceName(std::string&)
{
    return kHalNotSupported;
}

HALError GigEInterface::Close()
{
    // mutex_ must not be held here: CloseSequence locks it itself, and the stop callback may come
    // back in through StopIso and CleanupIso, which lock it too.
    return CloseSequence(&FreeCamera);
}

HALError GigEInterface::FreeHandle()
{
    return kHalNotImplemented;
}

HALError GigEInterface::GetConfigInfo(unsigned* commandRegisterBase, unsigned* vendorId,
                                      unsigned* serialNumber, unsigned* unitSoftwareVersion,
                                      unsigned* unitSubSoftwareVersion, char* vendorName,
                                      char* modelName, unsigned* vendorNameSize,
                                      unsigned* modelNameSize)
{
    return Forward([&](GigECameraInfo_t* camera) {
        return HAL_GigEGetConfigInfo(camera, commandRegisterBase, vendorId, serialNumber,
                                     unitSoftwareVersion, unitSubSoftwareVersion, vendorName,
                                     modelName, vendorNameSize, modelNameSize);
    });
}

// None of the outputs is written, here or in the other operations that only return a fixed status.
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

HALError GigEInterface::GetAsyncTimeoutRetries(unsigned* timeout, unsigned* retries)
{
    // Sharing the lock with SetAsyncTimeoutRetries keeps a change made through this object from
    // falling between the reads of the two values.
    return ForwardLocked([&](GigECameraInfo_t* camera) {
        return HAL_GigEGetAsyncTimeoutRetries(camera, timeout, retries);
    });
}

HALError GigEInterface::SetAsyncTimeoutRetries(unsigned timeout, unsigned retries)
{
    return ForwardLocked([&](GigECameraInfo_t* camera) {
        return HAL_GigESetAsyncTimeoutRetries(camera, timeout, retries);
    });
}

HALError GigEInterface::WriteQuadlet(uint64_t addressLow, uint16_t addressHigh, unsigned value,
                                     bool)
{
    return ForwardLocked([&](GigECameraInfo_t* camera) {
        // The layer takes the low address part as 32 bits, so higher bits of addressLow are
        // dropped: 0x100000010 reaches it as 0x10. The upper part of the address travels
        // separately in addressHigh.
        return HAL_GigEWriteQuadlet(camera, static_cast<uint32_t>(addressLow), addressHigh, value);
    });
}

HALError GigEInterface::ReadQuadlet(uint64_t addressLow, uint16_t addressHigh, unsigned* value)
{
    return ForwardLocked([&](GigECameraInfo_t* camera) {
        return HAL_GigEReadQuadlet(camera, static_cast<uint32_t>(addressLow), addressHigh, value);
    });
}

HALError GigEInterface::WriteBlock(uint64_t addressLow, uint16_t addressHigh, const unsigned* data,
                                   unsigned count)
{
    // The lock is held for the whole block, so no other locked access through this object can come
    // between its quadlets.
    return ForwardLocked([&](GigECameraInfo_t* camera) {
        return HAL_GigEWriteBlock(camera, static_cast<uint32_t>(addressLow), addressHigh, data,
                                  count);
    });
}

HALError GigEInterface::ReadBlock(uint64_t addressLow, uint16_t addressHigh, unsigned* data,
                                  unsigned count)
{
    return ForwardLocked([&](GigECameraInfo_t* camera) {
        return HAL_GigEReadBlock(camera, static_cast<uint32_t>(addressLow), addressHigh, data,
                                 count);
    });
}

HALError GigEInterface::InitializeIso(const HALIsoSettings* settings,
                                      HALStreamStopCallback stopCallback,
                                      const std::weak_ptr<Iso>& stopContext)
{
    // Locked by hand instead of through ForwardLocked, so that storing the callback pair and
    // setting up the layer form one step. A Close on another thread sees both done or neither.
    std::lock_guard<std::mutex> lock(mutex_);
    // Stored before the layer is called and kept even if that call fails. The pair stays unused
    // until StartIso succeeds, since CloseSequence reads it only when the streaming mark is set.
    StoreStopCallback(stopCallback, stopContext);
    // Plain Forward, because mutex_ is already held and std::mutex cannot be locked twice by one
    // thread.
    return Forward(
        [&](GigECameraInfo_t* camera) { return HAL_GigEInitializeIso(camera, settings); });
}

HALError GigEInterface::CleanupIso(HALIsoSettings settings)
{
    return ForwardLocked(
        [&](GigECameraInfo_t* camera) { return HAL_GigECleanupIso(camera, settings); });
}

HALError GigEInterface::StartIso(HALBufferArray* buffers, HALBufferCallback callback,
                                 void* userData)
{
    return ForwardLocked([&](GigECameraInfo_t* camera) {
        // Runs under the lock together with the setting of the mark, so a StopIso or Close cannot
        // slip in between and leave the mark set on a stopped stream.
        const HALError status = HAL_GigEStartIso(camera, buffers, callback, userData);
        // A failed start leaves the mark as it was, so a later Close does not make the stop
        // callback for a stream that never ran.
        if (status == kHalSuccess) {
            streaming_ = true;
        }
        return status;
    });
}

HALError GigEInterface::FlushIso()
{
    return kHalNotSupported;
}

HALError GigEInterface::StopIso()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared first, so that even if the layer fails to stop, a following Close finds no running
    // stream and skips the stop callback. When the stop callback itself leads here, CloseSequence
    // has already cleared the mark and this changes nothing.
    streaming_ = false;
    return Forward([&](GigECameraInfo_t* camera) { return HAL_GigEStopIso(camera); });
}

HALError GigEInterface::QueueBuffer(HALBuffer* buffer)
{
    // Takes no lock, so a requeue does not wait behind a register access or a StopIso in progress.
    // The streaming mark is not tested: a buffer may be handed over before StartIso, and only a
    // closed handle is refused here.
    return Forward([&](GigECameraInfo_t* camera) { return HAL_GigEQueueBuffer(camera, buffer); });
}

HALError GigEInterface::OpenEventChannel(void** channel)
{
    return Forward(
        [&](GigECameraInfo_t* camera) { return HAL_GigEOpenEventChannel(camera, channel); });
}

HALError GigEInterface::CloseEventChannel(void** channel)
{
    return Forward(
        [&](GigECameraInfo_t* camera) { return HAL_GigECloseEventChannel(camera, channel); });
}

HALError GigEInterface::GetDriverType(unsigned* code)
{
    return Forward([&](GigECameraInfo_t* camera) { return HAL_GigEGetDriverType(camera, code); });
}

// Nothing has to be done on this bus. Success, not kHalNotSupported, lets callers that stop on an
// error status carry on; the same holds for AcquireInterfaces and ReleaseInterfaces.
HALError GigEInterface::NotifyIsoStop(bool)
{
    return kHalSuccess;
}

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
    return Forward(
        [&](GigECameraInfo_t* camera) { return HAL_GigEGetHostLinkSpeed(camera, code); });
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

// Answers a constant without consulting the camera, so it succeeds even after Close; the one
// failure is a null pointer.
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

InterfaceType GigEInterface::GetInterfaceType()
{
    uint8_t state = 0;
    // A closed handle and a failed query both end in Unknown, so `state` is looked at only after
    // the layer has filled it.
    if (Forward([&](GigECameraInfo_t* camera) {
            return HAL_GigEGetConnectionState(camera, &state);
        }) != kHalSuccess) {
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

// Replaces the base version, which answers kHalNotSupported for buses without a heartbeat.
HALError GigEInterface::EnableHeartbeat(bool on)
{
    return Forward([&](GigECameraInfo_t* camera) { return HAL_GigEEnableHeartbeat(camera, on); });
}

HALError GigEInterface::SetPacketCapture(std::shared_ptr<std::vector<OriginalPacket>> packets,
                                         const std::vector<unsigned>* packetIds)
{
    // The layer gets its own reference; ours goes when this call returns.
    return Forward([&](GigECameraInfo_t* camera) {
        return HAL_GigESetPacketCapture(camera, packets, packetIds);
    });
}

HALError GigEInterface::DiscoverGigEPacketSize(unsigned* packetSize)
{
    return Forward(
        [&](GigECameraInfo_t* camera) { return HAL_GigEDiscoverPacketSize(camera, packetSize); });
}

HALError GigEInterface::GetPacketResendInfo(PacketResendInfo* info)
{
    return Forward(
        [&](GigECameraInfo_t* camera) { return HAL_GigEGetPacketResendInfo(camera, info); });
}

HALError GigEInterface::SetPacketResendInfo(const PacketResendInfo* info)
{
    return Forward(
        [&](GigECameraInfo_t* camera) { return HAL_GigESetPacketResendInfo(camera, info); });
}

bool GigEInterface::IsInUpdaterMode()
{
    // Forward carries only a HALError, so the bool queries fetch the handle themselves. It is read
    // once into a local, so the pointer tested is the pointer passed on.
    GigECameraInfo_t* camera = Camera();
    return camera != nullptr && HAL_GigEIsInUpdaterMode(camera);
}

bool GigEInterface::IsControlLost()
{
    GigECameraInfo_t* camera = Camera();
    return camera != nullptr && HAL_GigEIsControlLost(camera);
}

bool GigEInterface::IsControlLost(HardwareInterface* hwInterface)
{
    // The cast gives null both for a null argument and for an interface of another bus, so either
    // one answers false and callers need not test the type first.
    auto* gige = dynamic_cast<GigEInterface*>(hwInterface);
    return gige != nullptr && gige->IsControlLost();
}

HALError GigEInterface::GetLocalPort(unsigned* port)
{
    return Forward([&](GigECameraInfo_t* camera) { return HAL_GigEGetLocalPort(camera, port); });
}

HALError GigEInterface::GetLocalIPAddress(unsigned* address)
{
    return Forward(
        [&](GigECameraInfo_t* camera) { return HAL_GigEGetLocalIPAddress(camera, address); });
}

HALError GigEInterface::GetPacketResendRequestedCount(unsigned* count)
{
    return Forward([&](GigECameraInfo_t* camera) {
        return HAL_GigEGetPacketResendRequestedCount(camera, count);
    });
}

HALError GigEInterface::GetPacketResendReceivedCount(unsigned* count)
{
    return Forward([&](GigECameraInfo_t* camera) {
        return HAL_GigEGetPacketResendReceivedCount(camera, count);
    });
}

HALError GigEInterface::ResetPacketResendRequestedCount()
{
    return Forward(
        [&](GigECameraInfo_t* camera) { return HAL_GigEResetPacketResendRequestedCount(camera); });
}

HALError GigEInterface::ResetPacketResendReceivedCount()
{
    return Forward(
        [&](GigECameraInfo_t* camera) { return HAL_GigEResetPacketResendReceivedCount(camera); });
}

HALError GigEInterface::SetMulticastAddress(unsigned address)
{
    return Forward(
        [&](GigECameraInfo_t* camera) { return HAL_GigESetMulticastAddress(camera, address); });
}

HALError GigEInterface::SetReceiverMode(int mode)
{
    // Any non-zero mode counts as true: 1, 2 and -1 all reach the layer as true, and only 0 as
    // false.
    return Forward(
        [&](GigECameraInfo_t* camera) { return HAL_GigESetReceiverMode(camera, mode != 0); });
}

HALError GigEInterface::ReadGVCPRegister(unsigned address, unsigned* value)
{
    // GVCP registers are addressed by one 32-bit number, so there is no high part as in
    // ReadQuadlet. The lock is the same one, so both kinds of access are serialised against each
    // other.
    return ForwardLocked(
        [&](GigECameraInfo_t* camera) { return HAL_GvcpReadRegister(camera, address, value); });
}

HALError GigEInterface::WriteGVCPRegister(unsigned address, unsigned value, bool)
{
    // The layer wants the value by address. It gets that of this method's own parameter, which
    // lives until the forwarded call has returned.
    return ForwardLocked(
        [&](GigECameraInfo_t* camera) { return HAL_GvcpWriteRegister(camera, address, &value); });
}

HALError GigEInterface::WriteGVCPRegisterBlock(unsigned address, const unsigned* values,
                                               unsigned count)
{
    return ForwardLocked([&](GigECameraInfo_t* camera) {
        return HAL_GvcpWriteRegisterBlock(camera, address, values, count);
    });
}

HALError GigEInterface::ReadGVCPMemory(unsigned address, unsigned char* data, unsigned length)
{
    // Pointer and length are handed on unchecked; the buffer must have room for what is asked and
    // stay valid until the call returns.
    return ForwardLocked([&](GigECameraInfo_t* camera) {
        return HAL_GvcpReadMemory(camera, address, data, length);
    });
}

HALError GigEInterface::WriteGVCPMemory(unsigned address, const unsigned char* data,
                                        unsigned length)
{
    return ForwardLocked([&](GigECameraInfo_t* camera) {
        return HAL_GvcpWriteMemory(camera, address, data, length);
    });
}

HALError GigEInterface::ReadGVCPRegisterBlock(unsigned address, unsigned* values, unsigned count)
{
    // One lock spans the whole read, so a WriteGVCPRegisterBlock through this object cannot change
    // part of the range halfway.
    return ForwardLocked([&](GigECameraInfo_t* camera) {
        return HAL_GvcpReadRegisterBlock(camera, address, values, count);
    });
}

}  // namespace Quilvex2
