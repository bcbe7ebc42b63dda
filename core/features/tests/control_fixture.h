// A trigger, strobe or memory-channel object connected to the simulated
// camera in process, through SimInterface posing as a chosen bus, and the
// camera's access trace in register offsets.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "core/iidc/iidc_registers.h"
#include "tests/sim/sim_control_registers.h"
#include "tests/sim/sim_interface.h"

namespace Quilvex2::control_test {

constexpr uint32_t kCommandBase = 0xF0F00000;  // low half of the simulated camera's
constexpr uint32_t kRegisterSpaceBase = iidc::kRegisterSpaceBase;

enum class Op { Read, Write };

/// One access as the camera saw it: the address as a command-register
/// offset (or the low address for registers outside the command block).
struct Step {
    Op op;
    uint32_t offset;
    uint32_t value;  // written, or read when the read succeeded
    bool operator==(const Step& other) const
    {
        return op == other.op && offset == other.offset && value == other.value;
    }
};

inline std::ostream& operator<<(std::ostream& out, const Step& step)
{
    return out << (step.op == Op::Read ? "R 0x" : "W 0x") << std::hex << step.offset << " = 0x"
               << step.value << std::dec;
}

inline Step R(uint32_t offset, uint32_t value)
{
    return {Op::Read, offset, value};
}

inline Step W(uint32_t offset, uint32_t value)
{
    return {Op::Write, offset, value};
}

inline std::vector<Step> Steps(const sim::SimCamera& camera)
{
    std::vector<Step> steps;
    for (const sim::Access& access : camera.Trace()) {
        const uint64_t low = access.address & 0xFFFFFFFF;
        const bool command =
            low >= kCommandBase && low < kCommandBase + 0x10000 && low - kCommandBase < 0x1300;
        const uint32_t offset = static_cast<uint32_t>(command ? low - kCommandBase : low);
        const bool read = access.kind == sim::AccessKind::ReadQuadlet ||
                          access.kind == sim::AccessKind::ReadBlock;
        steps.push_back({read ? Op::Read : Op::Write, offset, access.firstValue});
    }
    return steps;
}

/// `Object` connected to a simulated camera with the control registers.
template <typename Object> class ControlTest : public ::testing::Test {
protected:
    void Connect(sim::ControlRegisterOptions options = {}, HALBusKind bus = kHalBus1394)
    {
        options_ = options;
        sim::DefineControlRegisters(camera, options);
        sim::SimInterfaceOptions interfaceOptions;
        interfaceOptions.bus = bus;
        interface = std::make_shared<sim::SimInterface>(camera, interfaceOptions);
        object.SetIO(interface, kCommandBase, kRegisterSpaceBase);
        camera.ClearTrace();
    }

    void SetUp() override { Connect(); }

    uint64_t Command(uint32_t offset) const { return camera.Command(offset); }
    /// The low address of a strobe-block register.
    uint32_t Strobe(uint32_t offset) const
    {
        return static_cast<uint32_t>(sim::StrobeBlockAddress(options_) + offset);
    }

    sim::SimCamera camera;
    std::shared_ptr<sim::SimInterface> interface;
    Object object;
    sim::ControlRegisterOptions options_;
};

}  // namespace Quilvex2::control_test
