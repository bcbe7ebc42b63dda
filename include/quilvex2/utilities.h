// Host facts, the library version and the desktop opener, for applications
// and the other libraries of the system.
#pragma once

#include <cstdint>
#include <string>

#include "quilvex2/error.h"
#include "quilvex2/export.h"
#include "quilvex2/mrx_guid.h"

namespace Quilvex2 {

/// Version of the library.
struct QV2Version {
    uint32_t major;
    uint32_t minor;
    uint32_t type;
    uint32_t build;
};

/// Facts about the host, filled by Utilities::GetSystemInfo.
struct SystemInfo {
    uint32_t osType;           ///< 2: 32-bit x86 Linux, 3: 64-bit x86 Linux, 5: other
    char osDescription[512];   ///< the kernel's identification text
    uint32_t platformCode;     ///< 0 on this platform
    uint64_t memorySizeMB;     ///< total physical memory in MiB
    char cpuDescription[512];  ///< the processor's model name
    uint64_t numCpuCores;      ///< number of logical processors
    char platformText1[512];   ///< not written on this platform
    char platformText2[512];   ///< not written on this platform
    char platformText3[512];   ///< "Unknown" on this platform
    uint64_t platformValue1;   ///< 0 on this platform
    uint64_t platformValue2;   ///< 0 on this platform
};

/// Called with the outcome of an asynchronous command and the caller's pointer.
typedef void (*CommandCallback)(Error result, void* data);

/// Static services; the class has no state.
class QV2_API Utilities {
public:
    Utilities() = delete;

    /// Fills `info` with facts about the host.
    static Error GetSystemInfo(SystemInfo* info);
    /// Writes the version of this library.
    static Error GetLibraryVersion(QV2Version* version);
    /// Opens `address` with the desktop's opener and waits for the opener to exit.
    static Error LaunchBrowser(const char* address);
    /// Opens the help file `fileName` with the desktop's opener and waits for it.
    static Error LaunchHelp(const char* fileName);
    /// Runs a command; not available on this platform.
    static Error LaunchCommand(const char* command);
    /// Runs a command in the background; not implemented.
    static Error LaunchCommandAsync(const char* command, CommandCallback callback, void* data);
    /// Whether the driver in use for the camera or device fits this library.
    static Error CheckDriver(const MRXGuid* guid);
    /// The name of the driver's device node for the camera or device; left
    /// as it was where the bus has none.
    static Error GetDriverDeviceName(const MRXGuid* guid, std::string& name);
};

}  // namespace Quilvex2
