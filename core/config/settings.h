// Constants that belong to the maker and are not fixed by any standard, in
// one place. Values marked placeholder stand in until the real ones are set.
#pragma once

#include <cstdint>

namespace Quilvex2::Settings {

/// The maker's IEEE organisationally unique identifier (24 bits). Placeholder:
/// the locally administered bit (0x02 in the first octet) is set, so it can be
/// no company's identifier.
constexpr uint32_t kVendorOui = 0x02D5E1;

/// The maker's USB vendor id. Placeholder: an id assigned to no company.
constexpr uint16_t kUsbVendorId = 0xF1E5;

/// Directory of the bus switch files ("disable1394", "disableGigE", "disableUsb").
constexpr const char* kBusSwitchDirectory = "/usr/src/quilvex";

/// Knowledge-base article on raising the receive buffer, named by the GigE
/// stream's low-buffer warning. Placeholder.
constexpr const char* kGigEReceiveBufferArticle = "https://support.example.com/kb/receive-buffer";

/// Largest firmware package manifest ("file-list") the updater reads; a
/// larger declared size is refused before anything is allocated. Placeholder.
constexpr uint32_t kFirmwareManifestMaxBytes = 1024 * 1024;

/// Pass phrases of encrypted firmware archives (".ez2"): SHA-256 of the
/// first is the AES-256 key, the first 16 bytes of SHA-256 of the second the
/// initialisation vector. Both directions use them, and they must be those
/// of the tool that produces the archives. Placeholders, 34 printable
/// characters each; never printed.
constexpr char kFirmwareArchiveKeyPhrase[] = "placeholder-key-phrase-0123456789A";
constexpr char kFirmwareArchiveIvPhrase[] = "placeholder-iv-phrase-0123456789AB";

}  // namespace Quilvex2::Settings
