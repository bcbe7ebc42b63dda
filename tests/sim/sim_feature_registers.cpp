/*
 * Fills a SimCamera with the inquiry, control and absolute-value registers of a fixed set of
 * features. One loop derives three flags from the feature's index, and these decide which support
 * bits, writable bits and block registers it gets. Most features come out alike; the few
 * exceptions let tests reach the paths for missing support.
 */
#include "tests/sim/sim_feature_registers.h"

namespace Quilvex2::sim {

namespace {

/// Register indices of the features of the property table (0x500 + 4n).
constexpr uint32_t kFeatureIndices[] = {0, 1,  2,  3,  4,  5,  6,  7,  8,
                                        9, 10, 11, 12, 13, 15, 32, 33, 34};
constexpr uint32_t kTriggerIndex = 12;
constexpr uint64_t kAbsoluteBlocks = 0xFFFFF0E00000;

// Control bits a write can change: absolute control, one push, on/off,
// automatic and both values; presence and bits 29-27 are the camera's.
constexpr uint32_t kControlWritable = 0x47FFFFFF;

}  // namespace

uint64_t AbsoluteBlockAddress(uint32_t featureIndex)
{
    // Blocks lie 0x10 bytes apart, so index 32 starts at 0xFFFFF0E00200. The three registers of a
    // block must fit in that spacing.
    return kAbsoluteBlocks + 0x10ull * featureIndex;
}

void DefineFeatureRegisters(SimCamera& camera)
{
    for (uint32_t index : kFeatureIndices) {
        const bool present = index != kFeatureNotPresent;
        const bool absolute = index != kFeatureWithoutAbsolute;
        // Kept apart from the absolute flag so that index 4 still claims absolute support in its
        // inquiry while its offset register reads 0.
        const bool block = absolute && index != kFeatureWithoutAbsoluteBlock;
        uint32_t inquiry = 0;
        if (present) {
            inquiry = iidc::kPresence | iidc::kOnePushSupported | iidc::kReadOutSupported |
                      iidc::kOnOffSupported | iidc::kAutoSupported | iidc::kManualSupported |
                      (kFeatureMinimum << 12) | kFeatureMaximum;
            inquiry |= absolute ? iidc::kAbsoluteSupported : 0;
        }
        camera.DefineRegister(camera.Command(iidc::kFeatureInquiry + 4 * index),
                              {inquiry, 0, 0, 1});

        uint32_t control = 0;
        if (present) {
            // Bit 28 is reserved and set: a writer must carry it over.
            control = iidc::kPresence | (1u << 28) | iidc::kFeatureOn | kFeatureValue;
            // The mode and source bits, 0x00430000, lie above the 12-bit value 0x123, so the OR
            // disturbs neither.
            if (index == kTriggerIndex) {
                control |= kTriggerModeSourceAndMode;
            }
        }
        // An absent feature gets a zero write mask, so its control register exists but keeps
        // reading 0 after a write.
        camera.DefineRegister(camera.Command(iidc::kFeatureControl + 4 * index),
                              {control, present ? kControlWritable : 0, iidc::kOnePush, 2});

        const uint64_t blockAddress = AbsoluteBlockAddress(index);
        // The low 32 address bits, less the register space base, are divided by 4 to give
        // quadlets. Neighbouring indices therefore differ by 4 in this register.
        const uint32_t quadletOffset =
            block
                ? static_cast<uint32_t>((blockAddress & 0xFFFFFFFF) - iidc::kRegisterSpaceBase) / 4
                : 0;
        camera.DefineRegister(camera.Command(iidc::kAbsoluteValueInquiry + 4 * index),
                              {quadletOffset, 0, 0, 1});
        if (block) {
            camera.DefineRegister(blockAddress + iidc::kAbsoluteMinimum,
                                  {iidc::FloatBits(kAbsoluteMinimum), 0, 0, 1});
            camera.DefineRegister(blockAddress + iidc::kAbsoluteMaximum,
                                  {iidc::FloatBits(kAbsoluteMaximum), 0, 0, 1});
            // Only the value accepts writes; the limits are not enforced here, so a write beyond
            // them is stored by this mask as it is.
            camera.DefineRegister(blockAddress + iidc::kAbsoluteValue,
                                  {iidc::FloatBits(kAbsoluteValue), 0xFFFFFFFF, 0, 1});
        }
    }
}

}  // namespace Quilvex2::sim
