#include "core/features/broadcast.h"

#include <cstring>

#include "core/error/internal_error.h"
#include "quilvex2/time_stamp.h"

namespace Quilvex2 {

namespace {

constexpr char kErrorSource[] = "Broadcast";

// What IOBase::GetCycleTime says when the bus is not IEEE 1394.
constexpr char kNotIeee1394[] = "This function is only valid for IEEE1394 cameras.";

}  // namespace

Error CheckBroadcast(IOBase& io, bool broadcast)
{
    if (!broadcast) {
        return InternalError(ErrorType::Ok);
    }
    const Error connected = io.CheckConnected();
    if (connected != ErrorType::Ok) {
        return connected;
    }
    // IOBase does not hand out the interface type; the cycle-time query is
    // the one public operation that tells IEEE 1394 from the other buses
    // without a register access.
    TimeStamp unused{};
    const Error cycle = io.GetCycleTime(&unused);
    if (cycle == ErrorType::InvalidParameter &&
        std::strcmp(cycle.GetDescription(), kNotIeee1394) == 0) {
        return QV2_ERROR(ErrorType::NotImplemented, "Broadcast is not implemented.");
    }
    return InternalError(ErrorType::Ok);
}

}  // namespace Quilvex2
