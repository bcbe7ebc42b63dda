// Names of the camera's registers by offset from the command-register base:
// the IIDC register map and the maker's own registers up to 0x2000.
#pragma once

#include <cstdint>

#include "core/common/private.h"

namespace Quilvex2 {

/// The register's name; "Unknown" for an offset without one (and above
/// 0x2000), "Invalid" for an offset that is not a multiple of 4. The text is
/// constant and owned by the library.
const char* GetRegisterString(uint32_t registerOffset);

}  // namespace Quilvex2
