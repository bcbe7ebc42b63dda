// A bus or platform layer answers a numeric status; the access objects turn
// it into an Error once, at the layer boundary, with the status quoted:
//
//   if (status != kHalSuccess) {
//       return QV2_LAYER_ERROR(status, "Launching the browser");
//   }
//
// reports "Low level failure Launching the browser. Error: 0x1." of type
// LowLevelFailure, with the caller's line and kErrorSource like QV2_ERROR.
#pragma once

#include "core/common/private.h"
#include "core/error/internal_error.h"
#include "core/hal/hal_types.h"

namespace Quilvex2 {

/// The status as the message quotes it; only a layer status fits here.
constexpr unsigned QuotedLayerStatus(HALError status)
{
    return status;
}

}  // namespace Quilvex2

// `action` says what failed, as the message quotes it.
#define QV2_LAYER_ERROR(status, action)                                                            \
    QV2_ERROR(::Quilvex2::ErrorType::LowLevelFailure, "Low level failure %s. Error: 0x%x.",        \
              action, ::Quilvex2::QuotedLayerStatus(status))
