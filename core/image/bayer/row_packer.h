// Interleaves three channel rows into the library's pixel layouts: three
// channels per pixel, or four with the fourth left exactly as it was (never
// read, never written, so another thread may fill it meanwhile) or, for the
// opaque 8-bit layouts, set to 255. The kernels
// compute their rows as planes, where the compiler vectorises the
// arithmetic, and leave the interleaving to these routines, which use the
// widest instructions the processor has.
#pragma once

#include <cstdint>

#include "core/common/private.h"

namespace Quilvex2::bayer {

/// Writes n pixels of `step` bytes (3 or 4): c0[i], c1[i], c2[i] into bytes
/// 0, 1, 2 of pixel i, and 255 into byte 3 when `opaque`.
void PackRow(const uint8_t* c0, const uint8_t* c1, const uint8_t* c2, uint8_t* destination, int n,
             int step, bool opaque);

/// Writes n pixels of `step` words (3 or 4): c0[i], c1[i], c2[i] into words
/// 0, 1, 2 of pixel i. The fourth word is always kept: `opaque` is taken only
/// so that the kernels call both depths alike.
void PackRow(const uint16_t* c0, const uint16_t* c1, const uint16_t* c2, uint16_t* destination,
             int n, int step, bool opaque);

}  // namespace Quilvex2::bayer
