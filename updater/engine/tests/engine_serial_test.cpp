// A whole update of a serial-link camera: the engine reaches its boot
// monitor over the serial line (a pseudo-terminal; the serial-port path
// setting points at a link named like the port in a directory of this test),
// programs it from a package, restarts it into the monitor images it needs
// on the way and into its new firmware at the end, where the camera reports
// the new version in its own command mode.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/sim/monitor/sim_serial_camera.h"
#include "updater/engine/tests/engine_fixture.h"
#include "updater/engine/tests/serial_link.h"

namespace Quilvex2::Firmware {
namespace {

using test_support::BlockPlan;
using test_support::BuildBlock;
using test_support::EngineOutcome;
using test_support::RunEngine;

constexpr double kSerialClock = 0.05;
constexpr uint32_t kFirmware = 0x100000;

class SerialUpdate : public test_support::DirectCamera {
protected:
    void SetUp() override
    {
        DirectCamera::SetUp();
        set_engine_time_scale(kSerialClock);
        set_serial_port_pattern(dir_ + "/ttyUSB%u");
    }
    void TearDown() override
    {
        pup_close();
        serial_.reset();
        set_serial_port_pattern("/dev/ttyUSB%u");
        DirectCamera::TearDown();
    }

    /// The camera's answer to one command-mode line, read from its line.
    std::string Ask(const std::string& command)
    {
        return test_support::AskCommandMode(serial_->Path(), command);
    }

    std::unique_ptr<sim::SimSerialCamera> serial_;
};

TEST_F(SerialUpdate, UpdatesASerialLinkCameraFromAPackage)
{
    sim::SimBootMonitorOptions options = Usual();
    options.firmwareAddress = kFirmware;
    options.restartMs = 30;
    Serve(options);
    // Over the serial line the monitor leaves without answering the jump word.
    monitor_->AnswerJump(false);
    sim::SimSerialOptions serialOptions;
    serialOptions.recordLines = false;
    serial_ = std::make_unique<sim::SimSerialCamera>(*camera_, *monitor_, serialOptions);
    ASSERT_EQ(symlink(serial_->Path().c_str(), serial_port_path(3).c_str()), 0);
    BlockPlan old;
    old.version = 0x0100;
    monitor_->PokeMemory(kFirmware, BuildBlock(old));

    BlockPlan firmware;
    firmware.version = 0x0201;
    firmware.dataLength = 20000;
    firmware.seed = 11;
    BlockPlan settings;
    settings.version = 3;
    settings.seed = 12;
    const std::vector<uint8_t> firmwareImage = BuildBlock(firmware);
    const std::vector<uint8_t> settingsImage = BuildBlock(settings);
    const std::string package =
        Package("serial.zim",
                "[Setup]\nSyntaxVersion=100\nUpdateVersion=100\n[DeviceList]\n10203:ffffffff\n"
                "[DeviceArch]\n10203:ffffffff arm\n[FileList]\n"
                "40000 10203:ffffffff settings.bin\n100000 10203:ffffffff firmware.bin\n",
                {{"firmware.bin", firmwareImage}, {"settings.bin", settingsImage}});

    const EngineOutcome outcome = RunEngine({"-R", "COM", "-N", "3", "-B", package});
    ASSERT_EQ(outcome.code, 0) << outcome.fatal << outcome.err;
    EXPECT_NE(outcome.out.find("00040000: missing block\n"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("00100000: old version\n"), std::string::npos) << outcome.out;
    EXPECT_EQ(Flash(kFirmware, static_cast<uint32_t>(firmwareImage.size())), firmwareImage);
    EXPECT_EQ(Flash(0x40000, static_cast<uint32_t>(settingsImage.size())), settingsImage);
    // Restarts: into the image in the other bank for each block, then the firmware.
    EXPECT_EQ(monitor_->Jumps(), (std::vector<uint32_t>{0xF0040, 0x4040, 0}));

    // Back from the reset, the camera runs its firmware and tells its version.
    while (monitor_->Restarting()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(Ask("dfv"), sim::FirmwareVersionText(0x0201));
    EXPECT_TRUE(serial_->InCommandMode());
    unlink(serial_port_path(3).c_str());
}

}  // namespace
}  // namespace Quilvex2::Firmware
