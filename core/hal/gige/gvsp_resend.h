// Packet-resend settings at stream start: the budget that limits how many
// packets one request may ask for (and how many requests may wait), from the
// share of a gigabit link the stream needs at the camera's highest frame rate.
#pragma once

#include <cstdint>

#include "core/common/private.h"
#include "core/hal/gige/gige_layer.h"
#include "core/iidc/iidc_registers.h"

namespace Quilvex2::gige {

/// Quadlet offset of the absolute-value block of the frame-rate feature; the
/// block's maximum lies at (offset x 4) OR kAbsMaximumOffset.
constexpr uint32_t kAbsFrameRateInquiry =
    iidc::kGigECommandBase + iidc::kAbsoluteValueInquiry + 4 * iidc::kFrameRate;
constexpr uint32_t kAbsMaximumOffset = iidc::kRegisterSpaceBase | iidc::kAbsoluteMaximum;
/// The maker's image-retransmit register, among the command registers.
constexpr uint32_t kImageRetransmitRegister = iidc::kGigECommandBase + 0x12E8;

/// The budget for an image of `imageSize` bytes in `packetsPerImage` packets
/// at most `maxFrameRate` images per second. A rate that is not a positive
/// finite number, or a stream needing more than the whole gigabit (a faster
/// link), leaves the budget at a whole image; the result is never below 1.
uint32_t GigEResendBudget(uint32_t imageSize, float maxFrameRate, uint32_t packetsPerImage);

/// Reads the interface's resend entry and, when resend is on, the camera's
/// frame-rate maximum, stores {on, budget, 100, 2} and returns it in `info`.
HALError GigEPrepareResend(GigECameraInfo_t* camera, uint32_t imageSize, uint32_t packetsPerImage,
                           PacketResendInfo* info);

}  // namespace Quilvex2::gige

/// One PACKETRESEND on the control socket, no acknowledge awaited.
HALError HAL_GvcpPacketResend(GigECameraInfo_t* camera, uint16_t blockId, uint32_t firstId,
                              uint32_t lastId);
