/*
 * Defines diagnostic registers on a SimCamera from one options struct. Each measurement array gets
 * an inquiry pair, and its readings are stored as raw float bits at the offset the pair reports,
 * so a reader must go through the pair to find them.
 */
#include "tests/sim/sim_diagnostic_registers.h"

#include "core/iidc/iidc_registers.h"

namespace Quilvex2::sim {

namespace {

constexpr uint32_t kPresent = 0x80000000;
constexpr uint32_t kCountShift = 12;

void DefineArray(SimCamera& camera, uint32_t loInquiry, uint32_t hiInquiry,
                 const std::vector<float>& values, uint32_t offset)
{
    const auto count = static_cast<uint32_t>(values.size());
    // Three voltages give 0x80000000 | (3 << 12) = 0x80003000. An empty array gives 0, with the
    // presence bit clear as well.
    camera.DefineRegister(camera.Command(loInquiry),
                          {count == 0 ? 0 : kPresent | (count << kCountShift), 0, 0, 1});
    // The offset is stored in quadlets, so 0x1B00 becomes 0x6C0. An offset that is not a multiple
    // of 4 would be rounded down and no longer match the addresses used below.
    camera.DefineRegister(camera.Command(hiInquiry), {offset / 4, 0, 0, 1});
    for (uint32_t i = 0; i < count; ++i) {
        camera.DefineRegister(camera.Command(offset + 4 * i),
                              {iidc::FloatBits(values[i]), 0, 0, 1});
    }
}

}  // namespace

void DefineDiagnosticRegisters(SimCamera& camera, const DiagnosticRegisterOptions& options)
{
    // Bit 31 reads set (the camera has the register); a write changes only
    // the switches of the items the camera can embed.
    const uint32_t switches = options.embeddable & 0x3FF;
    // The starting value is masked too: with embeddable 0x0FF, a frameInfo of 0x3FF starts as
    // 0x800000FF.
    camera.DefineRegister(camera.Command(kFrameInfoRegister),
                          {kPresent | (options.frameInfo & switches), switches, 0, 1});
    camera.DefineRegister(camera.Command(kXmitFailureRegister),
                          {options.transmitFailures, 0xFFFFFFFF, 0, 1});
    camera.DefineRegister(camera.Command(kRaw12E0Register), {options.raw12E0, 0, 0, 1});
    camera.DefineRegister(camera.Command(kRaw12E4Register), {options.raw12E4, 0, 0, 1});
    DefineArray(camera, kVoltageLoInquiry, kVoltageHiInquiry, options.voltages,
                options.voltageOffset);
    DefineArray(camera, kCurrentLoInquiry, kCurrentHiInquiry, options.currents,
                options.currentOffset);
}

}  // namespace Quilvex2::sim
