// A video-mode, Format 7 or look-up-table object connected to the simulated
// camera in process (SimInterface posing as IEEE 1394), with the camera's
// image-mode registers defined.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "core/features/tests/control_fixture.h"
#include "tests/sim/sim_video_mode_registers.h"

namespace Quilvex2::control_test {

template <typename Object> class VideoModeTest : public ::testing::Test {
protected:
    void Connect(sim::VideoModeRegisterOptions options = {})
    {
        options_ = options;
        sim::DefineVideoModeRegisters(camera, options);
        interface = std::make_shared<sim::SimInterface>(camera);
        object.SetIO(interface, kCommandBase, kRegisterSpaceBase);
        camera.ClearTrace();
    }

    void SetUp() override { Connect(); }

    uint64_t Command(uint32_t offset) const { return camera.Command(offset); }
    /// The 48-bit address of a register of a Format 7 mode's block.
    uint64_t Block(uint32_t mode, uint32_t offset) const
    {
        return sim::Format7BlockAddress(options_, mode) + offset;
    }
    /// The same as the trace shows it (its low address).
    uint32_t BlockLow(uint32_t mode, uint32_t offset) const
    {
        return static_cast<uint32_t>(Block(mode, offset) & 0xFFFFFFFF);
    }

    sim::SimCamera camera;
    std::shared_ptr<sim::SimInterface> interface;
    Object object;
    sim::VideoModeRegisterOptions options_;
};

}  // namespace Quilvex2::control_test
