// Firmware packages: zip archives holding a "file-list" manifest and the
// images it names. Everything read from a package is untrusted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/common/private.h"
#include "updater/engine/flash_geometry.h"
#include "updater/engine/image_header.h"

namespace Quilvex2::Firmware {

/// The camera's hardware description as the boot monitor reports it.
struct HardwareInfo {
    uint32_t serial = 0;
    uint32_t hwinfo[3] = {};
    uint32_t unused[2] = {};
    uint32_t bootjump[2] = {};
};

/// A hexadecimal u32 at `p` (an optional "0x", then one to eight digits): the
/// end of the number, or null when there is none or it is wider.
const char* scan_hex(const char* p, uint32_t& out);
/// A decimal u32 at `p`: the end of the number, or null when there is none
/// or it does not fit.
const char* scan_decimal(const char* p, uint32_t& out);

/// Longest image name a manifest line may carry.
constexpr size_t kMaxImageName = 1024;

/// Where a matched %x/%u or %s field goes.
using ManifestOutput = std::variant<uint32_t*, std::string*>;

/// Matches the whole line at `cursor` against `format`; on success moves
/// the cursor to the next line and counts it, else moves nothing.
bool manifest_match_list(const char*& cursor, int& lineCounter, const char* format,
                         const std::vector<ManifestOutput>& outputs);
template <typename... Outputs>
bool manifest_match(const char*& cursor, int& lineCounter, const char* format, Outputs... outputs)
{
    return manifest_match_list(cursor, lineCounter, format, {ManifestOutput(outputs)...});
}

/// Bytes of entry `name` of the open archive `zip` plus a terminating NUL
/// (`length` excludes it); none when the entry is missing, larger than
/// `maxLength` (then *`tooLarge` is set, when given), or cannot be read
/// completely and intact.
std::optional<std::vector<uint8_t>> zip_read_file(void* zip, const char* name, size_t& length,
                                                  size_t maxLength, bool* tooLarge = nullptr);

/// What the package passes need of the engine's run.
struct PackageRun {
    std::string programName;
    HardwareInfo hw;
    ChipList chips;
    bool verbose = false;
    /// Addresses still to be found (-A); empty when no filter is active.
    std::vector<uint32_t> addressFilter;
    bool filterActive = false;
};

/// The architecture a manifest or option -a names (case-insensitive); any
/// other name is fatal.
Arch arch_by_name(const std::string& name, const std::string& programName);
/// The architecture named by the first matching [DeviceArch] line of the
/// 1st, 3rd, 5th ... package; Arch::Unknown when none names one.
Arch package_find_arch(const std::vector<std::string>& packages, const PackageRun& run);
/// Appends the targets of one package that serve the camera.
void package_collect_targets(const std::string& package, PackageRun& run, FlashTargets& targets);
/// Every package in order, then the address filter must be used up.
void package_collect_all(const std::vector<std::string>& packages, PackageRun& run,
                         FlashTargets& targets);

}  // namespace Quilvex2::Firmware
