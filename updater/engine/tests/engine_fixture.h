// A camera with a simulated boot monitor that the engine reaches straight
// through the direct channel (every bus camera is this one), on a fast
// engine clock, and the engine run as a front end calls it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/sim/monitor/sim_boot_monitor.h"
#include "tests/sim/monitor/sim_direct_channel.h"
#include "updater/engine/device.h"
#include "updater/engine/engine_clock.h"
#include "updater/engine/fw_main.h"
#include "updater/engine/image_header.h"
#include "updater/engine/progress.h"
#include "updater/engine/report.h"
#include "updater/engine/tests/firmware_files.h"

namespace Quilvex2::Firmware::test_support {

/// How a run ended and what it printed.
struct EngineOutcome {
    int code = 0;       // fw_main's result; -1 after a fatal report
    std::string fatal;  // the fatal report's text
    std::string out;    // standard output
    std::string err;    // standard error
};

/// fw_main with "refit" and `args` as its vector.
inline EngineOutcome RunEngine(const std::vector<std::string>& args,
                               RediscoveryRecord* rediscovery = nullptr,
                               InterfaceType kind = InterfaceType::Usb2)
{
    std::vector<std::string> texts = {"refit"};
    texts.insert(texts.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& text : texts) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    EngineOutcome outcome;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    try {
        outcome.code = fw_main(static_cast<int>(texts.size()), argv.data(), rediscovery, kind);
    } catch (const FatalError& error) {
        outcome.code = -1;
        outcome.fatal = error.what();
    }
    std::fflush(stdout);
    std::fflush(stderr);
    outcome.out = testing::internal::GetCapturedStdout();
    outcome.err = testing::internal::GetCapturedStderr();
    return outcome;
}

/// A monitor image: a block with an entry point, which the monitor starts.
inline std::vector<uint8_t> MonitorImage(uint32_t address, uint8_t seed = 7)
{
    BlockPlan plan;
    plan.address = address;
    plan.entryOffset = kHeaderBytes;
    plan.seed = seed;
    plan.dataLength = 512;
    return BuildBlock(plan);
}

/// Addresses of the model's two spaces, as its trace gives them.
constexpr uint64_t kMemory = uint64_t{kMemorySpaceHigh} << 32;
constexpr uint64_t kRegisters = uint64_t{kRegisterSpaceHigh} << 32;

/// The first values of the accesses in the camera's trace that wrote at `address`.
inline std::vector<uint32_t> WritesAt(const sim::SimCamera& camera, uint64_t address)
{
    std::vector<uint32_t> values;
    for (const sim::Access& access : camera.Trace()) {
        if ((access.kind == sim::AccessKind::WriteQuadlet ||
             access.kind == sim::AccessKind::WriteBlock) &&
            access.address == address) {
            values.push_back(access.firstValue);
        }
    }
    return values;
}

class DirectCamera : public ::testing::Test {
protected:
    static constexpr double kFastClock = 0.01;
    static constexpr uint32_t kTransferSize = 128;

    void SetUp() override
    {
        set_engine_time_scale(kFastClock);
        set_max_transfer_size(kTransferSize);
        set_big_endian(false);
        char pattern[] = "/tmp/qv2-engine-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }

    void TearDown() override
    {
        pup_close();
        set_bus_channel_opener({});
        monitor_.reset();
        camera_.reset();
        set_engine_time_scale(1);
        set_max_transfer_size(kTransferSize);
        set_big_endian(false);
        fw_progress_callback = nullptr;
        std::system(("rm -rf " + dir_).c_str());
    }

    /// The usual monitor: chip 0x001F00C0 at 0 (banks 0..0x80000 and
    /// 0x80000..0x200000), running at 0x4000, short restarts.
    static sim::SimBootMonitorOptions Usual()
    {
        sim::SimBootMonitorOptions options;
        options.restartMs = 5;
        options.erasePolls = 1;
        return options;
    }

    /// The usual monitor with its chip at 16 MiB (memory address 0 is none
    /// the device layer reaches): the boot block is the chip's first sector.
    static constexpr uint32_t kHighChip = 0x01000000;
    static sim::SimBootMonitorOptions HighChip()
    {
        sim::SimBootMonitorOptions options = Usual();
        options.chips = {{kHighChip, 0x001F00C0}};
        options.execAddress = kHighChip + 0x4000;
        options.hardwareInfo[6] = kHighChip + 0x4000;
        options.hardwareInfo[7] = kHighChip + 0xF0000;
        return options;
    }

    /// Serves the camera; with `bootImages` valid monitor images lie at the
    /// two boot addresses.
    void Serve(sim::SimBootMonitorOptions options = Usual(), bool bootImages = true)
    {
        pup_close();
        monitor_.reset();
        camera_ = std::make_unique<sim::SimCamera>();
        monitor_ = std::make_unique<sim::SimBootMonitor>(*camera_, std::move(options));
        // A camera on a bus acknowledges the jump-word write before it leaves.
        monitor_->AnswerJump(true);
        set_bus_channel_opener(sim::DirectChannelOpener(*camera_));
        if (bootImages) {
            const auto& hw = monitor_->Options().hardwareInfo;
            for (uint32_t address : {hw[6], hw[7]}) {
                monitor_->PokeMemory(address, MonitorImage(address));
            }
        }
    }

    std::string File(const std::string& name, const std::vector<uint8_t>& bytes)
    {
        const std::string path = dir_ + "/" + name;
        FILE* file = std::fopen(path.c_str(), "wb");
        EXPECT_NE(file, nullptr);
        if (file != nullptr) {
            std::fwrite(bytes.data(), 1, bytes.size(), file);
            std::fclose(file);
        }
        return path;
    }
    std::string File(const std::string& name, const std::string& text)
    {
        return File(name, std::vector<uint8_t>(text.begin(), text.end()));
    }

    /// A package "name" with `manifest` and `images`.
    std::string Package(const std::string& name, const std::string& manifest,
                        const std::map<std::string, std::vector<uint8_t>>& images)
    {
        std::map<std::string, std::string> entries = {{"file-list", manifest}};
        for (const auto& [image, bytes] : images) {
            entries[image] = Text(bytes);
        }
        const std::string path = dir_ + "/" + name;
        WriteZip(path, entries);
        return path;
    }

    std::vector<uint8_t> Flash(uint32_t address, uint32_t bytes) const
    {
        return monitor_->PeekMemory(address, bytes);
    }

    std::string dir_;
    std::unique_ptr<sim::SimCamera> camera_;
    std::unique_ptr<sim::SimBootMonitor> monitor_;
};

}  // namespace Quilvex2::Firmware::test_support
