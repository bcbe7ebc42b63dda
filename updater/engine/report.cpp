/*
 * Formats the engine's printf-style reports and delivers them to standard error. A warning also
 * goes to the front end's callback, if one is set, and returns; a fatal report closes the device
 * first and leaves by exception.
 */
#include "updater/engine/report.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "updater/engine/device.h"

namespace Quilvex2::Firmware {

WarningCallback fw_warning_callback = nullptr;

namespace {

std::vector<char> Format(const char* format, va_list args)
{
    va_list again;
    // The measuring pass uses up args, so the writing pass needs its own copy.
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    std::vector<char> text(length > 0 ? static_cast<size_t>(length) + 1 : 1, '\0');
    if (length > 0) {
        std::vsnprintf(text.data(), text.size(), format, again);
    }
    va_end(again);
    return text;
}

}  // namespace

void fw_warn(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::vector<char> text = Format(format, args);
    va_end(args);
    std::fprintf(stderr, "Warning: %s", text.data());
    if (fw_warning_callback != nullptr) {
        fw_warning_callback(text.data());
    }
    std::fflush(stderr);
}

void fw_fatal(const char* format, ...)
{
    pup_close();
    va_list args;
    va_start(args, format);
    const std::vector<char> text = Format(format, args);
    va_end(args);
    std::fprintf(stderr, "Fatal Error: %s", text.data());
    std::fflush(stderr);
    // The text holds at least its terminator, so the subtraction cannot wrap; 300 characters are
    // cut to 255.
    const size_t length = std::min(text.size() - 1, kFatalTextMax);
    throw FatalError(std::string(text.data(), length));
}

}  // namespace Quilvex2::Firmware
