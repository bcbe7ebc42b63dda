// The GigE layer before its control channel exists: enumeration finds no
// camera, so every operation that needs a camera record answers 4 (no
// device); the operations this bus never offers keep their fixed answers.
#include "core/hal/gige/gige_layer.h"

// The list pointer is not touched, so a caller must go by the count, which is 0 after a successful
// call, and must not read `cameras` on the strength of the success code alone.
HALError HAL_GigEGetCameras(GigECameraInfo_t** cameras, uint64_t* count)
{
    // The count is the one output written here, so it is the one argument that has to be present;
    // a null `cameras` passes.
    if (count == nullptr) {
        return kHalInvalidArgument;
    }
    *count = 0;
    return kHalSuccess;
}

// Success here does not mean that a callback was kept: the callback and its context are dropped
// and the registration comes back null. A caller may also pass no place for the registration.
HALError HAL_GigERegisterBusEvents(void** registration, HALBusEventCallback, void*)
{
    // The GigE layer raises no bus events.
    if (registration != nullptr) {
        *registration = nullptr;
    }
    return kHalSuccess;
}

// Takes the null registration that the register call hands out, so a matching pair of calls
// succeeds from start to end.
HALError HAL_GigEDeregisterBusEvents(void*)
{
    return kHalSuccess;
}

HALError HAL_GigEFreeCamera(GigECameraInfo_t*)
{
    // No record is ever made here, so there is nothing to free.
    return kHalSuccess;
}

// A null record answers kHalFailure here, while HAL_GigESetReceiverMode answers
// kHalInvalidArgument for the same mistake; callers that compare codes must keep the two apart.
HALError HAL_GigEEnableHeartbeat(GigECameraInfo_t* camera, bool)
{
    return camera == nullptr ? kHalFailure : kHalNoDevice;
}

// No output is written, neither the numbers nor the two name buffers and their sizes, so the
// caller's variables keep what they held before the call.
HALError HAL_GigEGetConfigInfo(GigECameraInfo_t*, uint32_t*, uint32_t*, uint32_t*, uint32_t*,
                               uint32_t*, char*, char*, uint32_t*, uint32_t*)
{
    return kHalNoDevice;
}

HALError HAL_GigEDiscoverPacketSize(GigECameraInfo_t*, uint32_t*)
{
    return kHalNoDevice;
}

// The answer is a plain bool with no room for an error, so a missing camera reads the same as a
// camera in normal operation.
bool HAL_GigEIsInUpdaterMode(GigECameraInfo_t*)
{
    return false;
}

// The output pointer is judged before the camera: a null `state` gives kHalInvalidArgument even
// when the record is null too. With a valid pointer the state still stays unwritten.
HALError HAL_GigEGetConnectionState(GigECameraInfo_t*, uint8_t* state)
{
    return state == nullptr ? kHalInvalidArgument : kHalNoDevice;
}

HALError HAL_GigEGetLocalPort(GigECameraInfo_t*, uint32_t*)
{
    return kHalNoDevice;
}

HALError HAL_GigEGetLocalIPAddress(GigECameraInfo_t*, uint32_t*)
{
    return kHalNoDevice;
}

HALError HAL_GigESetReceiverMode(GigECameraInfo_t* camera, bool)
{
    return camera == nullptr ? kHalInvalidArgument : kHalNoDevice;
}

HALError HAL_GigESetMulticastAddress(GigECameraInfo_t*, uint32_t)
{
    return kHalSuccess;  // accepted and ignored
}

// This query succeeds without looking at the record, so it gives the same driver code for a null
// camera.
HALError HAL_GigEGetDriverType(GigECameraInfo_t*, uint32_t* code)
{
    if (code == nullptr) {
        return kHalInvalidArgument;
    }
    *code = kHalDriverGigENoFilter;
    return kHalSuccess;
}

// The message string is left as it was, so a caller that shows it has to supply its own text for
// kHalNotSupported.
HALError HAL_GigECheckDriverCompatibility(GigECameraInfo_t*, const Quilvex2::QV2Version*,
                                          std::string*)
{
    return kHalNotSupported;
}

HALError HAL_GigEGetHostLinkSpeed(GigECameraInfo_t*, uint32_t*)
{
    return kHalNotSupported;
}

HALError HAL_GigEOpenEventChannel(GigECameraInfo_t*, void**)
{
    return kHalNotSupported;
}

HALError HAL_GigECloseEventChannel(GigECameraInfo_t*, void**)
{
    return kHalNotSupported;
}

HALError HAL_GigEReadQuadlet(GigECameraInfo_t*, uint32_t, uint16_t, uint32_t*)
{
    return kHalNoDevice;
}

HALError HAL_GigEWriteQuadlet(GigECameraInfo_t*, uint32_t, uint16_t, uint32_t)
{
    return kHalNoDevice;
}

HALError HAL_GigEReadBlock(GigECameraInfo_t*, uint32_t, uint16_t, uint32_t*, uint32_t)
{
    return kHalNoDevice;
}

HALError HAL_GigEWriteBlock(GigECameraInfo_t*, uint32_t, uint16_t, const uint32_t*, uint32_t)
{
    return kHalNoDevice;
}

HALError HAL_GigEGetAsyncTimeoutRetries(GigECameraInfo_t*, uint32_t* timeoutUs, uint32_t* retries)
{
    // The conditional binds more loosely than the `||`, so one null pointer of the two is enough
    // for kHalInvalidArgument.
    return timeoutUs == nullptr || retries == nullptr ? kHalInvalidArgument : kHalNoDevice;
}

HALError HAL_GigESetAsyncTimeoutRetries(GigECameraInfo_t*, uint32_t, uint32_t)
{
    return kHalNoDevice;
}

HALError HAL_GvcpReadRegister(GigECameraInfo_t*, uint32_t, uint32_t*)
{
    return kHalNoDevice;
}

HALError HAL_GvcpWriteRegister(GigECameraInfo_t*, uint32_t, const uint32_t*)
{
    return kHalNoDevice;
}

HALError HAL_GvcpReadRegisterBlock(GigECameraInfo_t*, uint32_t, uint32_t*, uint32_t)
{
    return kHalNoDevice;
}

HALError HAL_GvcpWriteRegisterBlock(GigECameraInfo_t*, uint32_t, const uint32_t*, uint32_t)
{
    return kHalNoDevice;
}

HALError HAL_GvcpReadMemory(GigECameraInfo_t*, uint32_t, uint8_t*, uint32_t)
{
    return kHalNoDevice;
}

HALError HAL_GvcpWriteMemory(GigECameraInfo_t*, uint32_t, const uint8_t*, uint32_t)
{
    return kHalNoDevice;
}

HALError HAL_GigEInitializeIso(GigECameraInfo_t*, const HALIsoSettings*)
{
    return kHalNoDevice;
}

// Unlike the start and stop calls this one succeeds, so a teardown path may call it even after
// HAL_GigEInitializeIso has failed.
HALError HAL_GigECleanupIso(GigECameraInfo_t*, HALIsoSettings)
{
    return kHalSuccess;
}

HALError HAL_GigEStartIso(GigECameraInfo_t*, HALBufferArray*, HALBufferCallback, void*)
{
    return kHalNoDevice;
}

HALError HAL_GigEStopIso(GigECameraInfo_t*)
{
    return kHalNoDevice;
}

HALError HAL_GigEQueueBuffer(GigECameraInfo_t*, HALBuffer*)
{
    return kHalNoDevice;
}

HALError HAL_GigESetPacketCapture(GigECameraInfo_t*, std::shared_ptr<std::vector<OriginalPacket>>,
                                  const std::vector<uint32_t>*)
{
    return kHalNoDevice;
}

HALError HAL_GigEGetPacketResendInfo(GigECameraInfo_t*, PacketResendInfo*)
{
    return kHalNoDevice;
}

HALError HAL_GigESetPacketResendInfo(GigECameraInfo_t*, const PacketResendInfo*)
{
    return kHalNoDevice;
}

HALError HAL_GigEGetPacketResendRequestedCount(GigECameraInfo_t*, uint32_t* count)
{
    // As in HAL_GigEGetConnectionState, the pointer is checked first and the count is not written
    // in either case.
    return count == nullptr ? kHalInvalidArgument : kHalNoDevice;
}

HALError HAL_GigEGetPacketResendReceivedCount(GigECameraInfo_t*, uint32_t* count)
{
    return count == nullptr ? kHalInvalidArgument : kHalNoDevice;
}

HALError HAL_GigEResetPacketResendRequestedCount(GigECameraInfo_t*)
{
    return kHalNoDevice;
}

HALError HAL_GigEResetPacketResendReceivedCount(GigECameraInfo_t*)
{
    return kHalNoDevice;
}
