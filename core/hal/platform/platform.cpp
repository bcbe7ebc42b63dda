/*
 * Answers questions about the host from uname, sysinfo, gettimeofday and the processor file,
 * starts the desktop opener, and decides whether a bus layer is on. The processor file, the opener
 * and the switch directory are paths held in one mutex-guarded settings object; the setters at the
 * end replace them, and each use takes a fresh copy, so a change takes effect at the next call.
 * USB readiness is kept apart in an atomic flag. Opening an address or a file blocks the caller
 * until the opener process has exited.
 */
#include "core/hal/platform/platform.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/config/settings.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawnp so that the opener
// inherits this process's environment.
extern char** environ;

namespace {

constexpr const char kDefaultCpuInfoPath[] = "/proc/cpuinfo";
constexpr const char kDefaultOpener[] = "xdg-open";

// The layer settings. Made on first use: the USB layer asks whether it is
// switched on from a static initialiser of the library, possibly before this
// unit's own initialisers have run.
struct PlatformSettings {
    std::mutex mutex;  // guards the three paths
    std::string switchDirectory = Quilvex2::Settings::kBusSwitchDirectory;
    std::string cpuInfoPath = kDefaultCpuInfoPath;
    std::string opener = kDefaultOpener;
};

// The function-local static is built once, by whichever call comes first, even when several
// threads arrive together.
PlatformSettings& TheSettings()
{
    static PlatformSettings settings;
    return settings;
}

// Needs no run-time initialiser, so a value stored during another unit's static initialisation is
// not overwritten later.
std::atomic<bool> s_usbLibraryReady{true};  // constant-initialised

// Returns a copy made under the lock. A reference would let the caller read the string while a
// setter in another thread replaces it.
std::string Setting(std::string PlatformSettings::*member)
{
    PlatformSettings& settings = TheSettings();
    std::lock_guard<std::mutex> lock(settings.mutex);
    return settings.*member;
}

// Only null selects the fallback; an empty string is stored as given.
void ChangeSetting(std::string PlatformSettings::*member, const char* value, const char* fallback)
{
    PlatformSettings& settings = TheSettings();
    std::lock_guard<std::mutex> lock(settings.mutex);
    settings.*member = value != nullptr ? value : fallback;
}

// Cuts the value to size - 1 characters and terminates it. Passing it through "%s" keeps percent
// signs in the value from being read as format directives.
void WriteText(char* text, size_t size, const char* value)
{
    std::snprintf(text, size, "%s", value);
}

// A bus is switched off while its file exists and can be opened for reading.
bool SwitchFileOpens(const char* name)
{
    const std::string path = Setting(&PlatformSettings::switchDirectory) + "/" + name;
    // Close-on-exec keeps this descriptor out of an opener that another thread may be spawning at
    // the same moment.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // Every failure to open counts as no switch file, a refused permission included, so the bus
    // then stays on.
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

// Starts the opener with `argument` as its only argument, straight through
// exec (never a shell, so no character of the argument is interpreted), and
// waits for it. 0 once the opener ran, whatever it reported; 1 when it could
// not be started at all.
HALError RunOpener(const char* argument)
{
    const std::string program = Setting(&PlatformSettings::opener);
    // The argv array takes pointers to mutable characters, so both strings are copied. The copies
    // must outlive the spawn call.
    std::string argument0 = program;
    std::string argument1 = argument;
    char* argv[] = {argument0.data(), argument1.data(), nullptr};
    pid_t pid = 0;
    // Returns an error number instead of setting errno. A program name without a slash is looked
    // up along PATH; one with a slash is used as a path.
    if (::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
        return kHalFailure;
    }
    int status = 0;
    // A signal may interrupt the wait, which is then repeated; any other failure ends the loop.
    // Without the wait the finished child would stay behind as a zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return kHalSuccess;
}

}  // namespace

HALError HAL_GetOSInfo(unsigned* osCode, char* text)
{
    if (osCode == nullptr || text == nullptr) {
        return kHalInvalidArgument;
    }
    struct utsname name;
    if (::uname(&name) != 0) {
        return kHalFailure;
    }
    // Any other kernel still gives success, with the text "Unknown" instead of the five fields.
    if (std::strcmp(name.sysname, "Linux") != 0) {
        WriteText(text, kHalTextSize, "Unknown");
        *osCode = kHalOsOther;
        return kHalSuccess;
    }
    // The machine string describes the kernel, not how this library was built. A machine outside
    // both lists, such as aarch64, gets kHalOsOther but still has its text filled in below.
    const char* machine = name.machine;
    if (std::strcmp(machine, "i386") == 0 || std::strcmp(machine, "i486") == 0 ||
        std::strcmp(machine, "i586") == 0 || std::strcmp(machine, "i686") == 0) {
        *osCode = kHalOsLinux32;
    } else if (std::strcmp(machine, "amd64") == 0 || std::strcmp(machine, "x86_64") == 0) {
        *osCode = kHalOsLinux64;
    } else {
        *osCode = kHalOsOther;
    }
    // Linux limits each of these fields to 64 characters, so five of them, four blanks and the
    // terminator take at most 325 of the 512 bytes.
    std::snprintf(text, kHalTextSize, "%s %s %s %s %s", name.sysname, name.nodename, name.release,
                  name.version, name.machine);
    return kHalSuccess;
}

HALError HAL_GetPlatformCode(unsigned* code)
{
    if (code == nullptr) {
        return kHalInvalidArgument;
    }
    *code = 0;
    return kHalSuccess;
}

HALError HAL_GetMemorySize(uint64_t* megabytes)
{
    if (megabytes == nullptr) {
        return kHalInvalidArgument;
    }
    // totalram counts units of mem_unit bytes, so the two are multiplied, in 64 bits to avoid
    // overflow where long has 32. The shift rounds down to whole MiB: 8,000,000,000 bytes give
    // 7629.
    struct sysinfo info;
    if (::sysinfo(&info) != 0) {
        return kHalFailure;
    }
    *megabytes = (static_cast<uint64_t>(info.totalram) * info.mem_unit) >> 20;
    return kHalSuccess;
}

// The first line containing "model name" decides. If there is none, or it has no colon, the text
// is "Unknown" and the call still succeeds; only a file that cannot be opened is an error.
HALError HAL_GetCPUDescription(char* text)
{
    if (text == nullptr) {
        return kHalInvalidArgument;
    }
    std::ifstream file(Setting(&PlatformSettings::cpuInfoPath));
    if (!file) {
        WriteText(text, kHalTextSize, "Unknown");
        return kHalOpenFailed;
    }
    std::string line;
    while (std::getline(file, line)) {
        if (line.find("model name") == std::string::npos) {
            continue;
        }
        const size_t colon = line.find(':');
        if (colon == std::string::npos) {
            break;
        }
        // The name starts two characters after the colon and keeps its line end.
        if (!file.eof()) {
            // getline removes the line end, and reaches end of file only when the last line had
            // none, so the line end is put back exactly where the file had one.
            line += '\n';
        }
        // Without the limit a line ending at its colon would be read past its end. "model name:"
        // has 11 characters with the colon at 10, so 12 is reduced to 11 and the text is empty.
        const size_t start = std::min(colon + 2, line.size());
        WriteText(text, kHalTextSize, line.c_str() + start);
        return kHalSuccess;
    }
    WriteText(text, kHalTextSize, "Unknown");
    return kHalSuccess;
}

// The count is set to zero before the file is opened, so a failed open leaves 0 rather than the
// caller's old value.
HALError HAL_GetNumCPUCores(uint64_t* count)
{
    if (count == nullptr) {
        return kHalInvalidArgument;
    }
    *count = 0;
    std::ifstream file(Setting(&PlatformSettings::cpuInfoPath));
    if (!file) {
        return kHalOpenFailed;
    }
    std::string line;
    uint64_t processors = 0;
    while (std::getline(file, line)) {
        // Compares a prefix at the start of the line only: "processors" counts, " processor" does
        // not. A line shorter than nine characters simply compares unequal.
        if (line.compare(0, 9, "processor") == 0) {
            ++processors;
        }
    }
    *count = processors;
    return kHalSuccess;
}

// The buffer is left untouched.
HALError HAL_GetPlatformText1(char*, size_t)
{
    return kHalNotImplemented;
}

HALError HAL_GetPlatformText2(char*, size_t)
{
    return kHalNotImplemented;
}

HALError HAL_GetPlatformText3(char* text)
{
    if (text == nullptr) {
        return kHalInvalidArgument;
    }
    WriteText(text, kHalTextSize, "Unknown");
    return kHalSuccess;
}

// Either pointer may be null. Those given are zeroed even though the status says not implemented.
HALError HAL_GetPlatformValues(uint64_t* value1, uint64_t* value2)
{
    if (value1 != nullptr) {
        *value1 = 0;
    }
    if (value2 != nullptr) {
        *value2 = 0;
    }
    return kHalNotImplemented;
}

// The driver code is ignored: every driver reports 0.0.0.0.
HALError HAL_GetDriverVersion(unsigned, unsigned version[4])
{
    if (version == nullptr) {
        return kHalInvalidArgument;
    }
    for (int i = 0; i < 4; ++i) {
        version[i] = 0;
    }
    return kHalSuccess;
}

HALError HAL_LaunchBrowser(const char* address)
{
    if (address == nullptr) {
        return kHalInvalidArgument;
    }
    return RunOpener(address);
}

HALError HAL_LaunchHelp(const char* fileName)
{
    if (fileName == nullptr) {
        return kHalInvalidArgument;
    }
    // Checked first so that the opener is never started for a missing file. Existence is all that
    // is asked, so a directory passes too.
    struct stat info;
    if (::stat(fileName, &info) != 0) {
        return kHalNotImplemented;
    }
    return RunOpener(fileName);
}

HALError HAL_LaunchCommand(const char*)
{
    return kHalNotImplemented;
}

bool HAL_Is1394Enabled()
{
    return !SwitchFileOpens("disable1394");
}

bool HAL_IsUsbEnabled()
{
    // The flag is tested first, so the switch file is not looked at while the library is not
    // ready.
    return s_usbLibraryReady.load() && !SwitchFileOpens("disableUsb");
}

bool HAL_IsGigEEnabled()
{
    return !SwitchFileOpens("disableGigE");
}

uint64_t HAL_GetTimeMicroseconds()
{
    struct timeval now;
    ::gettimeofday(&now, nullptr);
    // The seconds are widened before the multiplication, which would overflow 32 bits. 1 s and 500
    // us give 1000500. As wall-clock time it can jump when the system clock is set, so a later
    // reading may be smaller.
    return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_usec);
}

void HAL_SetUsbLibraryReady(bool ready)
{
    s_usbLibraryReady.store(ready);
}

void HAL_SetBusSwitchDirectory(const char* directory)
{
    ChangeSetting(&PlatformSettings::switchDirectory, directory,
                  Quilvex2::Settings::kBusSwitchDirectory);
}

void HAL_SetCpuInfoPath(const char* path)
{
    ChangeSetting(&PlatformSettings::cpuInfoPath, path, kDefaultCpuInfoPath);
}

void HAL_SetOpenerProgram(const char* program)
{
    ChangeSetting(&PlatformSettings::opener, program, kDefaultOpener);
}
