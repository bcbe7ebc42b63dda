// The engine's fatal report: the run ends with an exception carrying the text.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace Quilvex2::Firmware {

/// Ends an engine run; what() is the report without its "Fatal Error: " prefix.
class FatalError : public std::runtime_error {
public:
    explicit FatalError(const std::string& message) : std::runtime_error(message) {}
};

/// Progress of the current stage: bytes done so far.
struct Stage {
    uint32_t current = 0;
};

/// Prints "Fatal Error: " and the formatted text on standard error, then
/// throws FatalError. Formats are the engine's own; outside texts go in as
/// arguments only.
[[noreturn]] void fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace Quilvex2::Firmware
