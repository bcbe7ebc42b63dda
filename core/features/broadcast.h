// Whether a register write may go to every camera on the bus: only IEEE 1394
// broadcasts.
#pragma once

#include "core/common/private.h"
#include "core/features/io_base.h"
#include "quilvex2/error.h"

namespace Quilvex2 {

/// Success when `broadcast` is false or the camera is on IEEE 1394; type 2
/// "Broadcast is not implemented." on the other buses, before any access;
/// not connected when there is no bus to ask.
Error CheckBroadcast(IOBase& io, bool broadcast);

}  // namespace Quilvex2
