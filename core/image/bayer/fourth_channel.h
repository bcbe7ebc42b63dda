// The demosaic library's inner entry, for the image converter's worker pool:
// BayerToColor with a choice of what the four-channel 8-bit outputs get in
// their fourth byte. The library's own entries keep the fourth channel; the
// pool's BGRU and RGBU images leave with alpha 255, and writing it in the
// same stores as the colour bytes spares a second pass over the frame.
#pragma once

#include "core/common/private.h"

namespace Quilvex2::bayer {

/// What the four-channel 8-bit outputs (types 3 and 7) leave in the fourth byte.
enum class FourthChannel {
    Kept,    // never read or written, as the library's entries do
    Opaque,  // 255
};

/// BayerToColor (same arguments, codes and results) with the fourth byte's
/// treatment chosen; the 16-bit four-channel outputs keep theirs either way.
int BayerToColorWithFourthChannel(int inputDepth, const void* source, int rows, int cols,
                                  int outputType, void* destination, int algorithm, int tile,
                                  FourthChannel fourth);

}  // namespace Quilvex2::bayer
