// The Bayer demosaic library: plain functions that turn a Bayer mosaic (one
// 8- or 16-bit sample per pixel) into a three- or four-channel colour image
// with one of six algorithms. No state, no threads, no error texts: every
// function returns an integer result code (0 success) that the caller turns
// into an error of its own.
//
// Buffers are tightly packed (a row is exactly cols samples or pixels) and
// owned by the caller, who sizes them: source rows x cols x (1 or 2) bytes,
// destination rows x cols x (bytes per pixel of the output type). 16-bit
// samples and channels are in host byte order and 2-byte aligned. The fourth
// channel of the four-channel outputs 3, 5, 7 and 9 is never read or written,
// so another thread may fill it while a call runs. The destination must not
// overlap the source.
#pragma once

#include <cstdint>

#include "core/common/private.h"

namespace Quilvex2 {

// Input depth codes.
constexpr int kBayerInput8 = 0;   // one unsigned byte per sample
constexpr int kBayerInput16 = 1;  // one unsigned 16-bit word per sample

// Output type codes (channels in memory order).
constexpr int kBayerOutputBGR8 = 2;    // blue, green, red; 8 bits each
constexpr int kBayerOutputBGRU8 = 3;   // blue, green, red, fourth (kept); 8 bits each
constexpr int kBayerOutputBGR16 = 4;   // blue, green, red; 16 bits each
constexpr int kBayerOutputBGRU16 = 5;  // blue, green, red, fourth (kept); 16 bits each
constexpr int kBayerOutputRGB8 = 6;
constexpr int kBayerOutputRGBU8 = 7;
constexpr int kBayerOutputRGB16 = 8;
constexpr int kBayerOutputRGBU16 = 9;
// Every other output type code is refused with kBayerUnsupported.

// Tile codes: the colours of the top-left 2 x 2 tile, row 0 / row 1.
constexpr int kBayerTileRGGB = 0;
constexpr int kBayerTileGRBG = 1;
constexpr int kBayerTileGBRG = 2;
constexpr int kBayerTileBGGR = 3;

// Algorithm codes.
constexpr int kBayerTileReplication = 0;
constexpr int kBayerEdgeDirectedReplication = 1;
constexpr int kBayerGradientCorrectedLinear = 2;
constexpr int kBayerDirectionalColorDifference = 3;
constexpr int kBayerInverseGradientWeighted = 4;
constexpr int kBayerWeightedVariableGradients = 5;

// Result codes.
constexpr int kBayerSuccess = 0;  // the whole destination written (the kept fourth channel aside)
constexpr int kBayerBadTile = 1;  // tile code outside 0..3 (after mirroring)
constexpr int kBayerOddRows = 2;  // odd number of rows
constexpr int kBayerOddColumns = 3;       // odd number of columns (tested before the rows)
constexpr int kBayerBadTileWeighted = 4;  // tile code outside 0..3, inverse-gradient weighted
constexpr int kBayerUnsupported = 5;      // unsupported combination, null buffer or size

/// Demosaics `source` into `destination` with the algorithm `algorithm`;
/// returns a result code. A refused call writes nothing.
int BayerToColor(int inputDepth, const void* source, int rows, int cols, int outputType,
                 void* destination, int algorithm, int tile);

/// Bracket the library's use; both do nothing.
void BayerToColorInit();
void BayerToColorDeinit();

/// 3 - tile for tiles 0..3 (exchanges the red and the blue site); -1 otherwise.
int MirrorTileCode(int tile);

// The algorithm entries: BayerToColor's arguments without the algorithm code.
int BayerToColorTileReplication(int inputDepth, const void* source, int rows, int cols,
                                int outputType, void* destination, int tile);
int BayerToColorEdgeDirectedReplication(int inputDepth, const void* source, int rows, int cols,
                                        int outputType, void* destination, int tile);
int BayerToColorGradientCorrectedLinear(int inputDepth, const void* source, int rows, int cols,
                                        int outputType, void* destination, int tile);
int BayerToColorDirectionalColorDifference(int inputDepth, const void* source, int rows, int cols,
                                           int outputType, void* destination, int tile);
int BayerToColorInverseGradientWeighted(int inputDepth, const void* source, int rows, int cols,
                                        int outputType, void* destination, int tile);
int BayerToColorWeightedVariableGradients(int inputDepth, const void* source, int rows, int cols,
                                          int outputType, void* destination, int tile);

}  // namespace Quilvex2
