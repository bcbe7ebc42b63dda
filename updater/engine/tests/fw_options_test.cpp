// The engine's option grammar and its error texts. No camera answers here:
// options that parse well end the run at the device open (result 1), the
// others at their own report before it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "updater/engine/tests/engine_fixture.h"

namespace Quilvex2::Firmware {
namespace {

using test_support::EngineOutcome;
using test_support::RunEngine;

// Expected for each accepted command line: parsing and the checks after it have passed, and the
// run stops because there is no device to open.
constexpr int kCannotOpen = 1;
// Returned with the usage text and no fatal text, for example for an unknown switch, a missing
// argument or a malformed -J address.
constexpr int kUsage = 2;

class EngineOptions : public test_support::DirectCamera {
protected:
    void SetUp() override
    {
        DirectCamera::SetUp();
        // -D takes a finished block, header included, so its good input comes from BuildBlock.
        image_ = File("image.bin", test_support::BuildBlock({}));
        // 63 bytes of filler without a valid header, which -D must report as bad data, the same
        // text as for a file that does not exist.
        shortImage_ = File("short.bin", std::vector<uint8_t>(63, 0x11));
        // Hex text for -M with type DATA. Everything from # to the end of the line is skipped, as
        // are spaces and line breaks, which leaves the eight bytes 01 to 08.
        data_ = File("data.hex", "# a comment 12 34\n0102 0304\n05060708 # more\n");
        // Three digits leave the last byte half finished; this and the G in the next file lead to
        // the same error text.
        oddData_ = File("odd.hex", "010");
        badData_ = File("bad.hex", "01 0G");
        // Plain bytes, taken as they are by -M with type TEXT and by -S, so no hex parsing or
        // header check gets in the way of the field under test.
        raw_ = File("raw.bin", std::vector<uint8_t>(100, 0x22));
        // 5000 is 0x1388, the number in the hwinfo offset error expected for -S with the flm1
        // architecture.
        big_ = File("big.bin", std::vector<uint8_t>(5000, 0x33));
    }

    // Paths of the files, not their contents; the fatal texts repeat the option's argument, so the
    // table uses these both in the command lines and in the expected texts.
    std::string image_, shortImage_, data_, oddData_, badData_, raw_, big_;
};

// Runs a table of command lines, each through a complete RunEngine call, and compares the result
// code and the exact fatal text. Most bad rows break one field of a form that a neighbouring row
// shows to be accepted, so a failure points at the check for that field. A new option needs a row
// of each kind: an accepted one alone would not show that its errors are reported before the
// device open.
TEST_F(EngineOptions, GrammarAndErrorTexts)
{
    struct Case {
        std::vector<std::string> args;
        int code;           // kCannotOpen: parsed; kUsage; -1: fatal
        std::string fatal;  // the fatal text, for -1
    };
    const std::string tooManyEntries = "O" + std::string("1:1:1:1:1:1:1:1:1:1:1:1:1:1:1:1:1");
    // 512 hex digits make 256 bytes, the most a tweak may hold. The digits have to be upper case:
    // the row with 0a is refused as bad tweak info, as are an odd digit count and a space.
    const std::string maxTweak = "1:" + std::string(512, 'A');
    // One byte more, 257, overflows.
    const std::string overTweak = "1:" + std::string(514, 'A');
    // Several rows depend on the order or the sum of options. -C after -a arm is accepted, but -a
    // after -C counts as a switch of architecture. The -@ numbers collect into a bit mask that the
    // error prints in hex: 3 sets 8, and x, read as 0, sets 1, giving 00000009. -p is refused
    // without an architecture or with st91x. After -- the words -N 64 are package names, so the
    // bad node number goes unnoticed and the run reaches the device open.
    const std::vector<Case> cases = {
        // Node numbers, architectures, run flags, address filters.
        {{"-N", "63"}, kCannotOpen, ""},
        {{"-N", "64"}, -1, "refit: bad node id: 64\n"},
        {{"-N5x"}, -1, "refit: bad node id: 5x\n"},
        {{"-a", "ARM", "-a", "thumb"}, kCannotOpen, ""},
        {{"-a", "arm", "-a", "st91x"}, -1, "refit: -a st91x: can't switch arch\n"},
        {{"-C", "-a", "arm"}, -1, "refit: -a arm: can't switch arch\n"},
        {{"-a", "arm", "-C"}, kCannotOpen, ""},
        {{"-a", "vax"}, -1, "refit: -a vax: unknown arch\n"},
        {{"-@", "4", "-@2"}, kCannotOpen, ""},
        {{"-@", "0"}, -1, "refit: illegal -@ option: 00000001\n"},
        {{"-@", "3", "-@", "x"}, -1, "refit: illegal -@ option: 00000009\n"},
        {{"-A", "1000:2000:1000"}, kCannotOpen, ""},
        {{"-A", "1000:zz"}, -1, "refit: bad addr list: 1000:zz\n"},
        {{"-A", "1000::2000"}, -1, "refit: bad addr list: 1000::2000\n"},
        // Blocks from files.
        {{"-D", "10000:" + image_}, kCannotOpen, ""},
        {{"-D", "1x000:" + image_}, -1, "refit: bad addr: -D 1x000:" + image_ + "\n"},
        {{"-D", "10000"}, -1, "refit: bad addr: -D 10000\n"},
        {{"-D", "10000:" + shortImage_}, -1, "refit: bad data: -D 10000:" + shortImage_ + "\n"},
        {{"-D", "10000:" + dir_ + "/none"}, -1, "refit: bad data: -D 10000:" + dir_ + "/none\n"},
        {{"-M", "V=2:T=77:G=1.2.3:20000:DATA:" + data_}, kCannotOpen, ""},
        {{"-M", "20000:TEXT:" + raw_}, kCannotOpen, ""},
        {{"-M", "V=zz:20000:TEXT:" + raw_},
         -1,
         "refit: bad version: -M V=zz:20000:TEXT:" + raw_ + "\n"},
        {{"-M", "T=1a:20000:TEXT:" + raw_},
         -1,
         "refit: bad timestamp: -M T=1a:20000:TEXT:" + raw_ + "\n"},
        {{"-M", "G=1.q:20000:TEXT:" + raw_},
         -1,
         "refit: bad group: -M G=1.q:20000:TEXT:" + raw_ + "\n"},
        {{"-M", "Q=1:20000:TEXT:" + raw_},
         -1,
         "refit: unknown option: -M Q=1:20000:TEXT:" + raw_ + "\n"},
        {{"-M", "2x000:TEXT:" + raw_}, -1, "refit: bad address: -M 2x000:TEXT:" + raw_ + "\n"},
        {{"-M", "20000:BINS:" + raw_}, -1, "refit: bad type: -M 20000:BINS:" + raw_ + "\n"},
        {{"-M", "20000:TEXT:"}, -1, "refit: bad filename: -M 20000:TEXT:\n"},
        {{"-M", "20000:DATA:" + oddData_},
         -1,
         "refit: bad hex input: -M 20000:DATA:" + oddData_ + "\n"},
        {{"-M", "20000:DATA:" + badData_},
         -1,
         "refit: bad hex input: -M 20000:DATA:" + badData_ + "\n"},
        {{"-M", "20000:DATA:" + dir_ + "/none"},
         -1,
         "internal error loading \"" + dir_ + "/none\"\n"},
        {{"-a", "arm", "-S", "40000:1234:1.2.3:4000.f0000:" + raw_}, kCannotOpen, ""},
        {{"-a", "arm", "-S", "O=7FFFC0:40000:1234:1:" + raw_}, kCannotOpen, ""},
        {{"-a", "arm", "-S", "O=7FFFC4:40000:1234:1:" + raw_},
         -1,
         "refit: bad info offset: -S O=7FFFC4:40000:1234:1:" + raw_ + "\n"},
        {{"-a", "arm", "-S", "4x:1234:1:" + raw_},
         -1,
         "refit: bad address: -S 4x:1234:1:" + raw_ + "\n"},
        {{"-a", "arm", "-S", "40000:12a:1:" + raw_},
         -1,
         "refit: bad serial number: -S 40000:12a:1:" + raw_ + "\n"},
        {{"-a", "arm", "-S", "40000:12:q:" + raw_},
         -1,
         "refit: bad hwinfo: -S 40000:12:q:" + raw_ + "\n"},
        {{"-a", "arm", "-S", "40000:12:1.q:" + raw_},
         -1,
         "refit: bad hwinfo[1]: -S 40000:12:1.q:" + raw_ + "\n"},
        {{"-a", "arm", "-S", "40000:12:1.2.q:" + raw_},
         -1,
         "refit: bad hwinfo[2]: -S 40000:12:1.2.q:" + raw_ + "\n"},
        {{"-a", "arm", "-S", "40000:12:1:q.2:" + raw_},
         -1,
         "refit: bad bootjump[0]: -S 40000:12:1:q.2:" + raw_ + "\n"},
        {{"-a", "arm", "-S", "40000:12:1:1.q:" + raw_},
         -1,
         "refit: bad bootjump[1]: -S 40000:12:1:1.q:" + raw_ + "\n"},
        {{"-a", "arm", "-S", "40000:12:1:"}, -1, "refit: bad filename: -S 40000:12:1:\n"},
        {{"-S", "40000:12:1:" + raw_},
         -1,
         "refit: unknown/unsupported arch: -S 40000:12:1:" + raw_ + "\n"},
        {{"-a", "flm1", "-S", "40000:12:1:" + big_}, -1, "unknown hwinfo offset: 1388\n"},
        // EEPROM, tweak and patch specifications.
        {{"-E", "U12.345.6.7"}, kCannotOpen, ""},
        {{"-E", "ZM12:13"}, kCannotOpen, ""},
        {{"-E", "O1.2:..5"}, kCannotOpen, ""},
        {{"-E", "U"}, kCannotOpen, ""},  // a warning, and no EEPROM programming
        {{"-E", "U12:34"}, -1, "refit: -E U12:34: miss-formed option\n"},
        {{"-E", "M12"}, -1, "refit: -E M12: miss-formed option\n"},
        {{"-E", "U0"}, -1, "refit: -E U0: illegal zero\n"},
        {{"-E", "U12.0"}, -1, "refit: -E U12.0: illegal zero\n"},
        {{"-E", "U12,3"}, -1, "refit: -E U12,3: funny option\n"},
        {{"-E", "U12.3a"}, -1, "refit: -E U12.3a: funny option\n"},
        {{"-E", "U1.2.3.4.5"}, -1, "refit: -E too many options\n"},
        {{"-E", tooManyEntries}, -1, "refit: -E too many options\n"},
        {{"-T", maxTweak}, kCannotOpen, ""},
        {{"-T", "1:"}, kCannotOpen, ""},
        {{"-T", overTweak}, -1, "refit: -T tweak info overflow\n"},
        {{"-T", "1:012"}, -1, "refit: -T bad tweak info\n"},
        {{"-T", "1:0a"}, -1, "refit: -T bad tweak info\n"},
        {{"-T", "1:01 2"}, -1, "refit: -T bad tweak info\n"},
        {{"-T", "0102"}, -1, "refit: -T bad tweak version\n"},
        {{"-T", "x:0102"}, -1, "refit: -T bad tweak version\n"},
        {{"-a", "thumb", "-p", "12:34=56:78"}, kCannotOpen, ""},
        {{"-a", "arm", "-p", "12=56"}, kCannotOpen, ""},
        {{"-p", "12=56"}, -1, "refit: can't patch hwinfo\n"},
        {{"-a", "st91x", "-p", "12=56"}, -1, "refit: can't patch hwinfo\n"},
        {{"-a", "arm", "-p", "12:x=56:78"}, -1, "refit: bad patch specification: 12:x=56:78\n"},
        {{"-a", "arm", "-p", "12=56:"}, -1, "refit: bad patch specification: 12=56:\n"},
        // Switches, and what the run refuses before it opens the camera.
        {{"-1OPQUUXZFB", "-W", "256", "-R", "1234", "-J", "4000", "-B"},
         -1,
         "refit: can't specify both -B & -J00004000\n"},
        {{"-C", "-B"}, -1, "refit: -B: don't known how to reboot\n"},
        {{"-r", "x"}, -1, "refit: unsupported option: -r\n"},
        {{"-k"}, kUsage, ""},
        {{"-?"}, kUsage, ""},
        {{"-N"}, kUsage, ""},
        {{"-W", "2"}, kUsage, ""},
        {{"-J", "4x00"}, kUsage, ""},
        {{"--", "-N", "64"}, kCannotOpen, ""},  // packages, not options
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& arg : c.args) {
            line += arg + " ";
        }
        // All rows share the expectations below, so this trace is what tells which command line
        // failed.
        SCOPED_TRACE(line);
        const EngineOutcome outcome = RunEngine(c.args);
        EXPECT_EQ(outcome.code, c.code);
        // For the codes 1 and 2 the table holds an empty text, so this also checks that no fatal
        // error was raised.
        EXPECT_EQ(outcome.fatal, c.fatal);
        if (c.code == -1) {
            // The error stream carries the text behind a prefix and may hold more, such as
            // warnings, hence a search and not a comparison.
            EXPECT_NE(outcome.err.find("Fatal Error: " + c.fatal), std::string::npos);
        }
        if (c.code == kUsage) {
            EXPECT_EQ(outcome.out, "usage: refit [options] zip\n");
        }
        // Options change the byte order and the transfer size for the whole process, and a run
        // does not put them back. Without this reset one row, such as the one with -W 256, would
        // affect the rows after it.
        set_big_endian(false);
        set_max_transfer_size(kTransferSize);
    }
}

// Checks the side effects of options that the result code does not show. The runs build on each
// other: every setting is read right after the run that set it, and some checks need the state
// left by an earlier run, so the order matters.
TEST_F(EngineOptions, PrintsWhatTheOptionsAskForBeforeTheCameraIsOpened)
{
    EngineOutcome outcome = RunEngine({"-E", "U"});
    // Too few -E fields give a warning, not a fatal error; the table above has the same option
    // going on to the device open.
    EXPECT_NE(outcome.err.find("Warning: refit: -E U: too few options\n"), std::string::npos);
    outcome = RunEngine({"-a", "arm", "-p", "12:34=56:78"});
    // Compares the whole standard output, so nothing else may be printed there before the device
    // open fails.
    EXPECT_EQ(outcome.out, "patch boot-zero: 12:34=56:78\n");
    // Options take effect on the process-wide settings they name.
    RunEngine({"-O"});
    EXPECT_EQ(max_transfer_size(), 32u);
    RunEngine({"-1"});
    // The 32 left by -O gives way to 4, and then to the 64 of -W: each option replaces the size
    // and does not combine with the one before.
    EXPECT_EQ(max_transfer_size(), 4u);
    RunEngine({"-W", "64"});
    EXPECT_EQ(max_transfer_size(), 64u);
    RunEngine({"-a", "mb"});
    // Big-endian has to be set first, or the check after -C could not tell keeping the order from
    // resetting it to little-endian.
    EXPECT_TRUE(big_endian());
    RunEngine({"-C"});  // leaves the byte order as it was
    EXPECT_TRUE(big_endian());
    RunEngine({"-a", "arm"});
    // Naming a little-endian architecture switches back explicitly, which also leaves the process
    // in the order that the table test resets to.
    EXPECT_FALSE(big_endian());
}

}  // namespace
}  // namespace Quilvex2::Firmware
