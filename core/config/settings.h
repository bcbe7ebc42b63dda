// Constants that belong to the maker and are not fixed by any standard, in
// one place. Values marked placeholder stand in until the real ones are set.
#pragma once

#include <cstdint>

namespace Quilvex2::Settings {

/// The maker's IEEE organisationally unique identifier (24 bits). Placeholder.
constexpr uint32_t kVendorOui = 0x00B09D;

/// The maker's USB vendor id. Placeholder.
constexpr uint16_t kUsbVendorId = 0x1E10;

/// Directory of the bus switch files ("disable1394", "disableGigE", "disableUsb").
constexpr const char* kBusSwitchDirectory = "/usr/src/quilvex";

/// Knowledge-base article on raising the receive buffer, named by the GigE
/// stream's low-buffer warning. Placeholder.
constexpr const char* kGigEReceiveBufferArticle = "https://support.example.com/kb/receive-buffer";

}  // namespace Quilvex2::Settings
