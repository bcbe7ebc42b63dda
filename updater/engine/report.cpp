#include "updater/engine/report.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace Quilvex2::Firmware {

void fatal(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::vector<char> text(length > 0 ? static_cast<size_t>(length) + 1 : 1, '\0');
    if (length > 0)
        std::vsnprintf(text.data(), text.size(), format, again);
    va_end(again);
    std::fprintf(stderr, "Fatal Error: %s", text.data());
    throw FatalError(text.data());
}

}  // namespace Quilvex2::Firmware
