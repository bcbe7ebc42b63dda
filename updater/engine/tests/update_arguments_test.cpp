// The update flow's argument grammar as one table, and the engine's
// argument list, which is refused whole when it would not fit.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "updater/engine/update_flow.h"

namespace Quilvex2::Firmware {
namespace {

// Checks how the update flow reads its command line and how it builds the list handed to the
// engine. A table pairs argument lists with the fields ReadUpdateArguments must leave, and one
// loop runs the rows, so a new grammar rule needs a row and no new code. The second test pads what
// the reader passed on and gives it to FillEngineArguments, once too long and once exactly full.
// Both functions work on plain char pointers, so each test keeps its strings alive beside its
// argv.
struct GrammarCase {
    const char* name;
    std::vector<std::string> args;
    bool error;
    // Tells "-N", which names node 0, from no node argument at all: both leave node at 0.
    bool nodeGiven;
    uint32_t node;
    // 64 bits wide, since a number beyond 32 bits is read as 0x100000000.
    uint64_t serial;
    // Index into args with the program name counted, or -1 for no file.
    int file;
    std::vector<std::string> passed;
    // From here on the defaults are what the reader leaves when no option changes them, so rows
    // may stop early.
    bool window = false;
    bool output = true;
    bool clear = false;
    bool wait = true;
};

TEST(UpdateArguments, Grammar)
{
    // 4 + 503 = 507 characters, the longest model argument taken; one more is refused.
    const std::string model507 = "-PTN" + std::string(503, 'm');
    // 4 + 55 = 59 characters, the limit for a serial argument. The row adds a digit, and the
    // length is checked before the value is stored, so serial stays 0.
    const std::string serial59 = "-SNR" + std::string(55, '1');
    const GrammarCase cases[] = {
        {"program name passed on", {"RefitConsole3"}, false, false, 0, 0, -1, {"RefitConsole3"}},
        {"file and serial", {"p", "fw.zim", "-SNR1234"}, false, false, 0, 1234, 1, {"p"}},
        {"node", {"p", "fw.ez2", "-N3"}, false, true, 3, 0, 1, {"p"}},
        {"empty node is 0", {"p", "-N"}, false, true, 0, 0, -1, {"p"}},
        {"node with letters", {"p", "-Nx"}, true, false, 0, 0, -1, {"p"}},
        {"no firmware file", {"p", "a.zim", "-NOFIRMWAREFILE"}, false, false, 0, 0, -1, {"p"}},
        {"empty argument stops", {"p", "", "-N1"}, true, false, 0, 0, -1, {"p"}},
        {"window mode by G U I", {"p", "xGUIy"}, false, false, 0, 0, -1, {"p"}, true},
        {"other G passed", {"p", "-Gx"}, false, false, 0, 0, -1, {"p", "-Gx"}},
        {"output off", {"p", "-OutputOff"}, false, false, 0, 0, -1, {"p"}, false, false},
        {"SNR letters turn output on",
         {"p", "-OutputOff", "-SNRabc"},
         false,
         false,
         0,
         0,
         -1,
         {"p"},
         false,
         true},
        {"model name", {"p", model507}, false, false, 0, 0, -1, {"p"}},
        {"model name too long", {"p", model507 + "m"}, true, false, 0, 0, -1, {"p"}},
        {"serial too long", {"p", serial59 + "1"}, true, false, 0, 0, -1, {"p"}},
        {"serial beyond 32 bits",
         {"p", "-SNR99999999999"},
         false,
         false,
         0,
         0x100000000ull,
         -1,
         {"p"}},
        {"quiet and R ignored", {"p", "-Quiet", "-RCOM"}, false, false, 0, 0, -1, {"p"}},
        {"clear memory channels",
         {"p", "-clearMemChannel"},
         false,
         false,
         0,
         0,
         -1,
         {"p"},
         false,
         true,
         true},
        {"dont wait", {"p", "-dontWait"}, false, false, 0, 0, -1, {"p"}, false, true, false, false},
        {"other d ignored", {"p", "-debug"}, false, false, 0, 0, -1, {"p"}},
        {"hide console taken, not passed on",
         {"p", "fw.zim", "-SNR7", "-HideConsole"},
         false,
         false,
         0,
         7,
         1,
         {"p"}},
        {"other H passed",
         {"p", "-Hx", "-HideConsoles"},
         false,
         false,
         0,
         0,
         -1,
         {"p", "-Hx", "-HideConsoles"}},
        {"H file is the file", {"p", "-Hx.zim"}, false, false, 0, 0, 1, {"p"}},
        {"zim after S is passed on", {"p", "-Sx.zim"}, false, false, 0, 0, -1, {"p", "-Sx.zim"}},
        {"last file wins", {"p", "a.zim", "b.cal"}, false, false, 0, 0, 2, {"p"}},
        {"engine options passed", {"p", "-a", "arm"}, false, false, 0, 0, -1, {"p", "-a", "arm"}},
    };
    for (const GrammarCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> texts = c.args;
        std::vector<char*> argv;
        for (std::string& text : texts) {
            // The pointers lead into texts, which must not grow from here on: moving a short
            // string can move its characters too.
            argv.push_back(text.data());
        }
        UpdateArguments read;
        ReadUpdateArguments(static_cast<int>(argv.size()), argv.data(), read);
        // Reading stops at the first error, so the remaining fields show what was taken before it:
        // the "-N1" after an empty argument never sets the node.
        EXPECT_EQ(read.argumentError, c.error);
        EXPECT_EQ(read.nodeGiven, c.nodeGiven);
        EXPECT_EQ(read.node, c.node);
        EXPECT_EQ(read.serial, c.serial);
        EXPECT_EQ(read.filePosition, c.file);
        EXPECT_EQ(read.windowMode, c.window);
        EXPECT_EQ(read.outputOn, c.output);
        EXPECT_EQ(read.clearMemoryChannels, c.clear);
        EXPECT_EQ(read.restartWait, c.wait);
        // Copied into strings so that the comparison is by text and not by pointer.
        std::vector<std::string> passed(read.passed, read.passed + read.passedCount);
        EXPECT_EQ(passed, c.passed);
    }
}

TEST(UpdateArguments, EngineListIsRefusedBeforeFillingWhenTooLong)
{
    // "p" and 27 ignored options: the reader passes on one entry, however long the command line.
    std::vector<std::string> texts(28, "-Q");
    texts[0] = "p";
    std::vector<char*> argv;
    for (std::string& text : texts) {
        argv.push_back(text.data());
    }
    UpdateArguments read;
    ReadUpdateArguments(static_cast<int>(argv.size()), argv.data(), read);
    // "-Q" is ignored by the flow: pass-through engine options are not.
    for (int i = 1; i < 26; ++i) {
        // 25 entries on top of "p" make 26.
        read.passed[read.passedCount++] = "-F";
    }
    ASSERT_EQ(read.passedCount, 26);
    char node[] = "-N3";
    char port[] = "-RCOM";
    char file[] = "fw.zim";
    char* device[] = {node, port};
    // Starts as null pointers, so that an entry written before the refusal would show.
    char* list[kEngineArgumentSlots] = {};
    // 26 + 2 + 3 + 1 = 32 entries: nothing is written.
    EXPECT_EQ(FillEngineArguments(read, device, 2, file, list), -1);
    for (char* entry : list) {
        EXPECT_EQ(entry, nullptr);
    }
    // 26 + 0 + 3 + 1 = 30 fit exactly.
    ASSERT_EQ(FillEngineArguments(read, device, 0, file, list), kEngineArgumentSlots);
    EXPECT_STREQ(list[0], "p");
    // The options follow the 26 passed entries directly, as no device argument stands between
    // them.
    EXPECT_STREQ(list[26], "-U");
    EXPECT_STREQ(list[28], "-B");
    EXPECT_STREQ(list[29], "fw.zim");
}

}  // namespace
}  // namespace Quilvex2::Firmware
