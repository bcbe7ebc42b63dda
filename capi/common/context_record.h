// The core C interface's context as the C libraries of the system share it:
// the bus manager and the camera object, in this order. libquilvex-c makes
// and owns the record (with more of its own behind it); the dialog C
// interface reads the camera member without linking libquilvex-c, so the
// two members keep their places.
#pragma once

#include <cstddef>

#include "core/common/private.h"
#include "quilvex2-c/types.h"

namespace Quilvex2 {
class BusManager;
class CameraBase;
}  // namespace Quilvex2

namespace Quilvex2::CInterface {

struct ContextRecord {
    BusManager* busManager;
    CameraBase* camera;
};

static_assert(offsetof(ContextRecord, busManager) == 0 &&
                  offsetof(ContextRecord, camera) == sizeof(void*),
              "the members other libraries read keep their places");

/// The record behind a handle; null for a null handle.
inline ContextRecord* RecordOf(qv2Context context)
{
    return reinterpret_cast<ContextRecord*>(context);
}

/// The record with both members, or null.
inline ContextRecord* CompleteRecordOf(qv2Context context)
{
    ContextRecord* record = RecordOf(context);
    if (record == nullptr || record->busManager == nullptr || record->camera == nullptr) {
        return nullptr;
    }
    return record;
}

}  // namespace Quilvex2::CInterface
