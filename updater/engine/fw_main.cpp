/*
 * Runs one firmware update of a camera from a command line. Options become a run description and a
 * list of flash blocks, the device is opened and identified, and blocks found damaged or outdated
 * are programmed before an optional jump or reset. Engine::Run fixes the order because later steps
 * read what earlier ones settle: byte order and architecture precede the chips, and the chips
 * precede the target checks. The target list ties the steps together: options and packages fill
 * it, the check and order passes thin it, and the programming loop walks what is left.
 */
#include "updater/engine/fw_main.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/config/settings.h"
#include "updater/engine/device.h"
#include "updater/engine/engine_run.h"
#include "updater/engine/image_header.h"
#include "updater/engine/package.h"
#include "updater/engine/programming.h"
#include "updater/engine/report.h"

namespace Quilvex2::Firmware {
namespace {

namespace reg = monitor_register;

// Stands for "not set" in 32-bit words: omitted group and hwinfo words, a file time that could not
// be read, and blank version, timestamp or boot address words are filled with it or compared
// against it.
constexpr uint32_t kAllOnes = 0xFFFFFFFF;
// One past the highest id that -N accepts (0 to 63), so the default of Options::node cannot be
// mistaken for a requested node.
constexpr uint32_t kNoNode = 64;
// Bytes per transfer for -1, the lower limit of -W, and the fallback of VerifyHardwareInfo when
// its first read fails.
constexpr uint32_t kSmallestTransfer = 4;
constexpr uint32_t kAlternateTransfer = 32;
constexpr uint32_t kRestartUnits = 0x10000;
// Per target with callbacks on: check, write and verify (3 x length), and
// the reboot and erase stages.
constexpr uint32_t kTargetFixedUnits = 0x20000;
// Any value above 1 would do: it makes Decide compare whole headers byte for byte once -p is
// given.
constexpr uint32_t kPatchUpdateCount = 999;
constexpr uint32_t kHardwareInfoOffset = 64;
constexpr uint32_t kStoredInfoWords = 16;
// Keeps the 64 bytes of stored info inside 0x800000 bytes: 0x7FFFC0 + 16 * 4 = 0x800000.
constexpr uint32_t kMaxInfoOffset = 0x7FFFC0;
constexpr uint32_t kMaxTweakDigits = 2 * kMaxTweakBytes;
// The boot pair of a camera whose boot table holds code, not addresses.
constexpr uint32_t kBadBootTable[2] = {0xE59F003C, 0xE3A01001};
constexpr uint32_t kCm1FunnyFlashBase = 0xFF000000;
constexpr uint32_t kCm1FlashBase = 0x60000000;
constexpr uint32_t kRx62FlashBase = 0xFFF80000;
constexpr uint32_t kRx62Chip = 0xFF000001;
constexpr ChipList::Chip kRx62SecondChip = {0xFF000000, 0xEF4017};

// A getopt-like scanner over one run's own argument vector: options may be
// grouped ("-UP"), an argument follows its letter or is the next element,
// "--" ends the options and other elements are the operands wherever they
// stand. A quiet scanner says nothing of the options it refuses.
class OptionScanner {
public:
    // The argument vector is kept by pointer, so it has to outlive the scanner, and so does
    // `letters`, in which a ':' after a letter marks an option that takes an argument.
    OptionScanner(int argc, char** argv, const char* letters, bool quiet = false)
        : argc_(argc), argv_(argv), optionLetters_(letters),
          program_(argc > 0 && argv[0] ? argv[0] : ""), quiet_(quiet)
    {}

    /// The next option letter (its argument in `argument`), '?' for an
    /// unknown option or a missing argument, or -1 after the last.
    int Next(std::string& argument)
    {
        // Runs until a group of option letters is at hand. A group left unfinished by the previous
        // call skips the loop, so "-UP" yields U and then P without touching the next element.
        while (cluster_ == nullptr || *cluster_ == '\0') {
            if (next_ >= argc_) {
                return -1;
            }
            const char* element = argv_[next_++];
            if (element == nullptr) {
                continue;
            }
            // What follows "--" goes to the operands even if it starts with '-'. This loop moves
            // next_ to the end, so a further call returns -1 again.
            if (std::strcmp(element, "--") == 0) {
                for (; next_ < argc_; ++next_) {
                    if (argv_[next_] != nullptr) {
                        operands_.emplace_back(argv_[next_]);
                    }
                }
                return -1;
            }
            // A lone "-" is an operand, not an empty option group.
            if (element[0] != '-' || element[1] == '\0') {
                operands_.emplace_back(element);
                continue;
            }
            cluster_ = element + 1;
        }
        const char letter = *cluster_++;
        // ':' is ruled out first because it occurs in the letter string as a marker and strchr
        // would find it there. Reading found[1] below is in bounds, as the last letter is followed
        // by the terminator.
        const char* found = letter == ':' ? nullptr : std::strchr(optionLetters_, letter);
        if (found == nullptr) {
            if (!quiet_) {
                std::fprintf(stderr, "%s: invalid option -- '%c'\n", program_, letter);
            }
            return '?';
        }
        if (found[1] != ':') {
            return letter;
        }
        // The rest of the group is the argument if there is one, else the next element is, even
        // when it starts with '-'. "-W32" and "-W 32" both give "32", while in "-WU" the U is the
        // argument and not an option.
        if (*cluster_ != '\0') {
            argument = cluster_;
        } else if (next_ < argc_ && argv_[next_] != nullptr) {
            argument = argv_[next_++];
        } else {
            if (!quiet_) {
                std::fprintf(stderr, "%s: option requires an argument -- '%c'\n", program_, letter);
            }
            return '?';
        }
        // The argument used up the group, so the next call has to start on a new element.
        cluster_ = nullptr;
        return letter;
    }

    // Complete only after Next has returned -1, because operands are gathered while it passes over
    // them.
    const std::vector<std::string>& Operands() const { return operands_; }

private:
    int argc_;
    char** argv_;
    const char* optionLetters_;
    const char* program_;
    bool quiet_;
    // Starts at 1 to pass over the program name in element 0.
    int next_ = 1;
    // The unread letters of the current group; null or at its terminator when a new element is
    // due.
    const char* cluster_ = nullptr;
    std::vector<std::string> operands_;
};

// Everything the options ask for, beside what goes straight into the run.
struct Options {
    bool reset = false;
    // Unset means no jump was asked for, so a jump to address 0 can still be told apart. Run
    // refuses it together with `reset` and for an address outside chip 0.
    std::optional<uint32_t> jump;
    uint32_t node = kNoNode;
    std::optional<std::string> deviceText;
    EepromPlan eeprom;
    // Also counts as work for CollectTargets, so a run with a tweak and no blocks is accepted. Run
    // hands it to tweak_program for values up to 0xFF.
    std::optional<uint32_t> tweakVersion;
    std::vector<uint8_t> tweakBytes;
    // 0 replaces a block only by a newer one, 1 replaces it on a different version or timestamp,
    // and 2 or more also on any other header difference; see Decide.
    uint32_t updateCount = 0;
    // Makes OrderPass drop a block that is out of order instead of ending the run. -X toggles it,
    // so giving -X twice restores the default.
    bool dropOutOfOrder = false;
    // Skips the programming loop of Run and nothing else: EEPROM and tweak programming, the
    // boot-zero step and the final jump or reset do not look at it.
    bool checkOnly = false;
    // Option -a chose arm: the serial-number patch is possible.
    bool armByOption = false;
    // Cleared by -C and -S and, in SettleArchitecture, for Rx62, Flm1, Microblaze and Cm1. Without
    // the check verified_ stays false, which rules out a -p patch.
    bool verifyHardwareInfo = true;
    std::vector<std::string> packages;
};

// Reads a whole file ("-": standard input) of at most `maxBytes`.
bool ReadFile(const std::string& path, size_t maxBytes, std::vector<uint8_t>& out,
              uint32_t* modified = nullptr)
{
    // Standard input is read like a file but left open at the end, since this function did not
    // open it.
    const bool standardInput = path == "-";
    const int fd = standardInput ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat info {};
    const bool examined = fstat(fd, &info) == 0;
    if (modified != nullptr) {
        *modified = examined ? static_cast<uint32_t>(info.st_mtime) : kAllOnes;
    }
    out.clear();
    // Refuses a directory. When fstat fails the type is unknown and the read decides.
    bool ok = !examined || !S_ISDIR(info.st_mode);
    uint8_t chunk[65536];
    while (ok) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n == 0) {
            break;
        }
        // A file over the limit fails as a whole rather than being cut short. `out` may then hold
        // the part read so far, so callers must look at the result first.
        if (n < 0 || out.size() + static_cast<size_t>(n) > maxBytes) {
            ok = false;
            break;
        }
        out.insert(out.end(), chunk, chunk + n);
    }
    if (!standardInput) {
        close(fd);
    }
    return ok;
}

// `text` is one hexadecimal number and nothing more.
bool WholeHex(const char* text, uint32_t& value)
{
    const char* end = scan_hex(text, value);
    return end != nullptr && *end == '\0';
}

// The decimal counterpart of WholeHex: trailing characters make it fail, so "12x" is refused
// rather than read as 12.
bool WholeDecimal(const char* text, uint32_t& value)
{
    const char* end = scan_decimal(text, value);
    return end != nullptr && *end == '\0';
}

// Copies through memcpy, so `offset` need not be aligned. The caller makes sure that offset + 4
// lies within `bytes` and has already put `value` into the camera's byte order.
void Store32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value)
{
    std::memcpy(&bytes[offset], &value, 4);
}

// Pads `bytes` with 0xFF to a multiple of 4.
// The parts of `text` between `separator`s; none for an empty text.
std::vector<std::string> Split(const std::string& text, char separator)
{
    // Empty parts are kept, so positions stay meaningful: "1F..2A" split at '.' gives "1F", "" and
    // "2A", and a trailing separator adds an empty last part. OptionEeprom relies on this for
    // fields left out.
    std::vector<std::string> parts;
    if (text.empty()) {
        return parts;
    }
    size_t start = 0;
    for (size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + 1) {
        parts.push_back(text.substr(start, at - start));
    }
    parts.push_back(text.substr(start));
    return parts;
}

// Rounds the size up to a multiple of 4 and fills with 0xFF: 5 bytes become (5 + 3) / 4 * 4 = 8,
// while 8 stay 8.
void PadToQuadlets(std::vector<uint8_t>& bytes)
{
    bytes.resize((bytes.size() + 3) / 4 * 4, 0xFF);
}

// Holds the state of one run. The option methods fill run_, options_ and targets_ in command-line
// order, and the step methods then work on these in the order Run gives. A target's state steers
// the later steps: 0 means leave alone, 1 means the block in flash failed its verification or was
// given by -S, 2 means it verified but is to be replaced.
class Engine {
public:
    Engine(int argc, char** argv, RediscoveryRecord* rediscovery, InterfaceType interfaceKind)
        : argc_(argc), argv_(argv)
    {
        run_.programName = argc > 0 && argv[0] != nullptr ? argv[0] : "";
        run_.rediscovery = rediscovery;
        run_.interfaceKind = interfaceKind;
    }

    int Run();

private:
    const char* Program() const { return run_.programName.c_str(); }
    Arch arch() const { return run_.chips.arch; }

    // Options.
    bool ParseOptions();
    void OptionAddressList(const std::string& text);
    void OptionArch(const std::string& name);
    void OptionData(const std::string& text);
    void OptionEeprom(const std::string& text);
    void OptionMemoryImage(const std::string& text);
    void OptionHardwareInfo(const std::string& text);
    void OptionTweak(const std::string& text);
    void OptionPatch(const std::string& text);
    // Declared noreturn so that the parsers may go on using `end` after a failed scan was
    // reported; this relies on fw_fatal not returning.
    [[noreturn]] void OptionFailed(char option, const char* what, const std::string& text) const
    {
        fw_fatal("%s: %s: -%c %s\n", Program(), what, option, text.c_str());
    }

    // The run's steps.
    void CheckVendor();
    void ReadHardwareInfo();
    void SettleArchitecture();
    void SettleChips();
    void VerifyHardwareInfo();
    void CollectTargets();
    void CheckPass();
    void Decide(FlashTarget& target, const ImageBlockHeader& flash, const char* verifyError);
    void OrderPass();
    void Release(FlashTarget& target);

    int argc_;
    char** argv_;
    EngineRun run_;
    Options options_;
    FlashTargets targets_;
    // Addresses from -A, gathered over repeated options and without duplicates. They are handed to
    // the package collection and do not touch blocks given by -D, -M or -S.
    std::vector<uint32_t> addressFilter_;
    bool filterActive_ = false;
    // Set once the stored hardware info was read and accepted, blank info included. A -p patch is
    // refused without it.
    bool verified_ = false;
};

// Options act in the order given, and some depend on earlier ones: -p needs a preceding "-a" for
// arm, and -S without "O=" needs the architecture. For -1, -O and -W the last one sets the
// transfer size. Returns false where the usage text is the answer; malformed values of other
// options end in fw_fatal.
bool Engine::ParseOptions()
{
    OptionScanner scanner(argc_, argv_, kEngineOptions);
    std::string argument;
    for (int letter; (letter = scanner.Next(argument)) != -1;) {
        switch (letter) {
        case '1':
            set_max_transfer_size(kSmallestTransfer);
            break;
        case '@': {
            // A bit that is no number, or lies beyond the flags, reads as bit 0.
            uint32_t bit = 0;
            if (!WholeDecimal(argument.c_str(), bit) || bit >= 32) {
                // Bit 0 serves as the error mark: Run refuses a run with it set. So "-@ 40" sets
                // bit 0 here and is reported there.
                bit = 0;
            }
            run_.runFlags |= 1u << bit;
            break;
        }
        case 'A':
            OptionAddressList(argument);
            break;
        case 'B':
            options_.reset = true;
            break;
        case 'C':
            run_.chips.arch = Arch::C6x;
            options_.verifyHardwareInfo = false;
            break;
        case 'D':
            OptionData(argument);
            break;
        case 'E':
            OptionEeprom(argument);
            break;
        case 'F':
            run_.force = true;
            break;
        case 'J': {
            uint32_t address = 0;
            if (!WholeHex(argument.c_str(), address)) {
                return false;
            }
            options_.jump = address;
            break;
        }
        case 'M':
            OptionMemoryImage(argument);
            break;
        case 'N': {
            uint32_t node = 0;
            if (!WholeDecimal(argument.c_str(), node) || node >= kNoNode) {
                fw_fatal("%s: bad node id: %s\n", Program(), argument.c_str());
            }
            options_.node = node;
            break;
        }
        case 'O':
            set_max_transfer_size(kAlternateTransfer);
            run_.monitorBase = kMonitorBaseAlternate;
            break;
        case 'P':
            run_.progress.callbacksOn = true;
            break;
        case 'Q':
            // A toggle, so it also undoes the verbosity that an earlier -Z switched on, and a
            // second -Q cancels the first.
            run_.verbose = !run_.verbose;
            break;
        case 'R':
            options_.deviceText = argument;
            break;
        case 'S':
            OptionHardwareInfo(argument);
            break;
        case 'T':
            OptionTweak(argument);
            break;
        case 'U':
            ++options_.updateCount;
            break;
        case 'W': {
            uint32_t bytes = 0;
            if (!WholeDecimal(argument.c_str(), bytes) || bytes < kSmallestTransfer) {
                return false;
            }
            set_max_transfer_size(bytes);
            break;
        }
        case 'X':
            options_.dropOutOfOrder = !options_.dropOutOfOrder;
            break;
        case 'Z':
            options_.checkOnly = true;
            run_.verbose = true;
            break;
        case 'a':
            OptionArch(argument);
            break;
        case 'p':
            OptionPatch(argument);
            break;
        case 'r':
            // There is no break because fw_fatal does not return.
            fw_fatal("%s: unsupported option: -r\n", Program());
        default:
            return false;
        }
    }
    options_.packages = scanner.Operands();
    return true;
}

// Parses "address:address:..." in hexadecimal. Repeated -A options add to one filter, and an
// address already present is not added again.
void Engine::OptionAddressList(const std::string& text)
{
    filterActive_ = true;
    const char* p = text.c_str();
    for (;;) {
        uint32_t address = 0;
        const char* end = scan_hex(p, address);
        if (end == nullptr || (*end != ':' && *end != '\0')) {
            fw_fatal("%s: bad addr list: %s\n", Program(), text.c_str());
        }
        if (std::find(addressFilter_.begin(), addressFilter_.end(), address) ==
            addressFilter_.end()) {
            addressFilter_.push_back(address);
        }
        if (*end == '\0') {
            return;
        }
        p = end + 1;
    }
}

void Engine::OptionArch(const std::string& name)
{
    const Arch chosen = arch_by_name(name, run_.programName);
    // An architecture set earlier, by -a, -C or -M, may be confirmed but not changed, because
    // blocks and headers may already have been built for it and for its byte order.
    if (arch() != Arch::Unknown && arch() != chosen) {
        fw_fatal("%s: -a %s: can't switch arch\n", Program(), name.c_str());
    }
    run_.chips.arch = chosen;
    set_big_endian(chosen == Arch::Microblaze);
    // Set here and not by the arm default of -M, so that default alone does not permit a patch.
    options_.armByOption = chosen == Arch::Arm;
}

// Parses "address:file". The file brings its own block header, hence the minimum size; -M is the
// form that builds a header around bare contents.
void Engine::OptionData(const std::string& text)
{
    const size_t colon = text.find(':');
    uint32_t address = 0;
    if (colon == std::string::npos || !WholeHex(text.substr(0, colon).c_str(), address)) {
        fw_fatal("%s: bad addr: -D %s\n", Program(), text.c_str());
    }
    std::vector<uint8_t> block;
    if (!ReadFile(text.substr(colon + 1), kMaxTotalLength, block) || block.size() < kHeaderBytes) {
        fw_fatal("%s: bad data: -D %s\n", Program(), text.c_str());
    }
    targets_.push_back(make_target(address, std::move(block), 3));
}

// Parses mode letters followed by entries split at ':' whose fields are split at '.'.
// "M1F.1234:2A" means mode Two, with features 0x1F and serial 1234 in entry 0 and features 0x2A in
// entry 1. The plan is built locally and stored at the end, so a later -E replaces an earlier one
// as a whole.
void Engine::OptionEeprom(const std::string& text)
{
    EepromPlan plan;
    EepromMode mode = EepromMode::One;
    size_t at = 0;
    // None of these letters is a hexadecimal digit, so the loop stops at the first number. If
    // several mode letters are given, the last one counts.
    for (; at < text.size(); ++at) {
        const char letter = text[at];
        if (letter == 'U') {
            mode = EepromMode::One;
        } else if (letter == 'M') {
            mode = EepromMode::Two;
        } else if (letter == 'O') {
            mode = EepromMode::PerEntry;
        } else if (letter == 'Z') {
            plan.checksOff = true;
        } else {
            break;
        }
    }
    const std::vector<std::string> entries = Split(text.substr(at), ':');
    if (entries.size() > kMaxEepromEntries) {
        fw_fatal("%s: -E too many options\n", Program());
    }
    for (size_t e = 0; e < entries.size(); ++e) {
        const std::vector<std::string> numbers = Split(entries[e], '.');
        if (numbers.size() > 4) {
            fw_fatal("%s: -E too many options\n", Program());
        }
        EepromEntry& entry = plan.entries[e];
        uint32_t* fields[4] = {&entry.features, &entry.serial, &entry.tweak6, &entry.tweak7};
        for (size_t n = 0; n < numbers.size(); ++n) {
            if (numbers[n].empty()) {
                continue;  // left unset
            }
            // The serial number is decimal, the others hexadecimal.
            const bool parsed = n == 1 ? WholeDecimal(numbers[n].c_str(), *fields[n])
                                       : WholeHex(numbers[n].c_str(), *fields[n]);
            if (!parsed) {
                fw_fatal("%s: -E %s: funny option\n", Program(), text.c_str());
            }
            // An explicit zero is refused; a field meant to stay unset has to be left empty.
            if (*fields[n] == 0) {
                fw_fatal("%s: -E %s: illegal zero\n", Program(), text.c_str());
            }
        }
    }
    if (entries.empty()) {
        fw_warn("%s: -E %s: too few options\n", Program(), text.c_str());
        // With no entries this is a warning, not an error, and it also discards the plan of an
        // earlier -E.
        options_.eeprom = EepromPlan{};
        return;
    }
    if ((mode == EepromMode::One && entries.size() != 1) ||
        (mode == EepromMode::Two && entries.size() != 2)) {
        fw_fatal("%s: -E %s: miss-formed option\n", Program(), text.c_str());
    }
    // The last given entry fills the unused ones, so each slot of the plan holds valid numbers.
    // The list is not empty here, which keeps size() - 1 in range.
    for (size_t e = entries.size(); e < kMaxEepromEntries; ++e) {
        plan.entries[e] = plan.entries[entries.size() - 1];
    }
    plan.mode = mode;
    options_.eeprom = plan;
}

// Builds a block with a fresh header from a plain file. "V=12:T=100:60000000:TEXT:app.bin" gives
// version 0x12, timestamp 100, address 0x60000000 and the file app.bin. The V, T and G prefixes
// may come in any order, and a repeated one replaces the earlier value.
void Engine::OptionMemoryImage(const std::string& text)
{
    const char* p = text.c_str();
    std::optional<uint32_t> version;
    std::optional<uint32_t> timestamp;
    uint32_t group[3] = {kAllOnes, kAllOnes, kAllOnes};
    while (p[0] != '\0' && p[1] == '=') {
        const char letter = p[0];
        p += 2;
        uint32_t value = 0;
        const char* end = nullptr;
        if (letter == 'V') {
            end = scan_hex(p, value);
            if (end == nullptr || *end != ':') {
                OptionFailed('M', "bad version", text);
            }
            version = value;
        } else if (letter == 'T') {
            end = scan_decimal(p, value);
            if (end == nullptr || *end != ':') {
                OptionFailed('M', "bad timestamp", text);
            }
            timestamp = value;
        } else if (letter == 'G') {
            // Starts on the '=' so that the first pass can step over one character just as later
            // passes step over a '.'. "G=1.2:" sets two words and leaves the third all ones; a
            // fourth word fails the ':' check below.
            end = p - 1;
            for (int i = 0; i < 3 && (i == 0 || *end == '.'); ++i) {
                end = scan_hex(end + 1, group[i]);
                if (end == nullptr) {
                    OptionFailed('M', "bad group", text);
                }
            }
            if (*end != ':') {
                OptionFailed('M', "bad group", text);
            }
        } else {
            OptionFailed('M', "unknown option", text);
        }
        p = end + 1;
    }
    uint32_t address = 0;
    const char* end = scan_hex(p, address);
    if (end == nullptr || *end != ':') {
        OptionFailed('M', "bad address", text);
    }
    p = end + 1;
    char type[4];
    if (std::strncmp(p, "DATA:", 5) == 0 || std::strncmp(p, "TEXT:", 5) == 0) {
        std::memcpy(type, p, 4);
    } else {
        OptionFailed('M', "bad type", text);
    }
    p += 5;
    if (*p == '\0') {
        OptionFailed('M', "bad filename", text);
    }
    std::vector<uint8_t> file;
    uint32_t modified = kAllOnes;
    // The limit leaves room for the header that is put in front of the contents.
    if (!ReadFile(p, kMaxTotalLength - kHeaderBytes, file, &modified)) {
        fw_fatal("internal error loading \"%s\"\n", p);
    }
    std::vector<uint8_t> data;
    if (std::memcmp(type, "DATA", 4) == 0) {
        // Hexadecimal digit pairs, "#" to the line's end a comment; its words
        // are in the other byte order.
        int high = -1;
        for (size_t i = 0; i < file.size(); ++i) {
            const char c = static_cast<char>(file[i]);
            if (c == '#') {
                while (i < file.size() && file[i] != '\n') {
                    ++i;
                }
                continue;
            }
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
                continue;
            }
            uint32_t digit = 0;
            const char pair[2] = {c, '\0'};
            if (scan_hex(pair, digit) == nullptr) {
                OptionFailed('M', "bad hex input", text);
            }
            if (high < 0) {
                high = static_cast<int>(digit);
            } else {
                data.push_back(static_cast<uint8_t>(high << 4 | static_cast<int>(digit)));
                high = -1;
            }
        }
        if (high >= 0) {
            OptionFailed('M', "bad hex input", text);
        }
        // "12 34 56 78" becomes the bytes 78 56 34 12. A tail of fewer than four bytes keeps its
        // order.
        for (size_t i = 0; i + 4 <= data.size(); i += 4) {
            std::reverse(data.begin() + static_cast<long>(i),
                         data.begin() + static_cast<long>(i + 4));
        }
    } else {
        data = std::move(file);
    }
    // Falls back to little-endian arm before the header is built. A later -a for another
    // architecture is then refused by OptionArch.
    if (arch() == Arch::Unknown) {
        run_.chips.arch = Arch::Arm;
        set_big_endian(false);
    }
    // Taken before padding, so the header carries the true length of the contents and the 0xFF
    // fill is not counted.
    const uint32_t dataLength = static_cast<uint32_t>(data.size());
    std::vector<uint8_t> block(kHeaderBytes);
    block.insert(block.end(), data.begin(), data.end());
    PadToQuadlets(block);
    header_build(block.data(), dataLength, type, timestamp.value_or(modified), version.value_or(0),
                 group);
    targets_.push_back(make_target(address, std::move(block), 3));
}

// Builds a boot image with the camera's identity stored in it. "60000000:1234:1F.2:boot.bin" gives
// the address, the decimal serial 1234, hwinfo 0x1F and 2 with the third word all ones, and the
// file. "O=offset:" in front fixes where the info goes, and two boot addresses "a.b:" may precede
// the file name.
void Engine::OptionHardwareInfo(const std::string& text)
{
    const char* p = text.c_str();
    std::optional<uint32_t> infoOffset;
    if (std::strncmp(p, "O=", 2) == 0) {
        uint32_t offset = 0;
        const char* end = scan_hex(p + 2, offset);
        if (end == nullptr || *end != ':' || offset > kMaxInfoOffset) {
            OptionFailed('S', "bad info offset", text);
        }
        infoOffset = offset;
        p = end + 1;
    }
    uint32_t address = 0;
    const char* end = scan_hex(p, address);
    if (end == nullptr || *end != ':') {
        OptionFailed('S', "bad address", text);
    }
    HardwareInfo hw;
    end = scan_decimal(end + 1, hw.serial);
    if (end == nullptr || *end != ':') {
        OptionFailed('S', "bad serial number", text);
    }
    hw.hwinfo[1] = kAllOnes;
    hw.hwinfo[2] = kAllOnes;
    static const char* const kHwinfoErrors[3] = {"bad hwinfo", "bad hwinfo[1]", "bad hwinfo[2]"};
    for (int i = 0; i < 3 && (i == 0 || *end == '.'); ++i) {
        end = scan_hex(end + 1, hw.hwinfo[i]);
        if (end == nullptr) {
            OptionFailed('S', kHwinfoErrors[i], text);
        }
    }
    if (*end != ':') {
        OptionFailed('S', "bad hwinfo", text);
    }
    p = end + 1;
    hw.bootjump[0] = kAllOnes;
    hw.bootjump[1] = kAllOnes;
    // Boot addresses come before a further ":"; the file name is the rest.
    if (std::strchr(p, ':') != nullptr) {
        end = scan_hex(p, hw.bootjump[0]);
        if (end == nullptr || *end != '.') {
            OptionFailed('S', "bad bootjump[0]", text);
        }
        end = scan_hex(end + 1, hw.bootjump[1]);
        if (end == nullptr || *end != ':') {
            OptionFailed('S', "bad bootjump[1]", text);
        }
        p = end + 1;
    }
    if (*p == '\0') {
        OptionFailed('S', "bad filename", text);
    }
    std::vector<uint8_t> data;
    if (!ReadFile(p, kMaxTotalLength, data)) {
        fw_fatal("internal error loading \"%s\"\n", p);
    }
    const uint32_t fileLength = static_cast<uint32_t>(data.size());
    uint32_t offset = 0;
    uint32_t imageBytes = 0;
    // Chooses where the 64-byte info goes and how long the image must be to hold it. An explicit
    // offset wins; otherwise the architecture must be known by now, so -a has to come before -S.
    if (infoOffset) {
        offset = *infoOffset;
        imageBytes = offset + kStoredInfoWords * 4;
    } else if (arch() == Arch::Arm || arch() == Arch::St91x) {
        offset = kHardwareInfoOffset;
        imageBytes = 128;
    } else if (arch() == Arch::Microblaze) {
        const bool small = fileLength <= 0x80000;
        // The info takes the last 64 bytes of a 0x80000 or 0x100000 byte image: 0x7FFC0 + 0x40 =
        // 0x80000 and 0xFFFC0 + 0x40 = 0x100000. A file that already reaches that far has its
        // bytes there overwritten.
        offset = small ? 0x7FFC0 : 0xFFFC0;
        imageBytes = small ? 0x80000 : 0x100000;
    } else if (arch() == Arch::Flm1) {
        offset = kHardwareInfoOffset;
        imageBytes = 128;
        // Up to 4096 bytes the info sits at 64 as for arm. From 0x40000 on it is appended right
        // after the file, and lengths in between are refused because no place is defined for them.
        if (fileLength > 4096) {
            if (fileLength < 0x40000) {
                fw_fatal("unknown hwinfo offset: %x\n", fileLength);
            }
            offset = fileLength;
            imageBytes = fileLength + kStoredInfoWords * 4;
        }
    } else {
        OptionFailed('S', "unknown/unsupported arch", text);
    }
    if (imageBytes > kMaxTotalLength) {
        OptionFailed('S', "bad info offset", text);
    }
    // Only grows the image, with 0xFF as fill, so the Store32 calls below stay inside the buffer
    // and a longer file is not cut.
    if (data.size() < imageBytes) {
        data.resize(imageBytes, 0xFF);
    }
    PadToQuadlets(data);
    // The first eight words have the order in which ReadHardwareInfo takes them from the monitor:
    // serial, three hwinfo words, two unused, two boot addresses. cam32 follows the byte order in
    // force now, which is another reason to give -a first.
    const uint32_t words[kStoredInfoWords] = {
        hw.serial,      hw.hwinfo[0],   hw.hwinfo[1], hw.hwinfo[2], 0,        0,
        hw.bootjump[0], hw.bootjump[1], kAllOnes,     kAllOnes,     kAllOnes, kAllOnes,
        kAllOnes,       kAllOnes,       kAllOnes,     kAllOnes};
    for (uint32_t i = 0; i < kStoredInfoWords; ++i) {
        Store32(data, offset + 4 * i, cam32(words[i]));
    }
    // The block is described by a header of its own that is not written.
    std::vector<uint8_t> described(kHeaderBytes + data.size());
    const uint32_t none[3] = {kAllOnes, kAllOnes, kAllOnes};
    // The length passed leaves out the header's size, so header and contents together span exactly
    // the image.
    header_build(described.data(), static_cast<uint32_t>(data.size()) - kHeaderBytes, "ZERO", 0, 0,
                 none, BlockKind::HardwareInfo);
    FlashTarget target;
    target.address = address;
    target.length = static_cast<uint32_t>(data.size());
    target.data = std::move(data);
    target.state = 1;
    std::memcpy(&target.header, described.data(), kHeaderBytes);
    targets_.push_back(std::move(target));
    // From here on the run uses this identity: hwinfoGiven keeps Run from reading the monitor's,
    // and the comparison with flash is switched off because this block is meant to replace what is
    // stored there.
    run_.hw = hw;
    run_.hwinfoGiven = true;
    options_.verifyHardwareInfo = false;
}

// Parses "version:digits" with a hexadecimal version. "5:0A1F" gives version 5 and the bytes 0x0A
// and 0x1F. Digits must be upper case and even in number, and none at all gives an empty byte
// list.
void Engine::OptionTweak(const std::string& text)
{
    const size_t colon = text.find(':');
    uint32_t version = 0;
    if (colon == std::string::npos || !WholeHex(text.substr(0, colon).c_str(), version)) {
        fw_fatal("%s: -T bad tweak version\n", Program());
    }
    const std::string digits = text.substr(colon + 1);
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < digits.size(); ++i) {
        const char c = digits[i];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            fw_fatal("%s: -T bad tweak info\n", Program());
        }
        // Reached only when there is a digit beyond the limit, so exactly kMaxTweakDigits digits
        // still pass.
        if (i == kMaxTweakDigits) {
            fw_fatal("%s: -T tweak info overflow\n", Program());
        }
    }
    if (digits.size() % 2 != 0) {
        fw_fatal("%s: -T bad tweak info\n", Program());
    }
    for (size_t i = 0; i < digits.size(); i += 2) {
        uint32_t byte = 0;
        scan_hex(digits.substr(i, 2).c_str(), byte);
        bytes.push_back(static_cast<uint8_t>(byte));
    }
    options_.tweakVersion = version;
    options_.tweakBytes = std::move(bytes);
}

// Accepts "old=new" for the serial numbers alone, or "old:hw=new:hw" to change the first hwinfo
// word too. Serials are decimal, hwinfo words hexadecimal. VerifyHardwareInfo completes the short
// form.
void Engine::OptionPatch(const std::string& text)
{
    SerialPatch patch;
    patch.text = text;
    const char* p = text.c_str();
    const char* end = scan_decimal(p, patch.oldSerial);
    // `good` is checked before `end` is used again, so a failed scan skips the later ones and
    // arrives as null at the test below.
    bool good = end != nullptr;
    if (good && *end == ':') {
        patch.withHwinfo = true;
        end = scan_hex(end + 1, patch.oldHw0);
        good = end != nullptr && *end == '=';
        end = good ? scan_decimal(end + 1, patch.newSerial) : nullptr;
        good = end != nullptr && *end == ':';
        end = good ? scan_hex(end + 1, patch.newHw0) : nullptr;
    } else if (good && *end == '=') {
        end = scan_decimal(end + 1, patch.newSerial);
    } else {
        end = nullptr;
    }
    if (end == nullptr || *end != '\0') {
        fw_fatal("%s: bad patch specification: %s\n", Program(), text.c_str());
    }
    if (!options_.armByOption) {
        fw_fatal("%s: can't patch hwinfo\n", Program());
    }
    std::printf("patch boot-zero: %s\n", text.c_str());
    options_.updateCount = kPatchUpdateCount;
    run_.patch = patch;
}

void Engine::CheckVendor()
{
    // The right-hand read runs only if the left one failed, which gives the register one retry.
    uint32_t vendor = 0;
    if (!pup_read_reg(kRegisterSpaceHigh, camera_register::kVendorId, &vendor) &&
        !pup_read_reg(kRegisterSpaceHigh, camera_register::kVendorId, &vendor)) {
        fw_fatal("can't read vendor id\n");
    }
    // The vendor id occupies the upper 24 bits of the word; the low byte is not part of it.
    if ((vendor >> 8) == Settings::kVendorOui) {
        return;
    }
    // Another maker's camera: only the maker's monitor may answer here.
    uint32_t maker = 0;
    uint32_t version = 0;
    if (!pup_read_reg(kRegisterSpaceHigh, run_.monitorBase + reg::kMaker, &maker) ||
        !pup_read_reg(kRegisterSpaceHigh, run_.monitorBase + reg::kVersion, &version)) {
        fw_fatal("non MRX device\n");
    }
    if (maker != Settings::kVendorOui || version != kMonitorVersion) {
        fw_fatal("non MRX device [no monitor]\n");
    }
}

void Engine::ReadHardwareInfo()
{
    uint32_t words[reg::kHardwareInfoWords] = {};
    // A short read is as fatal as a failed one, since a partly filled identity would go on into
    // package selection and the flash check.
    if (pup_read_block(kRegisterSpaceHigh, run_.monitorBase + reg::kHardwareInfo, words,
                       sizeof words) != static_cast<int>(sizeof words)) {
        fw_fatal("can't read hardware info\n");
    }
    HardwareInfo& hw = run_.hw;
    hw.serial = words[0];
    for (int i = 0; i < 3; ++i) {
        hw.hwinfo[i] = words[1 + i];
    }
    hw.unused[0] = words[4];
    hw.unused[1] = words[5];
    hw.bootjump[0] = words[6];
    hw.bootjump[1] = words[7];
}

void Engine::SettleArchitecture()
{
    // An architecture chosen by option stands; otherwise the packages are asked. It may still be
    // Unknown afterwards, which later steps allow for.
    if (arch() == Arch::Unknown && !options_.packages.empty()) {
        PackageRun packageRun;
        packageRun.programName = run_.programName;
        packageRun.hw = run_.hw;
        packageRun.chips = run_.chips;
        packageRun.verbose = run_.verbose;
        run_.chips.arch = package_find_arch(options_.packages, packageRun);
    }
    switch (arch()) {
    case Arch::Rx62:
    case Arch::Flm1:
        run_.preZero = false;
        options_.verifyHardwareInfo = false;
        break;
    case Arch::Microblaze:
    case Arch::Cm1:
        options_.verifyHardwareInfo = false;
        break;
    default:
        break;
    }
    for (int i = 0; i < 2; ++i) {
        const uint32_t address = run_.hw.bootjump[i];
        // Zero and all ones mean an unset boot address, so that half of bootPair keeps its earlier
        // value. Microblaze takes whatever was read, and the two halves are judged separately.
        if (arch() == Arch::Microblaze || (address != 0 && address != kAllOnes)) {
            run_.bootPair[i] = address;
        }
    }
}

// Settles the chip list from the monitor's registers, with corrections for known odd values. It
// needs the architecture and bootPair, so it runs after SettleArchitecture, and the chip list it
// leaves is what the jump, info and target checks use.
void Engine::SettleChips()
{
    const uint32_t base = run_.monitorBase;
    uint32_t chipId = 0;
    if (!pup_read_reg(kRegisterSpaceHigh, base + reg::kChipId, &chipId) || chipId == 0) {
        std::printf("unknown flash chip\n");
        chipId = 0;
    }
    uint32_t flashBase = 0;
    const bool baseRead = pup_read_reg(kRegisterSpaceHigh, base + reg::kFlashBase, &flashBase);
    if (baseRead && arch() == Arch::Cm1 && flashBase == kCm1FunnyFlashBase) {
        std::printf("funny flash base\n");
        flashBase = kCm1FlashBase;
    }
    if (!baseRead || flashBase == 0) {
        std::printf("unknown flash base\n");
        flashBase = 0;
    }
    uint32_t* pair = run_.bootPair;
    // Has to come before the base is derived below, because that calculation would otherwise work
    // from a pair that holds no addresses.
    if ((pair[0] == kBadBootTable[0] && pair[1] == kBadBootTable[1]) ||
        (pair[0] == 1 && pair[1] == 1 && arch() == Arch::Unknown)) {
        fw_warn("BAD BOOT TABLE\n");
        pair[0] = kDefaultBootPair[0];
        pair[1] = kDefaultBootPair[1];
    }
    uint32_t banks = 0;
    const uint32_t size = flash_size(chipId, banks);
    // If the reported base is 0 or 1, it is derived from the boot pair, provided both addresses
    // fall into one chip-sized range. With a size of 0x400000, the pair 0x60010000 and 0x60020000
    // differ by 0x30000, and 0x60010000 / 0x400000 * 0x400000 gives the base 0x60000000.
    if (arch() != Arch::C6x && size != 0 && (flashBase & ~1u) == 0 && pair[0] != 0 &&
        pair[1] != 0 && (pair[0] ^ pair[1]) < size) {
        flashBase = pair[0] / size * size;
    }
    run_.chips.count = 1;
    run_.chips.chips[0] = {flashBase, chipId};
    // This base and chip id together stand for a camera with a second chip, which the registers
    // read above do not mention.
    if (arch() == Arch::Rx62 && flashBase == kRx62FlashBase && chipId == kRx62Chip) {
        run_.chips.chips[1] = kRx62SecondChip;
        run_.chips.count = 2;
    }
    if (run_.verbose) {
        const HardwareInfo& hw = run_.hw;
        std::printf("hw:%08X:%08X.%08X.%08X\nfl:%08X:%08X:%uK\nbt:%08X.%08X:%08X.%08X\n", hw.serial,
                    hw.hwinfo[0], hw.hwinfo[1], hw.hwinfo[2], chipId, flashBase,
                    run_.chips.chip_size(0) / 1024, hw.bootjump[0], hw.bootjump[1], pair[0],
                    pair[1]);
    }
}

// Compares the identity stored in flash with the one in run_.hw to see that reads from flash can
// be relied on, then applies a -p patch to run_.hw. It runs before CollectTargets, so packages are
// chosen for the new serial and hwinfo.
void Engine::VerifyHardwareInfo()
{
    if (options_.verifyHardwareInfo) {
        const uint32_t address = run_.chips.chip_base(0) + kHardwareInfoOffset;
        uint32_t stored[2] = {};
        if (!pup_read_mem(address, stored, sizeof stored)) {
            // A failed read is tried again with 4-byte transfers, and that size stays in force for
            // the run after this point.
            set_max_transfer_size(kSmallestTransfer);
            if (!pup_read_mem(address, stored, sizeof stored)) {
                fw_fatal("can't verify hardware info\n");
            }
        }
        const uint32_t storedSerial = cam32(stored[0]);
        const uint32_t storedHw0 = cam32(stored[1]);
        // Two all-ones words mean that no info is stored, and there is nothing to compare.
        // Otherwise a different hwinfo word ends the run, while a different serial only draws a
        // warning.
        if (storedSerial != kAllOnes || storedHw0 != kAllOnes) {
            if (storedHw0 != run_.hw.hwinfo[0]) {
                std::fprintf(stderr, "<%x vs %x>\n", run_.chips.chip_base(0), 0u);
                fw_fatal("i/o verification failed:\n%08X:%08X\n%08X:%08X\n", run_.hw.serial,
                         run_.hw.hwinfo[0], storedSerial, storedHw0);
            }
            if (storedSerial != run_.hw.serial) {
                fw_warn("S/N spoofing: %08X:%08X\n", storedSerial, run_.hw.serial);
            }
        }
        verified_ = true;
    }
    if (!run_.patch) {
        return;
    }
    if (!verified_ || !options_.armByOption) {
        fw_fatal("can't patch hwinfo\n");
    }
    SerialPatch& patch = *run_.patch;
    // The short form of -p changes the serial alone, so the old and new hwinfo words both take the
    // current value.
    if (!patch.withHwinfo) {
        patch.oldHw0 = run_.hw.hwinfo[0];
        patch.newHw0 = run_.hw.hwinfo[0];
    }
    run_.hw.serial = patch.newSerial;
    run_.hw.hwinfo[0] = patch.newHw0;
}

void Engine::CollectTargets()
{
    // Blocks given by option are checked before the packages are opened, so a bad address is
    // reported early. CheckPass repeats the check for the whole list, package blocks included.
    for (const FlashTarget& target : targets_) {
        if (const char* error = target_check(run_.chips, target)) {
            fw_fatal("%08X: %s\n", target.address, error);
        }
    }
    PackageRun packageRun;
    packageRun.programName = run_.programName;
    packageRun.hw = run_.hw;
    packageRun.chips = run_.chips;
    packageRun.verbose = run_.verbose;
    packageRun.addressFilter = addressFilter_;
    packageRun.filterActive = filterActive_;
    package_collect_all(options_.packages, packageRun, targets_);
    // A patch or a tweak is enough to go on without blocks.
    if (targets_.empty() && !run_.patch && !options_.tweakVersion) {
        fw_fatal("%s: nothing to do\n", Program());
    }
    if (run_.progress.callbacksOn) {
        for (const FlashTarget& target : targets_) {
            // With a length of 0x1000 this adds 3 * 0x1000 + 0x20000 = 0x23000 units. Release
            // takes back part of it for a block that is not written.
            run_.progress.total += 3 * target.length + kTargetFixedUnits;
        }
    }
}

// Takes a block out of the run without removing it from the list: its data is freed and state 0
// makes the later loops pass it by.
void Engine::Release(FlashTarget& target)
{
    if (run_.progress.callbacksOn) {
        // Two lengths instead of three, because the check stage of this block has already run. For
        // a length of 0x1000, 0x22000 of the 0x23000 units are taken back and 0x1000 stay. The
        // next line stops at 0 instead of wrapping around.
        const uint32_t units = 2 * target.length + kTargetFixedUnits;
        run_.progress.total = run_.progress.total > units ? run_.progress.total - units : 0;
    }
    target.data.clear();
    target.data.shrink_to_fit();
    target.length = 0;
    target.state = 0;
}

// Reads and verifies the block now in flash at each target's address and lets Decide settle the
// target's state. Nothing is erased until the whole list has passed, so an error at a late block
// leaves the earlier ones untouched.
void Engine::CheckPass()
{
    for (FlashTarget& target : targets_) {
        if (const char* error = target_check(run_.chips, target)) {
            fw_fatal("%08X: %s\n", target.address, error);
        }
        target.checked = true;
        ImageBlockHeader flash;
        if (!pup_read_mem(target.address, &flash, sizeof flash)) {
            fw_fatal("header rd %08X failed\n", target.address);
        }
        if ((run_.runFlags & run_flag::kPrintTimestamp) != 0) {
            const time_t stamp = cam32(flash.timestamp);
            char text[64] = {};
            std::tm calendar{};
            if (localtime_r(&stamp, &calendar) == nullptr ||
                std::strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y\n", &calendar) == 0) {
                // Both forms of the text end in a line feed, which is why the printf below adds
                // none.
                std::snprintf(text, sizeof text, "%u\n", cam32(flash.timestamp));
            }
            std::printf("%08X: %s", target.address, text);
        }
        ProgressStage check;
        stage_start(check, run_.progress, "check", target.length, target.address);
        const char* verifyError = header_verify(pup_read_mem, target.address, &flash, &check);
        stage_end(check);
        Decide(target, flash, verifyError);
        // Erasing a block starts at its address: one that starts inside a
        // sector would take a neighbour's bytes with that sector. Refused
        // here, before any block of the run is erased.
        if (target.state != 0) {
            uint32_t size = 0;
            uint32_t index = 0;
            const uint32_t start = run_.chips.flash_find_sector(target.address, size, index);
            // The size is tested as well because a start of 0 may mean either a sector at address
            // 0 or that no chip holds the address.
            if (size == 0 || start != target.address) {
                fw_fatal("%08X: illegal erase: %08X\n", target.address, start);
            }
        }
    }
}

// Turns the comparison into a message and a state. A leading '!' marks a block that verified but
// is to be replaced, which gives state 2; a message without it comes from a failed verification
// and gives state 1. No message means the block in flash stays and the target is released.
void Engine::Decide(FlashTarget& target, const ImageBlockHeader& flash, const char* verifyError)
{
    const ImageBlockHeader& ours = target.header;
    const uint32_t flashVersion = cam32(flash.version);
    const uint32_t flashStamp = cam32(flash.timestamp);
    const uint32_t ourVersion = cam32(ours.version);
    const uint32_t ourStamp = cam32(ours.timestamp);
    const bool sameHeader = std::memcmp(&flash, &ours, sizeof flash) == 0;
    const char* message = verifyError;
    if (message != nullptr) {
        target.state = 1;
    } else if (cam16(flash.headerLength) < kHeaderBytes) {
        message = "!non-monitor header";
    } else if (flashStamp == kAllOnes) {
        // From here on the order of the tests decides which reason is shown, and this one has to
        // precede the comparisons, where an all-ones timestamp would count as the newest possible.
        message = "!invalid timestamp";
    } else if (options_.updateCount > 0) {
        // With -U a difference in either direction counts. Version 5 in flash against version 3 in
        // the block is replaced here as "wrong version", while without -U it would be skipped as
        // "old version".
        if (flashVersion == kAllOnes) {
            message = "!no version number";
        } else if (flashVersion != ourVersion) {
            message = "!wrong version";
        } else if (flashStamp != ourStamp) {
            message = "!wrong timestamp";
        } else if (options_.updateCount > 1 && !sameHeader) {
            message = "!changed header";
        }
    } else if (flashVersion == kAllOnes && flashStamp < ourStamp) {
        message = "!no version number";
    } else if (flashVersion < ourVersion) {
        message = "!old version";
    } else if (flashVersion == ourVersion && flashStamp < ourStamp) {
        message = "!old timestamp";
    }
    // Forcing fills in only where no other reason was found, so the more telling message is kept.
    if (message == nullptr && run_.force) {
        message = "!forced";
    }
    const bool callbacksOnly = run_.progress.callbacksOn && !run_.verbose;
    if (message == nullptr) {
        const char* reason = flashVersion > ourVersion ? "old version"
                             : flashStamp > ourStamp   ? "old timestamp"
                             : !sameHeader             ? "up-to-date?"
                                                       : "match";
        if (run_.verbose) {
            std::printf("%08X: skipping %u:%x (%s)\n", target.address, flashStamp, flashVersion,
                        reason);
        } else if (!run_.progress.callbacksOn) {
            if (sameHeader) {
                std::printf("%08X: skipping\n", target.address);
            } else {
                std::printf("%08X: skipping (%s)\n", target.address, reason);
            }
        }
        Release(target);
        return;
    }
    // The mark is removed before printing. A state of 1 is kept, whether it came from a
    // verification error or was preset for the -S block.
    if (message[0] == '!') {
        ++message;
        if (target.state != 1) {
            target.state = 2;
        }
    } else {
        target.state = 1;
    }
    if (!callbacksOnly) {
        std::printf("%08X: %s\n", target.address, message);
    }
}

// Enforces that no block with state 1 follows one with state 2 in the list. States 1, 2 pass; 2, 1
// end the run, or with -X the later block is released. `obsolete` points at the latest state 2
// block, for the message.
void Engine::OrderPass()
{
    const FlashTarget* obsolete = nullptr;
    for (FlashTarget& target : targets_) {
        if (target.state == 2) {
            obsolete = &target;
        } else if (target.state == 1 && obsolete != nullptr) {
            if (!options_.dropOutOfOrder) {
                fw_fatal("old before obsolete: %8X vs %8X\n", obsolete->address, target.address);
            }
            Release(target);
        }
    }
}

// Returns 2 for bad usage, 1 when no device is opened and 0 at the end of a run. Conflicts between
// options are refused before the device is opened.
int Engine::Run()
{
    if (!ParseOptions()) {
        std::printf("usage: %s [options] zip\n", Program());
        return 2;
    }
    if ((run_.runFlags & 1u) != 0) {
        fw_fatal("%s: illegal -@ option: %08X\n", Program(), run_.runFlags);
    }
    run_.progress.total += kRestartUnits;
    if (options_.jump && options_.reset) {
        fw_fatal("%s: can't specify both -B & -J%08X\n", Program(), *options_.jump);
    }
    if (options_.reset && arch() == Arch::C6x) {
        fw_fatal("%s: -B: don't known how to reboot\n", Program());
    }
    pup_device* device =
        pup_init(options_.node, options_.deviceText ? options_.deviceText->c_str() : nullptr);
    if (device == nullptr) {
        pup_close();
        return 1;
    }
    CheckVendor();
    monitor_arm(device, run_.monitorBase, nullptr);
    // With no architecture from the options, bit 0 of the monitor's flags sets the byte order.
    // This must come before flash contents are read, because cam32 and cam16 depend on it.
    if (arch() == Arch::Unknown) {
        uint32_t flags = 0;
        if (pup_read_reg(kRegisterSpaceHigh, run_.monitorBase + reg::kFlags, &flags)) {
            set_big_endian((flags & 1) != 0);
        } else {
            std::fprintf(stderr, "unknown endian\n");
            set_big_endian(false);
        }
    }
    if (options_.eeprom.mode != EepromMode::None) {
        eeprom_program(device, options_.eeprom, run_);
    }
    if (options_.tweakVersion && *options_.tweakVersion <= 0xFF) {
        tweak_program(device, run_, *options_.tweakVersion, options_.tweakBytes);
    }
    if (!run_.hwinfoGiven) {
        ReadHardwareInfo();
    }
    SettleArchitecture();
    SettleChips();
    // Can only be tested now that SettleChips has settled base and size, and it comes before any
    // block is programmed.
    if (options_.jump && !run_.chips.flash_contains(0, *options_.jump, 1)) {
        fw_fatal("%s: bad jump: -J%08X\n", Program(), *options_.jump);
    }
    VerifyHardwareInfo();
    CollectTargets();
    CheckPass();
    if (run_.patch) {
        const SerialPatch& patch = *run_.patch;
        // Joins the list after CheckPass, so the patch block does not go through Decide, and at
        // the front, so it comes first in the programming loop.
        targets_.push_front(hwinfo_patch(device, run_, patch.oldSerial, patch.oldHw0,
                                         patch.newSerial, patch.newHw0, kAllOnes));
    }
    OrderPass();
    if (arch() == Arch::Unknown || arch() == Arch::Arm) {
        bootzero_repair(device, run_);
    }
    if (!options_.checkOnly) {
        for (FlashTarget& target : targets_) {
            if (target.state != 0) {
                program_target(device, target, run_);
            }
        }
    }
    ProgressStage restart;
    const uint32_t left =
        run_.progress.total > run_.progress.done ? run_.progress.total - run_.progress.done : 0;
    // Covers the units still outstanding, so the progress reaches its total even if earlier stages
    // used less than planned. The added 1 keeps the stage from having length 0.
    stage_start(restart, run_.progress, "restart", left + 1, 0);
    if (options_.jump) {
        monitor_restart(device, *options_.jump, run_.monitorBase, nullptr);
    } else if (options_.reset) {
        end_of_run_reset(device, run_.monitorBase, run_.interfaceKind, arch());
    }
    stage_end(restart);
    pup_close();
    return 0;
}

}  // namespace

// An Engine serves one call, so options and targets do not carry over to the next run.
int fw_main(int argc, char** argv, RediscoveryRecord* rediscovery, InterfaceType interfaceKind)
{
    Engine engine(argc, argv, rediscovery, interfaceKind);
    return engine.Run();
}

// Finds the monitor base that a run with these arguments would use, without starting it. Scanning
// with the engine's own option letters keeps an 'O' inside another option's argument, as in "-S
// O=40:...", from being taken for -O. Refused options are passed over in silence, since the run
// itself reports them.
uint32_t engine_monitor_base(int argc, char** argv)
{
    OptionScanner scanner(argc, argv, kEngineOptions, true);
    uint32_t base = kMonitorBase;
    std::string argument;
    for (int letter; (letter = scanner.Next(argument)) != -1;) {
        if (letter == 'O') {
            base = kMonitorBaseAlternate;
        }
    }
    return base;
}

}  // namespace Quilvex2::Firmware
