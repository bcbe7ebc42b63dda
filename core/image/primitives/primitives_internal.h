// Shared between the primitive units; not for use outside this layer.
#pragma once

#include <cstdint>

#include "core/common/private.h"
#include "core/image/primitives/image_primitives.h"

namespace Quilvex2::Primitives::Internal {

/// True when this processor runs the SSSE3 kernels (decided once).
bool UseSsse3();
/// True when this processor also runs the AVX2 kernels (decided once).
bool UseAvx2();

/// The common argument check: null pointers, then the region, then steps
/// shorter than the row they must hold.
int32_t CheckImages(const void* src, int32_t srcStep, int64_t srcRowBytes, const void* dst,
                    int32_t dstStep, int64_t dstRowBytes, Size roi);

}  // namespace Quilvex2::Primitives::Internal
