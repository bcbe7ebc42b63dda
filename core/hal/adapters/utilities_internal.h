// Utilities helpers that tests reach directly.
#pragma once

#include <cstdint>

#include "core/common/private.h"

namespace Quilvex2 {

/// The public operating-system kind (SystemInfo::osType) of an OS code of
/// HAL_GetOSInfo: even codes up to 8 give 0, odd ones up to 9 and 10 give 1,
/// 11 gives 2, 12 gives 3, 13 and 14 give 4, anything above 14 gives 5.
uint32_t PublicOsType(unsigned osCode);

}  // namespace Quilvex2
