// Texts of the C interface's result codes. Compiles as C99 and as C++.
#pragma once

#include "quilvex2-c/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/// A fixed English sentence for `code` ("Unknown error." for a value that is
/// no code); never null. The text is constant and belongs to the library:
/// the caller neither frees nor changes it.
QV2_API const char* qv2ErrorToDescription(qv2Error code);

#ifdef __cplusplus
}
#endif
