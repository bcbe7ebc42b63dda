/*
 * Reads firmware packages and turns the manifest lines that fit the camera into flash targets. A
 * Package object loads the archive's manifest into one NUL-terminated buffer and moves a cursor
 * over it; the matching helpers parse numbers and names at that cursor and advance it only on a
 * match. Sections before [FileList] can name the architecture or reject the format or the device,
 * and the lines after it pair addresses with images. The collecting pass removes addresses from
 * run.addressFilter as it finds them, so whether the filter is used up can be judged only after
 * the last package.
 */
#include "updater/engine/package.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>

#include <unzip.h>

#include "core/config/settings.h"
#include "updater/engine/report.h"

namespace Quilvex2::Firmware {
namespace {

constexpr const char* kManifestName = "file-list";
constexpr const char* kPackageMessagePrefix = "error:";
constexpr uint32_t kMaxHexDigits = 8;
constexpr uint32_t kMaxDecimalDigits = 10;
constexpr uint32_t kSupportedSyntax = 100;
constexpr uint32_t kNewestUpdateFormat = 101;
constexpr uint32_t kOldestFormat = 99;
constexpr size_t kZipReadChunk = 1 << 20;

// '\r' counts as blank, so lines that end in CRLF still match: manifest_match_list skips it as
// trailing space before it looks for the '\n'.
bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}
// A NUL ends a line as well, so no scan runs past the buffer. nextLine does not step over it
// either, so a NUL byte inside the manifest ends the whole text.
bool isLineEnd(char c)
{
    return c == '\n' || c == '\0';
}

// Gives -1 for whatever is no hex digit, the terminating NUL included; that is what ends the digit
// loop of scan_hex.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

const char* scan_hex(const char* p, uint32_t& out)
{
    // The prefix is skipped only when a digit follows it: "0x1F:" gives 31 and ends at the colon,
    // while a bare "0x" gives 0 and ends at the 'x'. The tests run left to right and stop at the
    // first that fails, so a NUL is not read past.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && hexValue(p[2]) >= 0)
        p += 2;
    uint32_t value = 0, digits = 0;
    for (; hexValue(*p) >= 0; ++p, ++digits) {
        // A ninth digit fails the number even when the leading ones are zeros. `out` is written
        // only after the loop, so a failed scan leaves it as it was.
        if (digits == kMaxHexDigits)
            return nullptr;
        value = value << 4 | static_cast<uint32_t>(hexValue(*p));
    }
    if (digits == 0)
        return nullptr;
    out = value;
    return p;
}

const char* scan_decimal(const char* p, uint32_t& out)
{
    // Ten digits reach at most 9999999999, which 64 bits hold, so the sum cannot wrap before the
    // range test: 4294967295 passes and 4294967296 is refused.
    uint64_t value = 0;
    uint32_t digits = 0;
    for (; *p >= '0' && *p <= '9'; ++p, ++digits) {
        if (digits == kMaxDecimalDigits)
            return nullptr;
        value = value * 10 + static_cast<uint64_t>(*p - '0');
    }
    if (digits == 0 || value > UINT32_MAX)
        return nullptr;
    out = static_cast<uint32_t>(value);
    return p;
}

namespace {

// A run of non-blank characters that fits the image-name buffer with its NUL.
const char* parseWord(const char* p, std::string& out)
{
    const char* start = p;
    while (!isLineEnd(*p) && !isBlank(*p))
        ++p;
    size_t length = static_cast<size_t>(p - start);
    // The longest name accepted is 1023 characters; one of 1024 or more fails the line instead of
    // being cut short.
    if (length == 0 || length >= kMaxImageName)
        return nullptr;
    out.assign(start, length);
    return p;
}

// The two ways a line is read: manifest_match's whole-line rules, or the
// scanf-like reading of file-list lines (blanks optional, conversions skip
// leading blanks, the rest of the line is not examined). Never reads past
// the line's end. Returns the end of what matched, or null.
enum class Rules { WholeLine, Scan };
const char* scanLine(const char* p, const char* format, const std::vector<ManifestOutput>& outputs,
                     Rules rules)
{
    size_t next = 0;
    for (const char* f = format; *f != '\0'; ++f) {
        if (*f == ' ') {
            // Under WholeLine a space in the format needs at least one blank in the text; under
            // Scan it also matches none.
            if (rules == Rules::WholeLine && !isBlank(*p))
                return nullptr;
            while (isBlank(*p))
                ++p;
        } else if (*f == '%' && (f[1] == 'x' || f[1] == 'u' || f[1] == 's')) {
            ++f;
            if (next >= outputs.size())
                return nullptr;
            // Conversions take the outputs in order. An output of the wrong type fails the match,
            // and outputs filled before a later failure keep their new values.
            const ManifestOutput& out = outputs[next++];
            if (rules == Rules::Scan)
                while (isBlank(*p))
                    ++p;
            if (*f == 's') {
                auto* text = std::get_if<std::string*>(&out);
                p = text != nullptr ? parseWord(p, **text) : nullptr;
            } else {
                auto* number = std::get_if<uint32_t*>(&out);
                if (number == nullptr)
                    return nullptr;
                p = *f == 'x' ? scan_hex(p, **number) : scan_decimal(p, **number);
            }
            if (p == nullptr)
                return nullptr;
        } else {
            // The line-end test comes first so that a literal in the format cannot match beyond
            // the end of the line.
            if (isLineEnd(*p) || *p != *f)
                return nullptr;
            ++p;
        }
    }
    return p;
}

const char* nextLine(const char* p)
{
    while (!isLineEnd(*p))
        ++p;
    // On the last line the cursor stays on the NUL, which is what atEnd tests for.
    return *p == '\n' ? p + 1 : p;
}

// Value/mask pairs of a manifest line; missing pairs stay 0 and always match.
struct Pairs {
    uint32_t value[3] = {};
    uint32_t mask[3] = {};

    // The camera's word is masked but the value is not, so a value with bits outside its mask
    // never matches. With hwinfo 0x00123456 and mask 0xFFFF0000, the value 0x00120000 matches.
    // Passing a smaller `count` compares the leading pairs only.
    bool matches(const HardwareInfo& hw, int count = 3) const
    {
        for (int i = 0; i < count; ++i)
            if ((hw.hwinfo[i] & mask[i]) != value[i])
                return false;
        return true;
    }
};

constexpr const char* kPairForms[3] = {"%x:%x", "%x.%x:%x.%x", "%x.%x.%x:%x.%x.%x"};

// Tries the pair forms (in `order`) between `prefix` and `suffix`, the
// prefix's output first, the suffix's last.
bool matchPairs(const char*& cursor, int& line, const int (&order)[3], const char* prefix,
                uint32_t* address, const char* suffix, std::string* name, Rules rules, Pairs& pairs)
{
    // The first form that fits wins. For "FFF00000 12.3:FF.F img.bin" the three-pair form fails at
    // the colon, where it wants a second dot; the two-pair form then gives values 12 and 3, masks
    // FF and F, and leaves the third pair 0.
    for (int n : order) {
        // A form that failed may have filled some fields already, so each attempt starts from
        // zeros. All values come before all masks in the outputs, as they do in the text.
        pairs = Pairs{};
        std::vector<ManifestOutput> outputs;
        if (address != nullptr)
            outputs.emplace_back(address);
        for (int i = 0; i < n; ++i)
            outputs.emplace_back(&pairs.value[i]);
        for (int i = 0; i < n; ++i)
            outputs.emplace_back(&pairs.mask[i]);
        if (name != nullptr)
            outputs.emplace_back(name);
        std::string format = std::string(prefix) + kPairForms[n - 1] + suffix;
        if (rules == Rules::WholeLine) {
            if (manifest_match_list(cursor, line, format.c_str(), outputs))
                return true;
        } else if (scanLine(cursor, format.c_str(), outputs, rules) != nullptr) {
            cursor = nextLine(cursor);
            ++line;
            return true;
        }
    }
    return false;
}

constexpr int kFewestPairsFirst[3] = {1, 2, 3};
constexpr int kMostPairsFirst[3] = {3, 2, 1};

struct ZipCloser {
    void operator()(void* zip) const { unzClose(zip); }
};

// One open package and its manifest, walked section by section.
class Package {
public:
    Package(const std::string& path, const PackageRun& run) : run_(run)
    {
        zip_.reset(unzOpen64(path.c_str()));
        if (!zip_)
            fw_fatal("%s: bad file file: %s\n", run.programName.c_str(), path.c_str());
        size_t length = 0;
        bool tooLarge = false;
        auto text = zip_read_file(zip_.get(), kManifestName, length,
                                  Settings::kFirmwareManifestMaxBytes, &tooLarge);
        if (tooLarge)
            fw_fatal("%s: file list too large: %s\n", run.programName.c_str(), path.c_str());
        if (!text)
            fw_fatal("%s: missing file list: %s\n", run.programName.c_str(), path.c_str());
        text_ = std::move(*text);
        // The cursor points into text_, so text_ must not be resized or replaced once this is set.
        cursor_ = reinterpret_cast<const char*>(text_.data());
    }

    void* zip() const { return zip_.get(); }
    bool atEnd() const { return *cursor_ == '\0'; }
    bool atSectionHeader() const { return *cursor_ == '['; }
    // Valid for an empty manifest too, because zip_read_file appends a NUL. A manifest that does
    // not start with '[' is read as a plain file list.
    bool sectional() const { return text_[0] == '['; }
    void skipLine()
    {
        cursor_ = nextLine(cursor_);
        ++line_;
    }
    // Stops at once when the cursor is on a header line, so callers skip the header itself first;
    // without that their loops would not advance.
    void skipSection()
    {
        while (!atEnd() && !atSectionHeader())
            skipLine();
    }
    bool match(const char* format) { return manifest_match(cursor_, line_, format); }
    template <typename... Outputs> bool match(const char* format, Outputs... outputs)
    {
        return manifest_match(cursor_, line_, format, outputs...);
    }
    bool matchPairs(const int (&order)[3], std::string* name, Pairs& pairs)
    {
        return Firmware::matchPairs(cursor_, line_, order, "", nullptr, name ? " %s" : "", name,
                                    Rules::WholeLine, pairs);
    }
    bool scanFileLine(uint32_t& address, std::string& name, Pairs& pairs)
    {
        return Firmware::matchPairs(cursor_, line_, kMostPairsFirst, "%x ", &address, " %s", &name,
                                    Rules::Scan, pairs);
    }
    int line() const { return line_; }

private:
    const PackageRun& run_;
    std::unique_ptr<void, ZipCloser> zip_;
    std::vector<uint8_t> text_;
    const char* cursor_ = nullptr;
    int line_ = 1;
};

// Reads the lines up to the next section header, keys in either order, and passes over lines it
// does not know. A missing key stays 0 and so counts as an unknown format. Syntax 100 with update
// 100 or 101 passes; update 102 is unsupported.
void checkSetup(Package& package, const PackageRun& run)
{
    uint32_t syntax = 0, update = 0;
    while (!package.atEnd() && !package.atSectionHeader()) {
        if (!package.match("SyntaxVersion=%u", &syntax) &&
            !package.match("UpdateVersion=%u", &update))
            package.skipLine();
    }
    if (syntax <= kOldestFormat || update <= kOldestFormat)
        fw_fatal("%s: unknown firmware format\n", run.programName.c_str());
    if (syntax != kSupportedSyntax || update > kNewestUpdateFormat)
        fw_fatal("%s: unsupported firmware format\n", run.programName.c_str());
}

// Goes on after a match, so every line of the section must parse, and an empty line ends the run
// as bad input. One matching line is enough to accept the camera.
void checkDeviceList(Package& package, const PackageRun& run)
{
    bool supported = false;
    while (!package.atEnd() && !package.atSectionHeader()) {
        Pairs pairs;
        int line = package.line();
        if (!package.matchPairs(kFewestPairsFirst, nullptr, pairs))
            fw_fatal("bad input: line %d\n", line);
        supported = supported || pairs.matches(run.hw);
    }
    if (!supported)
        fw_fatal("unsupported device for this firmware\n");
}

void reportIgnored(const PackageRun& run, uint32_t address, const std::string& name, const Pairs& p)
{
    if (!run.verbose)
        return;
    // Shows the camera's words after masking beside the values the line asked for, so the pair
    // that differs can be read off directly.
    std::fprintf(stderr, "%08X: ignored \"%s\" %08X.%X.%X<>%08X.%X.%X\n", address, name.c_str(),
                 run.hw.hwinfo[0] & p.mask[0], run.hw.hwinfo[1] & p.mask[1],
                 run.hw.hwinfo[2] & p.mask[2], p.value[0], p.value[1], p.value[2]);
}

// A manifest can refuse a camera by naming an image that is not in the archive: the name
// "error:wrong_camera" ends the run with the text "wrong camera". Names hold no blanks, hence the
// underscores.
[[noreturn]] void missingImage(const PackageRun& run, const std::string& name)
{
    if (name.compare(0, std::strlen(kPackageMessagePrefix), kPackageMessagePrefix) == 0) {
        // The package refuses the camera in its own words; they are data.
        std::string message = name.substr(std::strlen(kPackageMessagePrefix));
        std::replace(message.begin(), message.end(), '_', ' ');
        fw_fatal("%s: \"%s\"\n", run.programName.c_str(), message.c_str());
    }
    fw_fatal("%s: missing file: %s\n", run.programName.c_str(), name.c_str());
}

}  // namespace

Arch arch_by_name(const std::string& name, const std::string& programName)
{
    struct Named {
        const char* name;
        Arch arch;
    };
    static constexpr Named kNames[] = {
        {"c6x", Arch::C6x},       {"cm1", Arch::Cm1},
        {"flm1", Arch::Flm1},     {"rx62", Arch::Rx62},
        {"arm", Arch::Arm},       {"thumb", Arch::Arm},
        {"st91x", Arch::St91x},   {"cp3278", Arch::Cp3278},
        {"mb", Arch::Microblaze}, {"microblaze", Arch::Microblaze},
    };
    for (const Named& n : kNames)
        if (strcasecmp(n.name, name.c_str()) == 0)
            return n.arch;
    fw_fatal("%s: -a %s: unknown arch\n", programName.c_str(), name.c_str());
}

bool manifest_match_list(const char*& cursor, int& lineCounter, const char* format,
                         const std::vector<ManifestOutput>& outputs)
{
    const char* p = scanLine(cursor, format, outputs, Rules::WholeLine);
    if (p == nullptr)
        return false;
    while (isBlank(*p))
        ++p;
    // Only blanks may follow the matched part. The cursor and the line counter change after this
    // test, so a caller can try another format on the same line.
    if (!isLineEnd(*p))
        return false;
    cursor = *p == '\n' ? p + 1 : p;
    ++lineCounter;
    return true;
}

std::optional<std::vector<uint8_t>> zip_read_file(void* zip, const char* name, size_t& length,
                                                  size_t maxLength, bool* tooLarge)
{
    if (tooLarge != nullptr)
        *tooLarge = false;
    constexpr int kCaseSensitive = 1;
    if (unzLocateFile(zip, name, kCaseSensitive) != UNZ_OK)
        return std::nullopt;
    unz_file_info64 info{};
    if (unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
        return std::nullopt;
    // The declared size is the package's word: cap it before allocating.
    if (info.uncompressed_size > maxLength) {
        if (tooLarge != nullptr)
            *tooLarge = true;
        return std::nullopt;
    }
    size_t size = static_cast<size_t>(info.uncompressed_size);
    if (unzOpenCurrentFile(zip) != UNZ_OK)
        return std::nullopt;
    // The extra byte stays 0 and serves as the terminating NUL; `length` does not count it.
    std::vector<uint8_t> bytes(size + 1, 0);
    size_t done = 0;
    while (done < size) {
        int n = unzReadCurrentFile(zip, bytes.data() + done,
                                   static_cast<unsigned>(std::min(size - done, kZipReadChunk)));
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    uint8_t beyond = 0;
    // One more read must return 0, which shows that the entry really ends at its declared size.
    // After a short read this is skipped and -1 marks the failure, but the entry is still closed.
    int more = done == size ? unzReadCurrentFile(zip, &beyond, 1) : -1;
    // Only after the whole entry is read does closing report a CRC error.
    int closed = unzCloseCurrentFile(zip);
    if (done != size || more != 0 || closed != UNZ_OK)
        return std::nullopt;
    length = size;
    return bytes;
}

// Looks no further than [FileList] in each package and skips manifests without sections. Once a
// [DeviceArch] section is found it has to settle the matter: with no matching line in it the run
// ends instead of trying the next package.
Arch package_find_arch(const std::vector<std::string>& packages, const PackageRun& run)
{
    for (size_t i = 0; i < packages.size(); i += 2) {
        Package package(packages[i], run);
        if (!package.sectional())
            continue;
        while (!package.atEnd() && !package.match("[FileList]")) {
            if (!package.match("[DeviceArch]")) {
                package.skipLine();
                package.skipSection();
                continue;
            }
            while (!package.atEnd() && !package.atSectionHeader()) {
                Pairs pairs;
                std::string name;
                int line = package.line();
                if (!package.matchPairs(kFewestPairsFirst, &name, pairs))
                    fw_fatal("bad input: line %d\n", line);
                if (pairs.matches(run.hw))
                    return arch_by_name(name, run.programName);
            }
            fw_fatal("unknown device architecture\n");
        }
    }
    return Arch::Unknown;
}

void package_collect_targets(const std::string& path, PackageRun& run, FlashTargets& targets)
{
    Package package(path, run);
    if (package.sectional()) {
        while (!package.atEnd() && !package.match("[FileList]")) {
            if (package.match("[Setup]")) {
                checkSetup(package, run);
            } else if (package.match("[DeviceList]")) {
                checkDeviceList(package, run);
            } else {
                package.skipLine();
                package.skipSection();
            }
        }
    }
    // From here on each line has to parse as a file line; an empty one is bad input.
    while (!package.atEnd()) {
        uint32_t address = 0;
        std::string name;
        Pairs pairs;
        int line = package.line();
        if (!package.scanFileLine(address, name, pairs))
            fw_fatal("bad input: line %d\n", line);
        if (!run.chips.flash_contains_any(address, 1)) {
            // Outside the flash, only the first pair decides: a line that matches there is meant
            // for this camera and its address is an error, while any other line is just ignored.
            if (pairs.matches(run.hw, 1))
                fw_fatal("invalid flash addr: %08X\n", address);
            reportIgnored(run, address, name, pairs);
            continue;
        }
        if (!pairs.matches(run.hw)) {
            reportIgnored(run, address, name, pairs);
            continue;
        }
        // A found address leaves the filter, so a later line for the same address is passed over
        // here without the duplicate message.
        if (run.filterActive) {
            auto found = std::find(run.addressFilter.begin(), run.addressFilter.end(), address);
            if (found == run.addressFilter.end())
                continue;
            run.addressFilter.erase(found);
        }
        // The first target for an address wins, also across packages, because `targets` is carried
        // from one to the next.
        if (std::any_of(targets.begin(), targets.end(),
                        [address](const FlashTarget& t) { return t.address == address; })) {
            if (run.verbose)
                std::fprintf(stderr, "%08X: ignored \"%s\" duplicate\n", address, name.c_str());
            continue;
        }
        size_t length = 0;
        auto image = zip_read_file(package.zip(), name.c_str(), length, kMaxTotalLength);
        if (!image)
            missingImage(run, name);
        // An entry shorter than a block header cannot be an image and is reported as if it were
        // absent.
        if (length < kHeaderBytes)
            fw_fatal("%s: missing file: %s\n", run.programName.c_str(), name.c_str());
        image->resize(length);  // the NUL is for text, not for flash
        targets.push_back(make_target(address, std::move(*image), 3));
    }
}

void package_collect_all(const std::vector<std::string>& packages, PackageRun& run,
                         FlashTargets& targets)
{
    for (const std::string& path : packages)
        package_collect_targets(path, run, targets);
    // Checked after the last package, since any of them may hold an address. Only the first
    // address left over is named.
    if (run.filterActive && !run.addressFilter.empty())
        fw_fatal("%s: not all targets found: %08X\n", run.programName.c_str(),
                 run.addressFilter[0]);
}

}  // namespace Quilvex2::Firmware
