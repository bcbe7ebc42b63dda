// Services of the core C interface that need no context: drivers, host
// facts, the library version, the desktop opener, register names and the
// switch of USB3 Vision support. Compiles as C99 and as C++.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "quilvex2-c/records.h"
#include "quilvex2-c/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/// Called once a command started by qv2LaunchCommandAsync has ended.
/// `result` is the class library's result object, handed over as its
/// address: opaque to C, valid only during the call.
typedef void (*qv2CommandCallback)(const void* result, void* data);

/// Switches USB3 Vision support on (non-zero low byte of `on`) or off for
/// the whole process; what GetInternal hands out.
typedef qv2Error (*qv2InternalSwitchFunction)(uint32_t on);

/// Whether the driver of the camera's bus suits this library (42 when not).
QV2_API qv2Error qv2CheckDriver(const MRXGuid* guid);
/// The device name of the camera's driver into `buffer`, terminated, the
/// rest of the buffer zeroed, and its length (without the terminator) into
/// `*size`. `*size` holds the buffer's size on entry; 40 (nothing changed)
/// when the name and its terminator do not fit. A null buffer only asks
/// for the length.
QV2_API qv2Error qv2GetDriverDeviceName(const MRXGuid* guid, char* buffer, size_t* size);
QV2_API qv2Error qv2GetSystemInfo(_qv2SystemInfo* info);
QV2_API qv2Error qv2GetLibraryVersion(_qv2Version* version);
/// Opens an address in the desktop's browser; no command shell sees it.
QV2_API qv2Error qv2LaunchBrowser(const char* address);
QV2_API qv2Error qv2LaunchHelp(const char* fileName);
QV2_API qv2Error qv2LaunchCommand(const char* command);
QV2_API qv2Error qv2LaunchCommandAsync(const char* command, qv2CommandCallback callback,
                                       void* data);
/// Not a code: the name of the IIDC register at `registerOffset` from the
/// register base ("Unknown" or "Invalid" for none); a constant text of the
/// library.
QV2_API const char* qv2GetRegisterString(uint32_t registerOffset);
/// The switch of USB3 Vision support for its key; null for any other key.
QV2_API qv2InternalSwitchFunction GetInternal(uint32_t key);

#ifdef __cplusplus
}
#endif
