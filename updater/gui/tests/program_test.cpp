// The program refitGuiLinux as a user starts it: without arguments it shows
// its window (and prints nothing first); with arguments it updates from its
// command line and says why it cannot. Runs the built program in the test's
// private network namespace, on the test's virtual X server.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "updater/gui/tests/program_fixture.h"
#include "updater/gui/tests/window_test_support.h"

namespace Quilvex2::Firmware::window_test {
namespace {

constexpr char kUsage[] =
    "\nUsage:\n\nUpdate by Serial Number: RefitConsole3.exe <firmware filename> -SNR<serial "
    "Number> \nUpdate by Node Id:       RefitConsole3.exe <firmware filename> -N<NodeId> "
    "\n\nOther Options:\nLimit user input in case of error: -Quiet\nHide the console window:"
    "           -HideConsole\n\n";

using Program = ProgramFixture;
using test_support::ChildOutcome;

TEST_F(Program, WithoutArgumentsItShowsTheWindowPrintingNothingAndEndsWithZeroWhenClosed)
{
    const auto program = Start(QV2_UPDATER_PROGRAM, {});
    const bool shown = SeeWindowAndExit();
    const ChildOutcome outcome = Finish(*program);
    EXPECT_TRUE(shown) << outcome.err;
    EXPECT_EQ(outcome.exitStatus, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "");
}

TEST_F(Program, WithArgumentsItUpdatesFromTheCommandLineAndSaysWhyItCannot)
{
    struct Case {
        std::vector<std::string> arguments;
        std::string tail;
    };
    const std::vector<Case> cases = {
        {{"?"}, kUsage},
        {{dir_ + "/firmware.zim", "-SNR424242"}, "Could not find camera serial = 424242.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        const ChildOutcome outcome = Finish(*Start(QV2_UPDATER_PROGRAM, c.arguments));
        EXPECT_EQ(outcome.exitStatus, 255);
        // The hint, the firmware-update-mode message, then why.
        const std::string hint = kStartHint;
        EXPECT_EQ(outcome.out.rfind(hint, 0), 0u) << outcome.out;
        const std::string mode = outcome.out.substr(hint.size());
        EXPECT_TRUE(mode.rfind("Set firmware update mode successfully in QV2.\n", 0) == 0 ||
                    mode.rfind("Could not set firmware update mode in QV2.\n", 0) == 0)
            << outcome.out;
        ASSERT_GE(outcome.out.size(), c.tail.size());
        EXPECT_EQ(outcome.out.substr(outcome.out.size() - c.tail.size()), c.tail) << outcome.out;
    }
}

}  // namespace
}  // namespace Quilvex2::Firmware::window_test
