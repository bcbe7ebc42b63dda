// The camera's trigger through the IIDC trigger registers: capabilities, the
// trigger mode (which also makes the source pin an input) and the software
// trigger.
#pragma once

#include "core/common/private.h"
#include "core/features/io_base.h"
#include "quilvex2/error.h"
#include "quilvex2/trigger_strobe.h"

namespace Quilvex2 {

class Trigger : public IOBase {
public:
    Error GetTriggerModeInfo(TriggerModeInfo* info);
    Error GetTriggerMode(TriggerMode* mode);
    /// Refuses a source the camera does not report in TRIGGER_INQ, so that
    /// no unrelated pin is switched.
    Error SetTriggerMode(const TriggerMode* mode, bool broadcast = false);
    Error FireSoftwareTrigger(bool broadcast = false);
};

}  // namespace Quilvex2
