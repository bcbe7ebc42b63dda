// The updater as `cmake --install` lays it out, in a prefix of the test's
// own: the installed refitGuiLinux, started from another directory with no
// library path from the environment, finds its window definition in that
// prefix and shows its window. Neither the build tree nor the working
// directory lends it anything. A screenshot of the window goes to
// screenshots/ in the build tree.
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "updater/gui/tests/program_fixture.h"
#include "updater/gui/tests/window_test_support.h"

namespace Quilvex2::Firmware::window_test {
namespace {

constexpr char kDefinition[] = "RefitGUI2.glade";

bool Exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

class InstalledProgram : public ProgramFixture {
protected:
    void SetUp() override
    {
        ProgramFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        prefix_ = dir_ + "/prefix";
        test_support::ChildProcess install(QV2_CMAKE_COMMAND,
                                           {"--install", QV2_BUILD_DIR, "--prefix", prefix_});
        const test_support::ChildOutcome installed = install.Wait();
        ASSERT_EQ(installed.exitStatus, 0) << installed.out << installed.err;
    }

    std::string Installed(const std::string& path) const { return prefix_ + "/" + path; }

    std::string prefix_;
};

TEST_F(InstalledProgram, StartedFromAnotherDirectoryItFindsItsDefinitionInThePrefixAndShowsIt)
{
    // Where the build was configured to install the definition must hold
    // none, or the program would show a window whether or not it looked in
    // its own prefix.
    if (Exists(QV2_CONFIGURED_UPDATER_DATA_DIR "/" + std::string(kDefinition))) {
        GTEST_SKIP() << "a definition is installed in " QV2_CONFIGURED_UPDATER_DATA_DIR;
    }
    // The prefix holds it in its data directory only, not beside the program.
    ASSERT_TRUE(Exists(Installed(QV2_INSTALL_UPDATER_DATA_DIR "/") + kDefinition));
    ASSERT_FALSE(Exists(Installed(QV2_INSTALL_BINDIR "/") + kDefinition));
    // A working directory of its own, empty, outside the build tree.
    const std::string elsewhere = dir_ + "/elsewhere";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);

    const auto program = Start(Installed(QV2_INSTALL_BINDIR "/refitGuiLinux"), {}, elsewhere);
    const bool shown = SeeWindowAndExit(ScreenshotPath("installed_window.png"));
    const test_support::ChildOutcome outcome = Finish(*program);
    EXPECT_TRUE(shown) << outcome.err;
    EXPECT_EQ(outcome.exitStatus, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err.find("could not find glade file"), std::string::npos) << outcome.err;
}

}  // namespace
}  // namespace Quilvex2::Firmware::window_test
