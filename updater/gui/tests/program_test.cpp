// The program refitGuiLinux as a user starts it: without arguments it shows
// its window (and prints nothing first); with arguments it updates from its
// command line and says why it cannot. Runs the built program in the test's
// private network namespace, on the test's virtual X server.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "capi/gui/tests/x_display.h"
#include "updater/gui/tests/window_test_support.h"

namespace {

constexpr char kHint[] =
    "If Camera Link camera(s) is connected but not displayed, please try running refitGUI from "
    "the command line (./refitGuiLinux) with sudo.\nThank you.\n";
constexpr char kUsage[] =
    "\nUsage:\n\nUpdate by Serial Number: RefitConsole3.exe <firmware filename> -SNR<serial "
    "Number> \nUpdate by Node Id:       RefitConsole3.exe <firmware filename> -N<NodeId> "
    "\n\nOther Options:\nLimit user input in case of error: -Quiet\nHide the console window:"
    "           -HideConsole\n\n";

struct Outcome {
    int status = -1;
    std::string out;
};

class Program : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string why = gui_test::WhyNoDisplay("the bus master broadcasts", {"xdotool"});
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
        ASSERT_TRUE(gui_test::ProcessXServer().Running()) << gui_test::ProcessXServer().Problem();
        char pattern[] = "/tmp/qv2-program-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }

    void TearDown() override
    {
        if (!dir_.empty()) {
            std::system(("rm -rf " + dir_).c_str());
        }
    }

    /// Starts the program with `arguments`, its standard output into a file.
    pid_t Start(const std::vector<std::string>& arguments)
    {
        const std::string out = dir_ + "/out.txt";
        // The program's leak check reads the test's own suppressions (from
        // its environment, see window_leaks.supp); its race check, these.
        const std::string races = dir_ + "/races.supp";
        std::ofstream(races) << "race:libfontconfig.so\nrace:libpangoft2-1.0.so\n"
                                "race:libglib-2.0.so\nrace:libgobject-2.0.so\nrace:libgio-2.0.so\n";
        const pid_t pid = fork();
        if (pid == 0) {
            setenv("TSAN_OPTIONS", ("suppressions=" + races).c_str(), 1);
            const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 1);
            std::vector<std::string> texts = {QV2_UPDATER_PROGRAM};
            texts.insert(texts.end(), arguments.begin(), arguments.end());
            std::vector<char*> argv;
            for (std::string& text : texts) {
                argv.push_back(text.data());
            }
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        return pid;
    }

    /// Waits up to a minute for the program: its exit status and output.
    Outcome Finish(pid_t pid)
    {
        Outcome outcome;
        int status = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                ADD_FAILURE() << "the program did not end";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::ifstream in(dir_ + "/out.txt");
        std::stringstream text;
        text << in.rdbuf();
        outcome.out = text.str();
        return outcome;
    }

    std::string dir_;
};

TEST_F(Program, WithoutArgumentsItShowsTheWindowPrintingNothingAndEndsWithZeroWhenClosed)
{
    const pid_t pid = Start({});
    // Exit is E_xit: Alt+X presses it.
    const bool shown = gui_test::Run(
        std::string("timeout 60 xdotool search --sync --onlyvisible --name '") +
        Quilvex2::Firmware::window_test::kWindowTitle + "' windowfocus --sync sleep 1 key alt+x");
    const Outcome outcome = Finish(pid);
    EXPECT_TRUE(shown);
    EXPECT_EQ(outcome.status, 0);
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
        const Outcome outcome = Finish(Start(c.arguments));
        EXPECT_EQ(outcome.status, 255);
        // The hint, the firmware-update-mode message, then why.
        EXPECT_EQ(outcome.out.rfind(kHint, 0), 0u) << outcome.out;
        const std::string mode = outcome.out.substr(sizeof kHint - 1);
        EXPECT_TRUE(mode.rfind("Set firmware update mode successfully in QV2.\n", 0) == 0 ||
                    mode.rfind("Could not set firmware update mode in QV2.\n", 0) == 0)
            << outcome.out;
        ASSERT_GE(outcome.out.size(), c.tail.size());
        EXPECT_EQ(outcome.out.substr(outcome.out.size() - c.tail.size()), c.tail) << outcome.out;
    }
}

}  // namespace
