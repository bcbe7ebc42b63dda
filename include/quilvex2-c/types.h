// What every C interface of the SDK shares: the result code, the 32-bit
// truth value, the camera identifier and the camera context. Compiles as
// C99 and as C++.
#pragma once

#include <stdint.h>

#include "quilvex2/export.h"

#ifdef __cplusplus
// The class library's identifier itself, so that C++ code mixing both
// interfaces passes one type to both.
#include "quilvex2/mrx_guid.h"
typedef Quilvex2::MRXGuid MRXGuid;
#else
/// Four words derived from a camera's bus identifiers.
typedef struct MRXGuid {
    uint32_t value[4];
} MRXGuid;
#endif

#ifdef __cplusplus
extern "C" {
#endif

/// The result of the core and video C functions: the value of the class
/// library's ErrorType (0 success, 7 an invalid argument, ...); the text of
/// each value comes from qv2ErrorToDescription.
typedef int32_t qv2Error;

/// A truth value of the C interfaces: 0 false, anything else true.
typedef int32_t BOOL;

/// A camera context of the core C interface: a bus manager and one camera
/// object, as an opaque handle the caller owns from qv2CreateContext (or
/// qv2CreateGigEContext) to qv2DestroyContext.
typedef struct _qv2ContextHandle* qv2Context;

#ifdef __cplusplus
}
#endif
