// What depends on the operating system: host facts, the desktop opener, the
// switch files that turn a bus layer off, and the host clock. Plain functions
// with no state of their own besides the layer settings at the end.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/common/private.h"
#include "core/hal/hal_types.h"

/// Room of the text buffers that the host-fact functions fill.
constexpr size_t kHalTextSize = 512;

/// Operating-system codes of HAL_GetOSInfo.
constexpr unsigned kHalOsLinux32 = 11;
constexpr unsigned kHalOsLinux64 = 12;
constexpr unsigned kHalOsOther = 15;

/// The OS code and, in `text` (kHalTextSize bytes), the kernel's system name,
/// node name, release, version and machine joined by single blanks.
HALError HAL_GetOSInfo(unsigned* osCode, char* text);
HALError HAL_GetPlatformCode(unsigned* code);
/// Total physical memory in MiB.
HALError HAL_GetMemorySize(uint64_t* megabytes);
/// The processor's model name into `text` (kHalTextSize bytes); 16 and
/// "Unknown" when the processor file cannot be opened.
HALError HAL_GetCPUDescription(char* text);
/// The number of logical processors; 16 and 0 when it cannot be counted.
HALError HAL_GetNumCPUCores(uint64_t* count);
HALError HAL_GetPlatformText1(char* text, size_t size);
HALError HAL_GetPlatformText2(char* text, size_t size);
HALError HAL_GetPlatformText3(char* text);
HALError HAL_GetPlatformValues(uint64_t* value1, uint64_t* value2);
HALError HAL_GetDriverVersion(unsigned driverCode, unsigned version[4]);

/// Runs the desktop opener with `address` as its one argument (no shell in
/// between) and waits for it to exit. The opener's own outcome is not reported.
HALError HAL_LaunchBrowser(const char* address);
/// As HAL_LaunchBrowser for an existing file; 5 when there is no such file.
HALError HAL_LaunchHelp(const char* fileName);
/// Not available on this platform: 5.
HALError HAL_LaunchCommand(const char* command);

/// A bus layer is on unless its switch file can be opened; the files are
/// looked at on every call.
bool HAL_Is1394Enabled();
/// Also false while the USB layer's library context is not ready.
bool HAL_IsUsbEnabled();
bool HAL_IsGigEEnabled();

/// Wall-clock time of day in microseconds.
uint64_t HAL_GetTimeMicroseconds();

// Settings of the layer.

/// Told by the USB layer whether its library context could be made (true
/// until told otherwise).
void HAL_SetUsbLibraryReady(bool ready);
/// Directory of the bus switch files; null restores the default. Tests point
/// it at a directory of their own.
void HAL_SetBusSwitchDirectory(const char* directory);
/// File read for the processor facts; null restores "/proc/cpuinfo".
void HAL_SetCpuInfoPath(const char* path);
/// Program that opens addresses and files; null restores "xdg-open", which
/// is looked up on the search path.
void HAL_SetOpenerProgram(const char* program);
