// The program refitGuiLinux run as a user runs it, a child process of the
// test on the test's virtual X server: started with arguments in a working
// directory, waited for, its output read back.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "updater/console/tests/child_process.h"

namespace Quilvex2::Firmware::window_test {

class ProgramFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    /// Starts `program` with `arguments` in `workingDirectory` (this
    /// process's own when empty), with no library path from the environment.
    std::unique_ptr<test_support::ChildProcess> Start(const std::string& program,
                                                      const std::vector<std::string>& arguments,
                                                      const std::string& workingDirectory = {});
    /// Waits up to a minute for the program to end (then kills it, failing
    /// the test): its exit status and what it printed.
    test_support::ChildOutcome Finish(test_support::ChildProcess& program);
    /// Waits up to a minute for the updater's window, saves a picture of it
    /// to `screenshot` (unless empty), then presses Exit; true when the
    /// window was shown.
    bool SeeWindowAndExit(const std::string& screenshot = {});

    /// A directory of the test's own, removed after it.
    std::string dir_;
};

}  // namespace Quilvex2::Firmware::window_test
