#include "core/image/bayer/bayer_to_color.h"

#include <cstdint>

#include "core/image/bayer/bayer_kernel_support.h"

namespace Quilvex2 {

int BayerToColor(int inputDepth, const void* source, int rows, int cols, int outputType,
                 void* destination, int algorithm, int tile)
{
    using Entry = int (*)(int, const void*, int, int, int, void*, int);
    static constexpr Entry kEntries[] = {
        BayerToColorTileReplication,         BayerToColorEdgeDirectedReplication,
        BayerToColorGradientCorrectedLinear, BayerToColorDirectionalColorDifference,
        BayerToColorInverseGradientWeighted, BayerToColorWeightedVariableGradients};
    if (static_cast<unsigned>(algorithm) >= sizeof(kEntries) / sizeof(kEntries[0])) {
        return kBayerUnsupported;
    }
    return kEntries[algorithm](inputDepth, source, rows, cols, outputType, destination, tile);
}

void BayerToColorInit()
{}

void BayerToColorDeinit()
{}

int MirrorTileCode(int tile)
{
    return static_cast<unsigned>(tile) < 4u ? 3 - tile : -1;
}

namespace bayer {

namespace {

bool Misaligned16(const void* p)
{
    return (reinterpret_cast<uintptr_t>(p) & 1u) != 0;
}

}  // namespace

int RunAlgorithmEntry(const KernelSet& kernels, int inputDepth, const void* source, int rows,
                      int cols, int outputType, void* destination, int tile)
{
    // The opaque outputs are the four-channel 8-bit layouts with the fourth
    // byte written.
    const bool opaque = outputType == kBayerOutputBGRA8 || outputType == kBayerOutputRGBA8;
    if (opaque) {
        outputType = outputType == kBayerOutputBGRA8 ? kBayerOutputBGRU8 : kBayerOutputRGBU8;
    }
    const OpaqueFourthChannelScope fourth(opaque);
    if (outputType >= kBayerOutputRGB8 && outputType <= kBayerOutputRGBU16) {
        // Exchanging the red and the blue site makes the blue-first kernels
        // write red first; every algorithm treats the two alike.
        tile = MirrorTileCode(tile);
        outputType -= kBayerOutputRGB8 - kBayerOutputBGR8;
    }
    // 16-bit words are read and written as such: an odd address cannot hold them.
    if (inputDepth == kBayerInput16 && Misaligned16(source)) {
        return kBayerUnsupported;
    }
    if ((outputType == kBayerOutputBGR16 || outputType == kBayerOutputBGRU16) &&
        Misaligned16(destination)) {
        return kBayerUnsupported;
    }
    const auto* s8 = static_cast<const uint8_t*>(source);
    const auto* s16 = static_cast<const uint16_t*>(source);
    auto* d8 = static_cast<uint8_t*>(destination);
    auto* d16 = static_cast<uint16_t*>(destination);
    if (inputDepth == kBayerInput8) {
        switch (outputType) {
        case kBayerOutputBGR8:
            return kernels.in8Out8x3(s8, rows, cols, d8, tile);
        case kBayerOutputBGRU8:
            return kernels.in8Out8x4(s8, rows, cols, d8, tile);
        default:
            return kBayerUnsupported;
        }
    }
    if (inputDepth == kBayerInput16) {
        switch (outputType) {
        case kBayerOutputBGR8:
            return kernels.in16Out8x3(s16, rows, cols, d8, tile);
        case kBayerOutputBGRU8:
            return kernels.in16Out8x4(s16, rows, cols, d8, tile);
        case kBayerOutputBGR16:
            return kernels.in16Out16x3(s16, rows, cols, d16, tile);
        case kBayerOutputBGRU16:
            return kernels.in16Out16x4(s16, rows, cols, d16, tile);
        default:
            return kBayerUnsupported;
        }
    }
    return kBayerUnsupported;
}

}  // namespace bayer
}  // namespace Quilvex2
