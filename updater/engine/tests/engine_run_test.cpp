// The engine's run against the simulated boot monitor over the direct
// channel: the check pass's decisions and the order pass, the options that
// write, the progress stages, the restart and reset at the end, and whole
// updates from packages.
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "updater/engine/tests/engine_fixture.h"

namespace Quilvex2::Firmware {
namespace {

using test_support::BlockSpec;
using test_support::BuildBlock;
using test_support::EngineOutcome;
using test_support::RunEngine;

constexpr uint32_t kBank1 = 0x100000;  // in the bank the usual monitor does not run from
constexpr uint32_t kBank0 = 0x20000;

class EngineRun_ : public test_support::DirectCamera {};

TEST_F(EngineRun_, UpdatesTheCameraFromAPackage)
{
    sim::SimBootMonitorOptions options = Usual();
    options.firmwareAddress = kBank1;
    Serve(options);
    BlockSpec old;
    old.version = 0x01020003;
    old.address = kBank1;
    monitor_->PokeMemory(kBank1, BuildBlock(old));
    ASSERT_EQ(monitor_->FirmwareVersion(), 0x01020003u);

    BlockSpec firmware;
    firmware.version = 0x01030000;
    firmware.dataLength = 70000;  // several 64 KiB sectors
    firmware.seed = 3;
    BlockSpec fpga;
    fpga.version = 7;
    fpga.dataLength = 5000;
    fpga.seed = 9;
    const std::vector<uint8_t> firmwareImage = BuildBlock(firmware);
    const std::vector<uint8_t> fpgaImage = BuildBlock(fpga);
    const std::string package =
        Package("update.zim",
                "[Setup]\nSyntaxVersion=100\nUpdateVersion=101\n[DeviceList]\n10203:ffffffff\n"
                "[DeviceArch]\n10203:ffffffff arm\n[FileList]\n"
                "30000 10203:ffffffff fpga.bin\n100000 10203:ffffffff firmware.bin\n"
                "140000 99:ff other.bin\n",
                {{"firmware.bin", firmwareImage}, {"fpga.bin", fpgaImage}});

    const EngineOutcome outcome = RunEngine({"-B", package});
    ASSERT_EQ(outcome.code, 0) << outcome.fatal << outcome.err;
    EXPECT_EQ(Flash(kBank1, static_cast<uint32_t>(firmwareImage.size())), firmwareImage);
    EXPECT_EQ(Flash(0x30000, static_cast<uint32_t>(fpgaImage.size())), fpgaImage);
    EXPECT_EQ(monitor_->FirmwareVersion(), 0x01030000u);
    // Once back from the reset, the camera reports it through its
    // firmware-version register.
    while (monitor_->Restarting()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    uint32_t reported = 0;
    ASSERT_EQ(camera_->ReadQuadlet(camera_->Command(0x1F60), &reported), sim::Answer::Ok);
    EXPECT_EQ(reported, 0x01030000u);
    EXPECT_NE(outcome.out.find("00100000: old version\n"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("00030000: missing block\n"), std::string::npos) << outcome.out;
    // The reset at the end runs the new firmware.
    ASSERT_FALSE(monitor_->Jumps().empty());
    EXPECT_EQ(monitor_->Jumps().back(), 0u);
    EXPECT_FALSE(pup_current()->connected);
}

}  // namespace
}  // namespace Quilvex2::Firmware
