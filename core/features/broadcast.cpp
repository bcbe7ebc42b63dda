/*
 * Decides whether a write may be broadcast, asking for a connection first and then for the bus
 * type.
 */
#include "core/features/broadcast.h"

#include "core/error/internal_error.h"

namespace Quilvex2 {

namespace {

constexpr char kErrorSource[] = "Broadcast";

}  // namespace

Error CheckBroadcast(IOBase& io, bool broadcast)
{
    if (!broadcast) {
        return InternalError(ErrorType::Ok);
    }
    // Checked before the bus type, so a missing connection reports its own error.
    const Error connected = io.CheckConnected();
    if (connected != ErrorType::Ok) {
        return connected;
    }
    if (io.GetInterfaceType() != InterfaceType::Ieee1394) {
        return QV2_ERROR(ErrorType::NotImplemented, "Broadcast is not implemented.");
    }
    return InternalError(ErrorType::Ok);
}

}  // namespace Quilvex2
