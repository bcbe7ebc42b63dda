// HardwareInterface over the GigE Vision layer, plus the GigE-only services
// that callers reach by a checked down-cast.
#pragma once

#include "core/hal/adapters/hardware_interface.h"
#include "core/hal/gige/gige_layer.h"

namespace Quilvex2 {

// Adds no data of its own: the handle, the object lock, the streaming mark and the stop callback
// live in the base. The methods up to SetPacketCapture override base slots. Those from
// DiscoverGigEPacketSize on are not virtual, so they leave the base's slot order alone and can be
// called only through this type.
class GigEInterface : public HardwareInterface {
public:
    /// Takes ownership of an enumerated camera record.
    explicit GigEInterface(GigECameraInfo_t* camera);
    // Frees nothing. The record taken by the constructor is released by Close, which must
    // therefore run before destruction.
    ~GigEInterface() override;

    HALError CheckDriverCompatibility(const QV2Version* libraryVersion,
                                      std::string* message) override;
    HALError GetDriverDeviceName(std::string& name) override;
    // A second call finds the handle gone and answers kHalNoDevice without reaching the layer.
    HALError Close() override;
    // Not implemented on this bus: the handle stays in place, so Close is the only way to give the
    // camera record back.
    HALError FreeHandle() override;
    HALError GetConfigInfo(unsigned* commandRegisterBase, unsigned* vendorId,
                           unsigned* serialNumber, unsigned* unitSoftwareVersion,
                           unsigned* unitSubSoftwareVersion, char* vendorName, char* modelName,
                           unsigned* vendorNameSize, unsigned* modelNameSize) override;
    HALError GetSelfIds(uint64_t* nodeNumber, uint64_t* busNumber, uint64_t* count,
                        uint8_t* data) override;
    HALError GetUsbSelfIds(UsbSelfId* entries) override;
    HALError GetTopologyInfo(void* info) override;
    HALError GetBusInfo(uint64_t* a, uint64_t* busNumber, uint64_t* c) override;
    HALError GetAsyncTimeoutRetries(unsigned* timeout, unsigned* retries) override;
    HALError SetAsyncTimeoutRetries(unsigned timeout, unsigned retries) override;
    // `broadcast` is ignored: the write goes to this camera alone.
    HALError WriteQuadlet(uint64_t addressLow, uint16_t addressHigh, unsigned value,
                          bool broadcast) override;
    HALError ReadQuadlet(uint64_t addressLow, uint16_t addressHigh, unsigned* value) override;
    HALError WriteBlock(uint64_t addressLow, uint16_t addressHigh, const unsigned* data,
                        unsigned count) override;
    HALError ReadBlock(uint64_t addressLow, uint16_t addressHigh, unsigned* data,
                       unsigned count) override;
    // Must come before StartIso, since Close uses the pair stored here to end a running stream.
    // The context is held weakly, so this object does not keep the stream alive.
    HALError InitializeIso(const HALIsoSettings* settings, HALStreamStopCallback stopCallback,
                           const std::weak_ptr<Iso>& stopContext) override;
    HALError CleanupIso(HALIsoSettings settings) override;
    HALError StartIso(HALBufferArray* buffers, HALBufferCallback callback, void* userData) override;
    HALError FlushIso() override;
    HALError StopIso() override;
    // Unlocked, so the caller must have stopped queueing before the interface is closed.
    HALError QueueBuffer(HALBuffer* buffer) override;
    HALError OpenEventChannel(void** channel) override;
    HALError CloseEventChannel(void** channel) override;
    HALError GetDriverType(unsigned* code) override;
    HALError NotifyIsoStop(bool inProgress) override;
    HALError AcquireInterfaces() override;
    HALError ReleaseInterfaces() override;
    HALError GetHostLinkSpeed(unsigned* code) override;
    HALError ReadPhyRegister(unsigned page, unsigned port, unsigned reg, unsigned* value) override;
    HALError WritePhyRegister(unsigned page, unsigned port, unsigned reg, unsigned value) override;
    HALError ReservedOperation() override;
    HALError SetBandwidthAllocation(bool on) override;
    HALError GetBandwidthAllocation(bool* on) override;
    // A fixed value, not one measured on the link; null is answered with kHalInvalidArgument.
    HALError GetMaxBusSpeed(unsigned* speed) override;
    HALError SetBusSpeed(unsigned speed) override;
    // Asks the layer for the connection state on each call, so the answer can change while the
    // object lives.
    InterfaceType GetInterfaceType() override;
    bool UsesMultipleTransfers() override;
    HALError FireBusReset() override;
    HALError GetHostAdapterStats(HostAdapterStats* stats) override;
    HALError GetHostCycleTime(TimeStamp* time) override;
    HALError ResetBusEventCounts() override;
    HALError EnableHeartbeat(bool on) override;
    HALError SetPacketCapture(std::shared_ptr<std::vector<OriginalPacket>> packets,
                              const std::vector<unsigned>* packetIds) override;

    // Runs without the object lock, as do the resend, multicast and receiver mode calls below;
    // none of them may overlap with Close.
    HALError DiscoverGigEPacketSize(unsigned* packetSize);
    HALError GetPacketResendInfo(PacketResendInfo* info);
    HALError SetPacketResendInfo(const PacketResendInfo* info);
    // False once the interface is closed, so false alone does not prove that a camera is there.
    bool IsInUpdaterMode();
    /// The camera has dropped this host's control: its heartbeat went
    /// unanswered past its heartbeat time-out (false once closed).
    bool IsControlLost();
    /// IsControlLost of an interface that is a GigE camera's; false for any other.
    static bool IsControlLost(HardwareInterface* hwInterface);
    /// 0 while the control channel is not set up.
    HALError GetLocalPort(unsigned* port);
    /// Host byte order; 0 while the control channel is not set up.
    HALError GetLocalIPAddress(unsigned* address);
    // Requested and received counts are reset by separate calls. To compare them over one period,
    // reset both at its start.
    HALError GetPacketResendRequestedCount(unsigned* count);
    HALError GetPacketResendReceivedCount(unsigned* count);
    HALError ResetPacketResendRequestedCount();
    HALError ResetPacketResendReceivedCount();
    HALError SetMulticastAddress(unsigned address);
    // Used as a flag: 0 is off and any other number is on.
    HALError SetReceiverMode(int mode);
    HALError ReadGVCPRegister(unsigned address, unsigned* value);
    /// `broadcast` is not honoured on this bus.
    HALError WriteGVCPRegister(unsigned address, unsigned value, bool broadcast);
    // The GVCP calls hold the object lock one at a time. A read followed by a write is two steps,
    // and another thread's access may fall between them.
    HALError WriteGVCPRegisterBlock(unsigned address, const unsigned* values, unsigned count);
    HALError ReadGVCPMemory(unsigned address, unsigned char* data, unsigned length);
    HALError WriteGVCPMemory(unsigned address, const unsigned char* data, unsigned length);
    HALError ReadGVCPRegisterBlock(unsigned address, unsigned* values, unsigned count);

private:
    // Null once closed, so callers test the result before use.
    GigECameraInfo_t* Camera() const { return static_cast<GigECameraInfo_t*>(Handle()); }
    // For calls that need no lock, and for methods that already hold mutex_, such as InitializeIso
    // and StopIso.
    template <typename Call> HALError Forward(Call call) const
    {
        return WithHandle<GigECameraInfo_t*>(call);
    }
    // `call` must not use another locking method of this object: mutex_ is not recursive, and the
    // thread would block on itself.
    template <typename Call> HALError ForwardLocked(Call call)
    {
        return WithHandleLocked<GigECameraInfo_t*>(call);
    }
};

}  // namespace Quilvex2
