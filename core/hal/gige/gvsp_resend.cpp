/*
 * Works out at stream start how many packets may be asked for again, and sends the requests while
 * the stream runs. GigEPrepareResend goes from the interface's settings through the camera's
 * registers to GigEResendBudget, then stores the result. Any failed step returns its error at
 * once, so the settings are stored only after every read has succeeded.
 */
#include "core/hal/gige/gvsp_resend.h"

#include <cmath>
#include <cstring>

#include <sys/socket.h>

#include "core/hal/gige/gige_camera.h"
#include "core/hal/gige/gvcp_packet.h"
#include "core/hal/gige/gvsp_packet.h"

namespace Quilvex2::gige {

uint32_t GigEResendBudget(uint32_t imageSize, float maxFrameRate, uint32_t packetsPerImage)
{
    const uint32_t whole = packetsPerImage > 0 ? packetsPerImage : 1;
    // A NaN or infinite rate must stop here, before it reaches the arithmetic and the cast to an
    // integer.
    if (!std::isfinite(maxFrameRate) || maxFrameRate <= 0.0f) {
        return whole;
    }
    const float bytesPerSecond = static_cast<float>(imageSize) * maxFrameRate;
    const float x = static_cast<float>(static_cast<double>(bytesPerSecond * 8.0f) / 1e9);
    if (!std::isfinite(x) || x < 0.5f || x > 1.0f) {
        return whole;
    }
    // Half of 90% of the link's spare share, in packets per image time. For 1,000,000 bytes at 100
    // images per second x is 0.8; with 700 packets that gives 0.9 * 0.2 * 700 / 0.8 * 0.5 = 78.75,
    // cut to 78.
    const float budget =
        static_cast<float>(0.9 * (1.0 - x)) * static_cast<float>(packetsPerImage) / x * 0.5f;
    // At x = 1 nothing is spare and the budget comes out as 0.
    if (!(budget >= 1.0f)) {
        return 1;
    }
    return budget >= static_cast<float>(whole) ? whole : static_cast<uint32_t>(budget);
}

HALError GigEPrepareResend(GigECameraInfo_t* camera, uint32_t imageSize, uint32_t packetsPerImage,
                           PacketResendInfo* info)
{
    if (const HALError r = HAL_GigEGetPacketResendInfo(camera, info); r != kHalSuccess) {
        return r;
    }
    // With resend off, the camera is not asked and `info` keeps the entry as read.
    if (!info->enabled) {
        return kHalSuccess;
    }
    uint32_t offset = 0;
    if (const HALError r =
            HAL_GigEReadQuadlet(camera, kAbsFrameRateInquiry, iidc::kRegisterSpaceHigh, &offset);
        r != kHalSuccess) {
        return r;
    }
    uint32_t bits = 0;
    if (const HALError r = HAL_GigEReadQuadlet(camera, (offset * 4) | kAbsMaximumOffset,
                                               iidc::kRegisterSpaceHigh, &bits);
        r != kHalSuccess) {
        return r;
    }
    // The register holds the float's bit pattern, so it is copied, not converted.
    float maxFrameRate = 0;
    std::memcpy(&maxFrameRate, &bits, sizeof maxFrameRate);
    const uint32_t budget = GigEResendBudget(imageSize, maxFrameRate, packetsPerImage);
    uint32_t retransmit = 0;
    if (const HALError r = HAL_GigEReadQuadlet(camera, kImageRetransmitRegister,
                                               iidc::kRegisterSpaceHigh, &retransmit);
        r != kHalSuccess) {
        return r;
    }
    *info = PacketResendInfo{true, budget, 100, 2};
    return HAL_GigESetPacketResendInfo(camera, info);
}

}  // namespace Quilvex2::gige

using namespace Quilvex2::gige;

HALError HAL_GvcpPacketResend(GigECameraInfo_t* camera, uint16_t blockId, uint32_t firstId,
                              uint32_t lastId)
{
    uint8_t payload[gvsp::kResendPayloadSize];
    gvsp::BuildResendPayload(blockId, firstId, lastId, payload);
    const std::vector<uint8_t> packet = gvcp::BuildCommand(
        gvcp::kPacketResendCommand, 0x00, HAL_GvcpNextRequestId(camera), payload, sizeof payload);
    // Called from the stream thread, so a full send buffer must fail the request, not block
    // reception.
    const ssize_t sent = sendto(camera->controlSocket, packet.data(), packet.size(), MSG_DONTWAIT,
                                reinterpret_cast<const sockaddr*>(&camera->cameraAddress),
                                sizeof camera->cameraAddress);
    return sent == static_cast<ssize_t>(packet.size()) ? kHalSuccess : kHalTransferFailure;
}
