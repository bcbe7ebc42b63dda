// A scratch directory per test, and the layer settings restored afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/hal/platform/platform.h"

namespace Quilvex2 {

class PlatformTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = ::testing::TempDir() + "qv2_platform_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }

    void TearDown() override
    {
        HAL_SetBusSwitchDirectory(nullptr);
        HAL_SetCpuInfoPath(nullptr);
        HAL_SetOpenerProgram(nullptr);
        HAL_SetUsbLibraryReady(true);
        std::filesystem::remove_all(dir_);
    }

    std::string Path(const std::string& name) const { return (dir_ / name).string(); }

    void WriteFile(const std::string& name, const std::string& content) const
    {
        std::ofstream(Path(name), std::ios::binary) << content;
    }

    std::string ReadFile(const std::string& name) const
    {
        std::ifstream file(Path(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), {});
    }

    /// An opener that waits a moment, then writes its argument count and each
    /// argument on a line of "opened" in the scratch directory.
    void InstallRecordingOpener()
    {
        const std::string script = "#!/bin/sh\nsleep 0.2\n{ echo \"$#\"; for a in \"$@\"; do "
                                   "printf '%s\\n' \"$a\"; done; } > '" +
                                   Path("opened") + "'\n";
        WriteFile("opener", script);
        ::chmod(Path("opener").c_str(), 0755);
        HAL_SetOpenerProgram(Path("opener").c_str());
    }

    std::filesystem::path dir_;
};

}  // namespace Quilvex2
