// The engine's reports: warnings, which the run survives, and the fatal
// report, which closes the device and ends the run with an exception.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/common/private.h"

namespace Quilvex2::Firmware {

/// Ends an engine run; what() is the report without its "Fatal Error: " prefix.
class FatalError : public std::runtime_error {
public:
    explicit FatalError(const std::string& message) : std::runtime_error(message) {}
};

/// Longest text a fatal report carries in its exception, in characters.
constexpr size_t kFatalTextMax = 255;

/// The front end's warning sink: called with each warning's formatted text.
using WarningCallback = void (*)(const char* text);
/// Process-wide; null sends warnings to standard error only.
extern WarningCallback fw_warning_callback;

/// Prints "Warning: " and the formatted text on standard error and hands the
/// same text to fw_warning_callback.
void fw_warn(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// Closes the current device, prints "Fatal Error: " and the formatted text
/// on standard error, then throws FatalError with at most kFatalTextMax
/// characters of it. Formats are the engine's own; outside texts go in as
/// arguments only.
[[noreturn]] void fw_fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace Quilvex2::Firmware
