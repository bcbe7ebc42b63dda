// Camera identities: an MRXGuid is a hash of a short text of bus identifiers,
// so the same camera gets the same identity in every process and run.
#pragma once

#include <cstdint>
#include <string>

#include "core/common/private.h"
#include "quilvex2/mrx_guid.h"

namespace Quilvex2 {

/// Hashes `text` (all its bytes, taken as signed 8-bit values) into an identity.
MRXGuid HashIdentityText(const std::string& text);

/// "%x" of `value`: lower-case hexadecimal without leading zeros.
std::string HexText(uint32_t value);

}  // namespace Quilvex2
