/*
 * Routes a demosaic request to the kernel for its algorithm, sample depth and output layout; no
 * pixels are computed here. BayerToColor passes through BayerToColorWithFourthChannel, which picks
 * a kernel set by algorithm code, to RunAlgorithmEntry, which checks the arguments and picks one
 * kernel from that set. An entry tied to one algorithm, such as
 * BayerToColorDirectionalColorDifference, calls RunAlgorithmEntry directly. The kernel's result
 * code is returned unchanged.
 */
#include "core/image/bayer/bayer_to_color.h"

#include <cstdint>

#include "core/image/bayer/bayer_kernel_support.h"

namespace Quilvex2 {

int BayerToColor(int inputDepth, const void* source, int rows, int cols, int outputType,
                 void* destination, int algorithm, int tile)
{
    return bayer::BayerToColorWithFourthChannel(inputDepth, source, rows, cols, outputType,
                                                destination, algorithm, tile,
                                                bayer::FourthChannel::Kept);
}

void BayerToColorInit()
{}

void BayerToColorDeinit()
{}

int MirrorTileCode(int tile)
{
    // The unsigned cast turns a negative tile into a huge value, so one comparison rejects both
    // ends of the range.
    return static_cast<unsigned>(tile) < 4u ? 3 - tile : -1;
}

namespace bayer {

int BayerToColorWithFourthChannel(int inputDepth, const void* source, int rows, int cols,
                                  int outputType, void* destination, int algorithm, int tile,
                                  FourthChannel fourth)
{
    // In algorithm code order.
    static const KernelSet* const kKernels[] = {
        &kTileReplicationKernels,         &kEdgeDirectedReplicationKernels,
        &kGradientCorrectedLinearKernels, &kDirectionalColorDifferenceKernels,
        &kInverseGradientWeightedKernels, &kWeightedVariableGradientsKernels};
    // The table position is the algorithm code, so reordering it would run the wrong algorithm. A
    // code of -1 wraps to a huge unsigned value and is refused like 6.
    if (static_cast<unsigned>(algorithm) >= sizeof(kKernels) / sizeof(kKernels[0])) {
        return kBayerUnsupported;
    }
    return RunAlgorithmEntry(*kKernels[algorithm], inputDepth, source, rows, cols, outputType,
                             destination, tile, fourth);
}

namespace {

bool Misaligned16(const void* p)
{
    return (reinterpret_cast<uintptr_t>(p) & 1u) != 0;
}

}  // namespace

int RunAlgorithmEntry(const KernelSet& kernels, int inputDepth, const void* source, int rows,
                      int cols, int outputType, void* destination, int tile, FourthChannel fourth)
{
    // Sets without this flag let a null pointer through: address 0 is even, so the alignment tests
    // pass it on, and the kernel has to refuse it.
    if (kernels.nullBuffersFirst && (source == nullptr || destination == nullptr)) {
        return kBayerUnsupported;
    }
    const bool opaque = fourth == FourthChannel::Opaque;
    if (outputType >= kBayerOutputRGB8 && outputType <= kBayerOutputRGBU16) {
        // Exchanging the red and the blue site makes the blue-first kernels
        // write red first; every algorithm treats the two alike.
        tile = MirrorTileCode(tile);
        // For example, output 8 (RGB16) with tile 0 continues as output 4 (BGR16) with tile 3.
        outputType -= kBayerOutputRGB8 - kBayerOutputBGR8;
    }
    // 16-bit words are read and written as such: an odd address cannot hold them.
    if (inputDepth == kBayerInput16 && Misaligned16(source)) {
        return kBayerUnsupported;
    }
    // RGB codes are already folded into BGR codes here, so these two cover all four 16-bit
    // outputs.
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
            return kernels.in8Out8x3(s8, rows, cols, d8, tile, opaque);
        case kBayerOutputBGRU8:
            return kernels.in8Out8x4(s8, rows, cols, d8, tile, opaque);
        // Eight-bit input has no 16-bit output kernels, so codes 4 and 5 end here too.
        default:
            return kBayerUnsupported;
        }
    }
    if (inputDepth == kBayerInput16) {
        switch (outputType) {
        case kBayerOutputBGR8:
            return kernels.in16Out8x3(s16, rows, cols, d8, tile, opaque);
        case kBayerOutputBGRU8:
            return kernels.in16Out8x4(s16, rows, cols, d8, tile, opaque);
        case kBayerOutputBGR16:
            return kernels.in16Out16x3(s16, rows, cols, d16, tile, opaque);
        case kBayerOutputBGRU16:
            return kernels.in16Out16x4(s16, rows, cols, d16, tile, opaque);
        default:
            return kBayerUnsupported;
        }
    }
    // Reached only when the depth code is neither 0 nor 1.
    return kBayerUnsupported;
}

}  // namespace bayer
}  // namespace Quilvex2
