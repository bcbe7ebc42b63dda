#include "core/error/error_data.h"
#include "quilvex2-c/error.h"

// Each code's text is a constant of its own: callers on several threads, and
// a caller holding an earlier text, never see a text change under them.
extern "C" const char* qv2ErrorToDescription(qv2Error code)
{
    return Quilvex2::ErrorTypeText(static_cast<Quilvex2::ErrorType>(code));
}
