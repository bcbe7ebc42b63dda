#include "core/hal/adapters/tests/recording_layers.h"

#include <thread>

#include "core/hal/gige/gige_layer.h"
#include "core/hal/ieee1394/ieee1394_layer.h"
#include "core/hal/usb/usb_layer.h"

namespace recording {

namespace {

// Guards everything below; never held while a hook runs.
std::mutex s_mutex;
std::mutex* s_watched = nullptr;
std::vector<Call> s_calls;
std::map<std::string, HALError> s_answers;
std::map<std::string, std::function<void()>> s_hooks;
Outputs s_outputs;

}  // namespace

void Reset()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    s_watched = nullptr;
    s_calls.clear();
    s_answers.clear();
    s_hooks.clear();
    s_outputs = Outputs();
}

void WatchLock(std::mutex* lock)
{
    std::lock_guard<std::mutex> guard(s_mutex);
    s_watched = lock;
}

std::vector<Call> Calls()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    return s_calls;
}

bool IsHeld(std::mutex* lock)
{
    // try_lock on a mutex the calling thread holds is undefined, so ask from
    // another thread.
    bool held = false;
    std::thread probe([&] {
        if (lock->try_lock()) {
            lock->unlock();
        } else {
            held = true;
        }
    });
    probe.join();
    return held;
}

void SetAnswer(const std::string& function, HALError answer)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    s_answers[function] = answer;
}

void SetHook(const std::string& function, std::function<void()> hook)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    s_hooks[function] = std::move(hook);
}

void SetOutputs(const Outputs& outputs)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    s_outputs = outputs;
}

}  // namespace recording

namespace {

using namespace recording;

const Outputs& TheOutputs()
{
    return s_outputs;  // set before the calls under test, read only during them
}

HALError Record(const char* function, const void* handle)
{
    std::mutex* watched = nullptr;
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        watched = s_watched;
    }
    const bool held = watched != nullptr && IsHeld(watched);
    std::function<void()> hook;
    HALError answer = kLayerAnswer;
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        s_calls.push_back({function, handle, held});
        const auto found = s_answers.find(function);
        if (found != s_answers.end()) {
            answer = found->second;
        }
        const auto hooked = s_hooks.find(function);
        if (hooked != s_hooks.end()) {
            hook = hooked->second;
        }
    }
    if (hook) {
        hook();
    }
    return answer;
}

}  // namespace

HALError HAL_GigEFreeCamera(GigECameraInfo_t* p0)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_GigEEnableHeartbeat(GigECameraInfo_t* p0, bool p1)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_GigEGetConfigInfo(GigECameraInfo_t* p0, uint32_t* p1, uint32_t* p2, uint32_t* p3,
                               uint32_t* p4, uint32_t* p5, char* p6, char* p7, uint32_t* p8,
                               uint32_t* p9)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_GigEDiscoverPacketSize(GigECameraInfo_t* p0, uint32_t* p1)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

bool HAL_GigEIsInUpdaterMode(GigECameraInfo_t* p0)
{
    return Record(__func__, p0) != 0;
}

HALError HAL_GigEGetConnectionState(GigECameraInfo_t* p0, uint8_t* p1)
{
    const HALError answer = Record(__func__, p0);
    if (answer == kHalSuccess) {
        *p1 = TheOutputs().connectionState;
    }
    return answer;
}

HALError HAL_GigEGetLocalPort(GigECameraInfo_t* p0, uint32_t* p1)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_GigEGetLocalIPAddress(GigECameraInfo_t* p0, uint32_t* p1)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_GigESetReceiverMode(GigECameraInfo_t* p0, bool p1)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_GigESetMulticastAddress(GigECameraInfo_t* p0, uint32_t p1)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_GigEGetDriverType(GigECameraInfo_t* p0, uint32_t* p1)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_GigECheckDriverCompatibility(GigECameraInfo_t* p0, const Quilvex2::QV2Version* p1,
                                          std::string* p2)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_GigEGetHostLinkSpeed(GigECameraInfo_t* p0, uint32_t* p1)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_GigEOpenEventChannel(GigECameraInfo_t* p0, void** p1)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_GigECloseEventChannel(GigECameraInfo_t* p0, void** p1)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_GigEReadQuadlet(GigECameraInfo_t* p0, uint32_t p1, uint16_t p2, uint32_t* p3)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_GigEWriteQuadlet(GigECameraInfo_t* p0, uint32_t p1, uint16_t p2, uint32_t p3)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_GigEReadBlock(GigECameraInfo_t* p0, uint32_t p1, uint16_t p2, uint32_t* p3,
                           uint32_t p4)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_GigEWriteBlock(GigECameraInfo_t* p0, uint32_t p1, uint16_t p2, const uint32_t* p3,
                            uint32_t p4)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_GigEGetAsyncTimeoutRetries(GigECameraInfo_t* p0, uint32_t* p1, uint32_t* p2)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_GigESetAsyncTimeoutRetries(GigECameraInfo_t* p0, uint32_t p1, uint32_t p2)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_GvcpReadRegister(GigECameraInfo_t* p0, uint32_t p1, uint32_t* p2)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_GvcpWriteRegister(GigECameraInfo_t* p0, uint32_t p1, const uint32_t* p2)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_GvcpReadRegisterBlock(GigECameraInfo_t* p0, uint32_t p1, uint32_t* p2, uint32_t p3)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_GvcpWriteRegisterBlock(GigECameraInfo_t* p0, uint32_t p1, const uint32_t* p2,
                                    uint32_t p3)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_GvcpReadMemory(GigECameraInfo_t* p0, uint32_t p1, uint8_t* p2, uint32_t p3)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_GvcpWriteMemory(GigECameraInfo_t* p0, uint32_t p1, const uint8_t* p2, uint32_t p3)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_GigEInitializeIso(GigECameraInfo_t* p0, const HALIsoSettings* p1)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_GigECleanupIso(GigECameraInfo_t* p0, HALIsoSettings p1)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_GigEStartIso(GigECameraInfo_t* p0, HALBufferArray* p1, HALBufferCallback p2, void* p3)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_GigEStopIso(GigECameraInfo_t* p0)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_GigEQueueBuffer(GigECameraInfo_t* p0, HALBuffer* p1)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_GigESetPacketCapture(GigECameraInfo_t* p0,
                                  std::shared_ptr<std::vector<OriginalPacket>> p1,
                                  const std::vector<uint32_t>* p2)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_GigEGetPacketResendInfo(GigECameraInfo_t* p0, PacketResendInfo* p1)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_GigESetPacketResendInfo(GigECameraInfo_t* p0, const PacketResendInfo* p1)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_GigEGetPacketResendRequestedCount(GigECameraInfo_t* p0, uint32_t* p1)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_GigEGetPacketResendReceivedCount(GigECameraInfo_t* p0, uint32_t* p1)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_GigEResetPacketResendRequestedCount(GigECameraInfo_t* p0)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_GigEResetPacketResendReceivedCount(GigECameraInfo_t* p0)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_1394CloseCamera(IEEE1394CameraInfo_t* p0)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_1394FreeHandle(IEEE1394CameraInfo_t* p0)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_1394GetConfigInfo(IEEE1394CameraInfo_t* p0, uint32_t* p1, uint32_t* p2, uint32_t* p3,
                               uint32_t* p4, uint32_t* p5, char* p6, char* p7, uint32_t* p8,
                               uint32_t* p9)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_1394GetBusInfo(IEEE1394CameraInfo_t* p0, uint64_t* p1, uint64_t* p2, uint64_t* p3)
{
    const HALError answer = Record(__func__, p0);
    if (answer == kHalSuccess) {
        *p2 = TheOutputs().busNumber;
    }
    return answer;
}

HALError HAL_1394GetBusNumber(IEEE1394CameraInfo_t* p0, uint16_t* p1)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_1394GetNodeNumber(IEEE1394CameraInfo_t* p0, uint16_t* p1)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_1394SetNodeNumber(IEEE1394CameraInfo_t* p0, uint32_t p1)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_1394SetBusNumber(IEEE1394CameraInfo_t* p0, uint32_t p1)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_1394GetDriverType(IEEE1394CameraInfo_t* p0, uint32_t* p1)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_1394UsesMultipleTransfers(IEEE1394CameraInfo_t* p0, bool* p1)
{
    const HALError answer = Record(__func__, p0);
    if (answer == kHalSuccess) {
        *p1 = TheOutputs().multipleTransfers;
    }
    return answer;
}

HALError HAL_1394CheckDriverCompatibility(IEEE1394CameraInfo_t* p0, const Quilvex2::QV2Version* p1,
                                          std::string* p2)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_1394GetDriverDeviceName(IEEE1394CameraInfo_t* p0, std::string& p1)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_1394GetTopologyInfo(IEEE1394CameraInfo_t* p0, void* p1)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_1394GetHostLinkSpeed(IEEE1394CameraInfo_t* p0, uint32_t* p1)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_1394GetMaxTransferSize(IEEE1394CameraInfo_t* p0, uint32_t* p1)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_1394SetBusSpeed(IEEE1394CameraInfo_t* p0, uint32_t p1)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_1394ReadPhyRegister(IEEE1394CameraInfo_t* p0, uint32_t p1, uint32_t p2, uint32_t p3,
                                 uint32_t* p4)
{
    const HALError answer = Record(__func__, p0);
    const auto found = TheOutputs().phyRegisters.find({p1, p2, p3});
    if (found != TheOutputs().phyRegisters.end()) {
        *p4 = found->second;
        return kHalSuccess;
    }
    return answer;
}

HALError HAL_1394WritePhyRegister(IEEE1394CameraInfo_t* p0, uint32_t p1, uint32_t p2, uint32_t p3,
                                  uint32_t p4)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_1394WriteQuadlet(IEEE1394CameraInfo_t* p0, uint32_t p1, uint16_t p2, uint32_t p3,
                              bool p4)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_1394ReadQuadlet(IEEE1394CameraInfo_t* p0, uint32_t p1, uint16_t p2, uint32_t* p3)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_1394WriteBlock(IEEE1394CameraInfo_t* p0, uint32_t p1, uint16_t p2, const uint32_t* p3,
                            uint32_t p4)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_1394ReadBlock(IEEE1394CameraInfo_t* p0, uint32_t p1, uint16_t p2, uint32_t* p3,
                           uint32_t p4)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_1394GetAsyncTimeoutRetries(IEEE1394CameraInfo_t* p0, uint32_t* p1, uint32_t* p2)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_1394SetAsyncTimeoutRetries(IEEE1394CameraInfo_t* p0, uint32_t p1, uint32_t p2)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_1394GetSelfIds(IEEE1394CameraInfo_t* p0, uint64_t* p1, uint64_t* p2, uint64_t* p3,
                            uint8_t* p4)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_1394GetMaxBusSpeed(IEEE1394CameraInfo_t* p0, uint32_t* p1)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_1394ReadCycleTimer(IEEE1394CameraInfo_t* p0, uint32_t* p1)
{
    const HALError answer = Record(__func__, p0);
    if (answer == kHalSuccess) {
        *p1 = TheOutputs().cycleTimer;
    }
    return answer;
}

HALError HAL_1394FireBusReset(IEEE1394CameraInfo_t* p0)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_1394ScanNodes(IEEE1394CameraInfo_t* p0, bool* p1)
{
    const HALError answer = Record(__func__, p0);
    if (answer == kHalSuccess) {
        *p1 = TheOutputs().scanFound;
    }
    return answer;
}

HALError HAL_1394SetBandwidthAllocation(IEEE1394CameraInfo_t* p0, bool p1)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_1394GetBandwidthAllocation(IEEE1394CameraInfo_t* p0, bool* p1)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_1394InitializeIso(IEEE1394CameraInfo_t* p0, const HALIsoSettings* p1)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_1394StartIso(IEEE1394CameraInfo_t* p0, HALBufferArray* p1, HALBufferCallback p2,
                          void* p3)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_1394QueueBuffer(IEEE1394CameraInfo_t* p0, HALBuffer* p1)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_1394StopIso(IEEE1394CameraInfo_t* p0)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_1394CleanupIso(IEEE1394CameraInfo_t* p0)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_UsbCloseCamera(HALUsbDevice p0)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_UsbReadQuadlet(HALUsbDevice p0, uint32_t p1, uint16_t p2, uint32_t* p3)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_UsbWriteQuadlet(HALUsbDevice p0, uint32_t p1, uint16_t p2, uint32_t p3)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_UsbReadBlock(HALUsbDevice p0, uint32_t p1, uint16_t p2, uint32_t* p3, uint32_t p4)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_UsbWriteBlock(HALUsbDevice p0, uint32_t p1, uint16_t p2, const uint32_t* p3,
                           uint32_t p4)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_UsbGetConfigInfo(HALUsbDevice p0, uint32_t* p1, uint32_t* p2, uint32_t* p3,
                              uint32_t* p4, uint32_t* p5, char* p6, char* p7, uint32_t* p8,
                              uint32_t* p9)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_UsbGetAsyncTimeoutRetries(HALUsbDevice p0, uint32_t* p1, uint32_t* p2)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_UsbSetAsyncTimeoutRetries(HALUsbDevice p0, uint32_t p1, uint32_t p2)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_UsbInitializeIso(HALUsbDevice p0, const HALIsoSettings* p1)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_UsbCleanupIso(HALUsbDevice p0, HALIsoSettings p1)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_UsbStartIso(HALUsbDevice p0, HALBufferArray* p1, HALBufferCallback p2, void* p3)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_UsbFlushIso(HALUsbDevice p0)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_UsbStopIso(HALUsbDevice p0)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_UsbQueueBuffer(HALUsbDevice p0, HALBuffer* p1)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_UsbNotifyIsoStop(HALUsbDevice p0, bool p1)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_UsbCheckDriverCompatibility(HALUsbDevice p0, const Quilvex2::QV2Version* p1,
                                         std::string* p2)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_UsbGetDriverDeviceName(HALUsbDevice p0, std::string& p1)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_UsbGetSelfIds(HALUsbDevice p0, UsbSelfId* p1)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_UsbOpenEventChannel(HALUsbDevice p0, void** p1)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_UsbCloseEventChannel(HALUsbDevice p0, void** p1)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_UsbGetDriverType(HALUsbDevice p0, uint32_t* p1)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_UsbAcquireInterfaces(HALUsbDevice p0)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_UsbReleaseInterfaces(HALUsbDevice p0)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_UsbGetHostLinkSpeed(HALUsbDevice p0, uint32_t* p1)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_UsbReservedOperation(HALUsbDevice p0)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_UsbGetLinkSpeed(HALUsbDevice p0, uint32_t* p1)
{
    const HALError answer = Record(__func__, p0);
    if (answer == kHalSuccess) {
        *p1 = TheOutputs().linkSpeed;
    }
    return answer;
}

HALError HAL_UsbGetLinkInfo(HALUsbDevice p0, uint32_t* p1)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

HALError HAL_UsbGetPortStatus(HALUsbDevice p0, uint32_t* p1)
{
    const HALError answer = Record(__func__, p0);
    return answer;
}

bool HAL_UsbIsU3VDevice(HALUsbDevice p0)
{
    return Record(__func__, p0) != 0;
}
