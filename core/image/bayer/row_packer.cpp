#include "core/image/bayer/row_packer.h"

#include <atomic>

#include <immintrin.h>

#include "core/image/bayer/bayer_kernel_support.h"

namespace Quilvex2::bayer {
namespace {

template <typename T>
void PackPortable(const T* c0, const T* c1, const T* c2, T* destination, int n, int step)
{
    for (int i = 0; i < n; ++i, destination += step) {
        destination[0] = c0[i];
        destination[1] = c1[i];
        destination[2] = c2[i];
    }
}

// The index vectors of the permutes: for output element k of a pixel layout
// with `step` channels, element `from` of the two-table permute of c0 and c1
// (c1 at offset `lanes`), or of c2 alone.
struct PermuteIndex {
    alignas(64) uint16_t pair[4][64];   // for each output vector: c0/c1 source
    alignas(64) uint16_t third[4][64];  // for each output vector: c2 source
    uint64_t thirdMask[4];              // elements taken from c2
    uint64_t loadMask[4];               // the pixels an output vector reads, from its first
    uint64_t storeMask;                 // elements written (not the fourth channel)
};

// For `lanes` elements per vector and `step` channels per pixel, one block of
// `lanes` pixels fills `step` output vectors.
PermuteIndex MakeIndex(int lanes, int step)
{
    PermuteIndex index{};
    for (int v = 0; v < step; ++v) {
        for (int k = 0; k < lanes; ++k) {
            const int element = v * lanes + k;
            const int pixel = element / step;
            const int channel = element % step;
            // Pixel p of this vector lies within the block; its offset
            // relative to the vector's first pixel keeps the index in range.
            const int first = (v * lanes) / step;
            const int local = pixel - first;
            index.pair[v][k] = static_cast<uint16_t>(channel == 1 ? lanes + local : local);
            index.third[v][k] = static_cast<uint16_t>(local);
            if (channel == 2) {
                index.thirdMask[v] |= uint64_t{1} << k;
            }
            index.loadMask[v] |= uint64_t{1} << local;
        }
    }
    for (int k = 0; k < lanes; ++k) {
        if (k % step != 3) {
            index.storeMask |= uint64_t{1} << k;
        }
    }
    return index;
}

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void
Pack8Avx512(const uint8_t* c0, const uint8_t* c1, const uint8_t* c2, uint8_t* destination, int n,
            int step)
{
    static const PermuteIndex k3 = MakeIndex(64, 3);
    static const PermuteIndex k4 = MakeIndex(64, 4);
    const PermuteIndex& index = step == 3 ? k3 : k4;
    __m512i pair[4], third[4];
    for (int v = 0; v < step; ++v) {
        alignas(64) uint8_t p[64], t[64];
        for (int k = 0; k < 64; ++k) {
            p[k] = static_cast<uint8_t>(index.pair[v][k]);
            t[k] = static_cast<uint8_t>(index.third[v][k]);
        }
        pair[v] = _mm512_load_si512(p);
        third[v] = _mm512_load_si512(t);
    }
    const __mmask64 store = step == 4 ? index.storeMask : ~__mmask64{0};
    int i = 0;
    for (; i + 64 <= n; i += 64, destination += 64 * step) {
        for (int v = 0; v < step; ++v) {
            // The pixels of output vector v start at pixel (64 v) / step.
            const int first = (64 * v) / step;
            const __mmask64 load = index.loadMask[v];
            const __m512i a = _mm512_maskz_loadu_epi8(load, c0 + i + first);
            const __m512i b = _mm512_maskz_loadu_epi8(load, c1 + i + first);
            const __m512i c = _mm512_maskz_loadu_epi8(load, c2 + i + first);
            __m512i out = _mm512_permutex2var_epi8(a, pair[v], b);
            out = _mm512_mask_permutexvar_epi8(out, index.thirdMask[v], third[v], c);
            _mm512_mask_storeu_epi8(destination + 64 * v, store, out);
        }
    }
    PackPortable(c0 + i, c1 + i, c2 + i, destination, n - i, step);
}

__attribute__((target("avx512f,avx512bw"))) void
Pack16Avx512(const uint16_t* c0, const uint16_t* c1, const uint16_t* c2, uint16_t* destination,
             int n, int step)
{
    static const PermuteIndex k3 = MakeIndex(32, 3);
    static const PermuteIndex k4 = MakeIndex(32, 4);
    const PermuteIndex& index = step == 3 ? k3 : k4;
    __m512i pair[4], third[4];
    for (int v = 0; v < step; ++v) {
        pair[v] = _mm512_loadu_si512(index.pair[v]);
        third[v] = _mm512_loadu_si512(index.third[v]);
    }
    const __mmask32 store = step == 4 ? static_cast<__mmask32>(index.storeMask) : ~__mmask32{0};
    int i = 0;
    if (step == 3) {
        // Whole pixels from an address of cache-line alignment on, so that
        // the 16-bit rows (the largest output) are streamed to memory
        // without reading each line first.
        while (i < n && (reinterpret_cast<uintptr_t>(destination) & 63) != 0) {
            PackPortable(c0 + i, c1 + i, c2 + i, destination, 1, step);
            ++i;
            destination += step;
        }
    }
    for (; i + 32 <= n; i += 32, destination += 32 * step) {
        for (int v = 0; v < step; ++v) {
            const int first = (32 * v) / step;
            const __mmask32 load = static_cast<__mmask32>(index.loadMask[v]);
            const __m512i a = _mm512_maskz_loadu_epi16(load, c0 + i + first);
            const __m512i b = _mm512_maskz_loadu_epi16(load, c1 + i + first);
            const __m512i c = _mm512_maskz_loadu_epi16(load, c2 + i + first);
            __m512i out = _mm512_permutex2var_epi16(a, pair[v], b);
            out = _mm512_mask_permutexvar_epi16(out, static_cast<__mmask32>(index.thirdMask[v]),
                                                third[v], c);
            if (step == 3) {
                _mm512_stream_si512(reinterpret_cast<__m512i*>(destination + 32 * v), out);
            } else {
                _mm512_mask_storeu_epi16(destination + 32 * v, store, out);
            }
        }
    }
    PackPortable(c0 + i, c1 + i, c2 + i, destination, n - i, step);
    _mm_sfence();
}

// Set by the tests to run the portable builds on a processor with AVX-512.
std::atomic<bool> g_portableOnly{false};

}  // namespace

bool HasByteAvx512()
{
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512vbmi") != 0;
    }();
    return has && HasAvx512();
}

void UsePortableKernelsForTesting(bool portable)
{
    g_portableOnly.store(portable, std::memory_order_relaxed);
}

bool HasAvx512()
{
    if (g_portableOnly.load(std::memory_order_relaxed)) {
        return false;
    }
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq");
    }();
    return has;
}

void PackRow(const uint8_t* c0, const uint8_t* c1, const uint8_t* c2, uint8_t* destination, int n,
             int step)
{
    const auto pack = HasByteAvx512() ? Pack8Avx512 : PackPortable<uint8_t>;
    pack(c0, c1, c2, destination, n, step);
}

void PackRow(const uint16_t* c0, const uint16_t* c1, const uint16_t* c2, uint16_t* destination,
             int n, int step)
{
    const auto pack = HasAvx512() ? Pack16Avx512 : PackPortable<uint16_t>;
    pack(c0, c1, c2, destination, n, step);
}

}  // namespace Quilvex2::bayer
