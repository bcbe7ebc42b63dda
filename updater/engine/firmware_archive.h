// Encrypted firmware archives: ".zim" packages and their ".ez2" form.
#pragma once

#include <string>

#include "core/common/private.h"

namespace Quilvex2::Firmware {

/// Encrypts a ".zim" package next to itself (returns the ".ez2" path) or
/// decrypts an ".ez2" archive into a new owner-only temporary file (returns
/// its path; the caller removes it). Any other name returns
/// "/nError : Invalid File Extension/n". File failures throw the
/// cryptographic library's exceptions, leaving no temporary file behind.
std::string ConvertFirmwareArchive(const std::string& inputPath);

}  // namespace Quilvex2::Firmware
