// The decrypted copy of an encrypted firmware archive lives only for one
// update: it is removed when the update ends, whichever way, and when a
// signal ends the process meanwhile.
#pragma once

#include <string>

#include "core/common/private.h"

namespace Quilvex2::Firmware {

class DecryptedPackage {
public:
    DecryptedPackage() = default;
    /// Removes the copy.
    ~DecryptedPackage();
    DecryptedPackage(const DecryptedPackage&) = delete;
    DecryptedPackage& operator=(const DecryptedPackage&) = delete;

    /// Decrypts `archive` (ConvertFirmwareArchive) and takes charge of the
    /// copy: its path, or the routine's error text (which names no file).
    /// Throws what the routine throws. One copy at a time per process.
    std::string Convert(const std::string& archive);
    /// Removes the copy now; nothing when there is none.
    void Remove();

private:
    bool held_ = false;
};

}  // namespace Quilvex2::Firmware
