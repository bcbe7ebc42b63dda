#include "updater/gui/tests/program_fixture.h"

#include <chrono>
#include <cstdlib>
#include <fstream>

#include <unistd.h>

#include "capi/gui/tests/x_display.h"
#include "updater/gui/tests/window_test_support.h"

namespace Quilvex2::Firmware::window_test {

void ProgramFixture::SetUp()
{
    const std::string why =
        gui_test::WhyNoDisplay("the bus master broadcasts", {"xdotool", "import"});
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    ASSERT_TRUE(gui_test::ProcessXServer().Running()) << gui_test::ProcessXServer().Problem();
    char pattern[] = "/tmp/qv2-program-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
}

void ProgramFixture::TearDown()
{
    if (!dir_.empty()) {
        std::system(("rm -rf " + dir_).c_str());
    }
}

std::unique_ptr<test_support::ChildProcess>
ProgramFixture::Start(const std::string& program, const std::vector<std::string>& arguments,
                      const std::string& workingDirectory)
{
    // The program's leak check reads the test's own suppressions (from its
    // environment, see window_leaks.supp); its race check, these.
    const std::string races = dir_ + "/races.supp";
    std::ofstream(races) << "race:libfontconfig.so\nrace:libpangoft2-1.0.so\n"
                            "race:libglib-2.0.so\nrace:libgobject-2.0.so\nrace:libgio-2.0.so\n";
    // The program finds its libraries as it would on a user's machine.
    const std::vector<std::string> environment = {"TSAN_OPTIONS=suppressions=" + races,
                                                  "LD_LIBRARY_PATH"};
    return std::make_unique<test_support::ChildProcess>(program, arguments, environment,
                                                        workingDirectory);
}

test_support::ChildOutcome ProgramFixture::Finish(test_support::ChildProcess& program)
{
    const test_support::ChildOutcome outcome = program.Wait(std::chrono::seconds(60));
    EXPECT_FALSE(outcome.timedOut) << "the program did not end";
    return outcome;
}

bool ProgramFixture::SeeWindowAndExit(const std::string& screenshot)
{
    const std::string window =
        std::string("xdotool search --sync --onlyvisible --name '^") + kWindowTitle + "$'";
    // A moment for the shown window to be drawn.
    if (!gui_test::Run("timeout 60 " + window + " sleep 1 >/dev/null")) {
        return false;
    }
    if (!screenshot.empty()) {
        EXPECT_TRUE(gui_test::Screenshot(screenshot, kWindowTitle)) << screenshot;
    }
    // Exit is E_xit: Alt+X presses it. Typed to whatever has the focus, not
    // sent to the window, which may be gone before the last key is let go.
    EXPECT_TRUE(gui_test::Run("timeout 30 " + window + " windowfocus --sync sleep 1 >/dev/null"));
    gui_test::Run("timeout 10 xdotool key alt+x");
    return true;
}

}  // namespace Quilvex2::Firmware::window_test
