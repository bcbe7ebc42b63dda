// The layer's stream entries: preparing, starting and stopping one camera's
// stream, buffer give-back and the packet-capture hook.
#include <arpa/inet.h>
#include <sys/socket.h>

#include "core/hal/gige/gige_camera.h"
#include "core/hal/gige/gvsp_receiver.h"
#include "core/hal/gige/gvsp_resend.h"

namespace Quilvex2::gige {
namespace {

HALError SendResend(void* context, uint16_t blockId, uint32_t first, uint32_t last)
{
    return HAL_GvcpPacketResend(static_cast<GigECameraInfo_t*>(context), blockId, first, last);
}

std::shared_ptr<GvspReceiver> ReceiverOf(GigECameraInfo_t* camera)
{
    Quilvex2::LockGuard lock(camera->stream.receiverMutex);
    return camera->stream.receiver;
}

// Takes the receiver out of the record and ends its stream thread; its
// socket and packet buffers go with the last reference (a buffer give-back
// in progress may hold one a moment longer).
std::shared_ptr<GvspReceiver> DetachReceiver(GigECameraInfo_t* camera)
{
    std::shared_ptr<GvspReceiver> receiver;
    {
        Quilvex2::LockGuard lock(camera->stream.receiverMutex);
        receiver = std::move(camera->stream.receiver);
    }
    if (receiver) {
        receiver->Stop();
    }
    return receiver;
}

// Writes SCPS0 back with its low 16 bits replaced by the packet size.
HALError ConfigureChannel(GigECameraInfo_t* camera, uint16_t port, uint32_t packetSize)
{
    uint32_t destination = 0;
    if (const HALError r = HAL_GvcpReadRegister(camera, kScda0Register, &destination);
        r != kHalSuccess) {
        return r;
    }
    if (!camera->receiverMode) {
        destination = ntohl(camera->hostAddress.sin_addr.s_addr);
        const uint32_t portValue = port;
        if (const HALError r = HAL_GvcpWriteRegister(camera, kScda0Register, &destination);
            r != kHalSuccess) {
            return r;
        }
        if (const HALError r = HAL_GvcpWriteRegister(camera, kScp0Register, &portValue);
            r != kHalSuccess) {
            return r;
        }
    }
    uint32_t scps = 0;
    if (const HALError r = HAL_GvcpReadRegister(camera, kScps0Register, &scps); r != kHalSuccess) {
        return r;
    }
    scps = (scps & 0xFFFF0000) | (packetSize & 0xFFFF);
    return HAL_GvcpWriteRegister(camera, kScps0Register, &scps);
}

// The UDP port the camera streams from, as it reports it for stream channel
// 0; 0 when it has no source-port register or the register cannot be read
// (the stream's first packet then names the port).
uint16_t ReportedSourcePort(GigECameraInfo_t* camera)
{
    uint32_t capability = 0;
    uint32_t port = 0;
    if (HAL_GvcpReadRegister(camera, kGvspCapabilityRegister, &capability) != kHalSuccess ||
        (capability & kSourcePortCapability) == 0 ||
        HAL_GvcpReadRegister(camera, kScsp0Register, &port) != kHalSuccess) {
        return 0;
    }
    return static_cast<uint16_t>(port & 0xFFFF);
}

HALError StartReceiver(GigECameraInfo_t* camera, GvspReceiver* receiver, HALBufferArray* buffers,
                       HALBufferCallback callback, void* userData)
{
    // Checked before the camera is told where to stream: every buffer must
    // hold a whole image, as packets land anywhere inside it.
    for (uint64_t i = 0; i < buffers->count; ++i) {
        if (buffers->buffers[i].data == nullptr ||
            buffers->buffers[i].size < receiver->ImageSize()) {
            return kHalFailure;
        }
    }
    if ((camera->multicastAddress & kMulticastMask) == kMulticastNet) {
        // Joined on the interface the camera is reached through: a group
        // joined elsewhere would not carry the camera's stream.
        if (const HALError r = receiver->JoinGroup(htonl(camera->multicastAddress),
                                                   camera->hostAddress.sin_addr.s_addr);
            r != kHalSuccess) {
            return r;
        }
    }
    PacketResendInfo resend{false, 10, 100, 2};
    uint16_t sourcePort = 0;
    if (camera->controlReady) {
        if (camera->receiverMode) {
            const int on = 1;
            if (setsockopt(receiver->Socket(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
                return kHalFailure;
            }
        }
        if (const HALError r = ConfigureChannel(camera, receiver->Port(), receiver->PacketSize());
            r != kHalSuccess) {
            return r;
        }
        if (const HALError r = GigEPrepareResend(camera, receiver->ImageSize(),
                                                 receiver->PacketsPerImage(), &resend);
            r != kHalSuccess) {
            return r;
        }
        sourcePort = ReportedSourcePort(camera);
    }
    camera->stream.resendRequested = 0;
    camera->stream.resendReceived = 0;
    camera->stream.foreignPackets = 0;
    return receiver->Start(buffers, callback, userData, resend, SendResend, camera,
                           {&camera->stream.resendRequested, &camera->stream.resendReceived,
                            &camera->stream.foreignPackets},
                           sourcePort);
}

}  // namespace
}  // namespace Quilvex2::gige

using namespace Quilvex2::gige;

HALError HAL_GigEInitializeIso(GigECameraInfo_t* camera, const HALIsoSettings* settings)
{
    if (camera == nullptr) {
        return kHalNoDevice;
    }
    if (settings == nullptr) {
        return kHalInvalidArgument;
    }
    uint32_t packetSize = 0;
    if (const HALError r = HAL_GigEGetPacketSize(camera, &packetSize); r != kHalSuccess) {
        return r;
    }
    Quilvex2::LockGuard lock(camera->stream.receiverMutex);
    if (camera->stream.receiver) {
        return kHalBusy;  // prepared or running already: stop or clean it up first
    }
    std::unique_ptr<GvspReceiver> receiver;
    if (const HALError r = GvspReceiver::Create(
            settings->imageSize, packetSize, camera->controlReady,
            camera->cameraAddress.sin_addr.s_addr, camera->hostAddress.sin_addr.s_addr, &receiver);
        r != kHalSuccess) {
        return r;
    }
    receiver->SetCapture(camera->stream.capturedPackets, &camera->stream.captureIds);
    camera->stream.receiver = std::move(receiver);
    return kHalSuccess;
}

HALError HAL_GigECleanupIso(GigECameraInfo_t* camera, HALIsoSettings)
{
    if (camera == nullptr) {
        return kHalNoDevice;
    }
    DetachReceiver(camera);  // a stream prepared but never started
    return kHalSuccess;
}

HALError HAL_GigEStartIso(GigECameraInfo_t* camera, HALBufferArray* buffers,
                          HALBufferCallback callback, void* userData)
{
    if (camera == nullptr) {
        return kHalNoDevice;
    }
    if (buffers == nullptr || (buffers->count > 0 && buffers->buffers == nullptr)) {
        return kHalInvalidArgument;
    }
    const std::shared_ptr<GvspReceiver> receiver = ReceiverOf(camera);
    if (!receiver) {
        return kHalFailure;  // not prepared
    }
    if (receiver->Running()) {
        return kHalBusy;  // started already: stop it first
    }
    const HALError status = StartReceiver(camera, receiver.get(), buffers, callback, userData);
    if (status != kHalSuccess) {
        // Leaves a multicast group joined on the way; the receiver stays
        // prepared until StopIso or CleanupIso.
        receiver->Stop();
    }
    return status;
}

HALError HAL_GigEStopIso(GigECameraInfo_t* camera)
{
    if (camera == nullptr) {
        return kHalNoDevice;
    }
    if (!DetachReceiver(camera)) {
        return kHalSuccess;
    }
    if (camera->controlReady && camera->controlSocket >= 0) {
        const uint32_t off = 0;
        HAL_GvcpWriteRegister(camera, kScp0Register, &off);  // the camera stops sending
    }
    return kHalSuccess;  // the socket closes with the last reference
}

HALError HAL_GigEQueueBuffer(GigECameraInfo_t* camera, HALBuffer* buffer)
{
    if (camera == nullptr) {
        return kHalNoDevice;
    }
    const std::shared_ptr<GvspReceiver> receiver = ReceiverOf(camera);
    return receiver ? receiver->Queue(buffer) : kHalSuccess;
}

HALError HAL_GigESetPacketCapture(GigECameraInfo_t* camera,
                                  std::shared_ptr<std::vector<OriginalPacket>> packets,
                                  const std::vector<uint32_t>* packetIds)
{
    if (camera == nullptr) {
        return kHalNoDevice;
    }
    Quilvex2::LockGuard lock(camera->stream.receiverMutex);
    if (packetIds == nullptr || packetIds->empty()) {
        camera->stream.captureIds.clear();
    } else {
        camera->stream.captureIds = *packetIds;
        camera->stream.capturedPackets = std::move(packets);
    }
    if (camera->stream.receiver) {
        camera->stream.receiver->SetCapture(camera->stream.capturedPackets,
                                            &camera->stream.captureIds);
    }
    return kHalSuccess;
}
