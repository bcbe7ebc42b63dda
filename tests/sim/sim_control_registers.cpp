#include "tests/sim/sim_control_registers.h"

#include "core/iidc/iidc_registers.h"

namespace Quilvex2::sim {

namespace {

// Bits a write never changes: presence and the fields the camera reports.
constexpr uint32_t kAllButPresence = 0x7FFFFFFF;
constexpr uint32_t kStrobeControlWritable = 0x03FFFFFF;

}  // namespace

uint64_t StrobeBlockAddress(const ControlRegisterOptions& options)
{
    return kRegisterSpace + 4 * uint64_t{options.strobeBlockQuadlets};
}

void DefineControlRegisters(SimCamera& camera, const ControlRegisterOptions& options)
{
    using namespace iidc;
    const auto readOnly = [&camera](uint64_t address, uint32_t value) {
        camera.DefineRegister(address, {value, 0, 0, 1});
    };

    // Trigger. The reported bits of TRIGGER_MODE stay writable so that a
    // writer that zeroes them is seen in the register, not only in the trace.
    readOnly(camera.Command(kTriggerInquiry), options.triggerInquiry);
    camera.DefineRegister(camera.Command(kTriggerMode),
                          {options.triggerMode, kAllButPresence, 0, 1});
    // The software trigger clears itself once the camera has taken it.
    camera.DefineRegister(camera.Command(kSoftwareTrigger), {0, 0x80000000, 0x80000000, 0});
    camera.DefineRegister(camera.Command(kPioDirection),
                          {options.pioDirection, ~options.fixedPins, 0, 1});

    // Strobe outputs.
    readOnly(camera.Command(kOptionalFunctionInquiry), options.optionalFunctionInquiry);
    readOnly(camera.Command(kStrobeOutputInquiry), options.strobeBlockQuadlets);
    const uint64_t block = StrobeBlockAddress(options);
    readOnly(block + kStrobeControlInquiry, options.strobeControlInquiry);
    for (uint32_t output = 0; output < kStrobeOutputCount; ++output) {
        readOnly(block + kStrobeInquiry0 + 4 * output, options.strobeInquiry[output]);
        camera.DefineRegister(block + kStrobeControl0 + 4 * output,
                              {options.strobeControl[output], kStrobeControlWritable, 0, 1});
    }

    // Memory channels: the count joins the camera's other basic functions.
    const uint64_t basic = camera.Command(kBasicFunctionInquiry);
    readOnly(basic, (camera.Peek(basic) & ~kMemoryChannelCountMask) |
                        (options.memoryChannels & kMemoryChannelCountMask));
    const uint64_t save = camera.Command(kMemorySave);
    camera.DefineRegister(save, {0, 0x80000000, 0x80000000, options.memorySaveReads});
    if (options.memorySaveStuckBits != 0) {
        camera.OnWrite(save, [&camera, save, stuck = options.memorySaveStuckBits](uint32_t) {
            camera.Poke(save, camera.Peek(save) | stuck);
        });
    }
}

}  // namespace Quilvex2::sim
