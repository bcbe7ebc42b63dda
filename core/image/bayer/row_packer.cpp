#include "core/image/bayer/row_packer.h"

#include <atomic>

#include <immintrin.h>

#include "core/image/bayer/bayer_kernel_support.h"

namespace Quilvex2::bayer {
namespace {

template <typename T>
QV2_BAYER_ALWAYS_INLINE void PackPortable(const T* c0, const T* c1, const T* c2, T* destination,
                                          int n, int step, bool opaque)
{
    for (int i = 0; i < n; ++i, destination += step) {
        destination[0] = c0[i];
        destination[1] = c1[i];
        destination[2] = c2[i];
        if (opaque) {
            destination[3] = static_cast<T>(255);
        }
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
            int step, bool opaque)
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
    // The opaque layout sets the fourth byte in the vector and stores it whole.
    const __mmask64 store = step == 4 && !opaque ? index.storeMask : ~__mmask64{0};
    const __mmask64 fourth = step == 4 && opaque ? ~index.storeMask : 0;
    const __m512i ones = _mm512_set1_epi8(-1);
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
            out = _mm512_mask_mov_epi8(out, fourth, ones);
            _mm512_mask_storeu_epi8(destination + 64 * v, store, out);
        }
    }
    PackPortable(c0 + i, c1 + i, c2 + i, destination, n - i, step, opaque);
}

__attribute__((target("avx512f,avx512bw"))) void
Pack16Avx512(const uint16_t* c0, const uint16_t* c1, const uint16_t* c2, uint16_t* destination,
             int n, int step, bool /*opaque: 8-bit layouts only*/)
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
            PackPortable(c0 + i, c1 + i, c2 + i, destination, 1, step, false);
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
    PackPortable(c0 + i, c1 + i, c2 + i, destination, n - i, step, false);
    _mm_sfence();
}

// Set by the tests to run a narrower build than the processor has.
std::atomic<KernelBuild> g_widest{KernelBuild::Avx512};

// The byte shuffles of three-channel rows: for channel ch and output vector k
// of a block of 16 bytes per channel, the byte of that channel's vector that
// each output byte takes, or 0x80 (zero) where another channel's goes.
template <typename T> struct ShuffleIndex {
    alignas(16) uint8_t byte[3][3][16];
    ShuffleIndex()
    {
        constexpr int kSize = sizeof(T);
        for (int ch = 0; ch < 3; ++ch) {
            for (int k = 0; k < 3; ++k) {
                for (int b = 0; b < 16; ++b) {
                    const int g = 16 * k + b;
                    const int element = g / kSize;
                    byte[ch][k][b] = static_cast<uint8_t>(
                        element % 3 == ch ? (element / 3) * kSize + g % kSize : 0x80);
                }
            }
        }
    }
};

// Three-channel rows interleaved 16 bytes per channel at a time, and so are
// the opaque four-channel 8-bit rows (the fourth byte is a channel of ones);
// the four-channel layout that keeps its fourth channel, which has no
// byte-masked store in this set, is written a pixel at a time.
template <typename T>
QV2_BAYER_AVX2 void PackAvx2(const T* c0, const T* c1, const T* c2, T* destination, int n, int step,
                             bool opaque)
{
    int i = 0;
    if (sizeof(T) == 1 && step == 4 && opaque) {
        const __m128i ones = _mm_set1_epi8(-1);
        for (; i + 16 <= n; i += 16, destination += 64) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c0 + i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c1 + i));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c2 + i));
            const __m128i abLow = _mm_unpacklo_epi8(a, b), abHigh = _mm_unpackhi_epi8(a, b);
            const __m128i cfLow = _mm_unpacklo_epi8(c, ones), cfHigh = _mm_unpackhi_epi8(c, ones);
            auto* to = reinterpret_cast<__m128i*>(destination);
            _mm_storeu_si128(to, _mm_unpacklo_epi16(abLow, cfLow));
            _mm_storeu_si128(to + 1, _mm_unpackhi_epi16(abLow, cfLow));
            _mm_storeu_si128(to + 2, _mm_unpacklo_epi16(abHigh, cfHigh));
            _mm_storeu_si128(to + 3, _mm_unpackhi_epi16(abHigh, cfHigh));
        }
    }
    if (step == 3) {
        static const ShuffleIndex<T> table;
        __m128i index[3][3];
        for (int ch = 0; ch < 3; ++ch) {
            for (int k = 0; k < 3; ++k) {
                index[ch][k] = _mm_load_si128(reinterpret_cast<const __m128i*>(table.byte[ch][k]));
            }
        }
        constexpr int kPixels = 16 / sizeof(T);
        for (; i + kPixels <= n; i += kPixels, destination += 3 * kPixels) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c0 + i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c1 + i));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c2 + i));
            for (int k = 0; k < 3; ++k) {
                const __m128i out = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, index[0][k]),
                                                              _mm_shuffle_epi8(b, index[1][k])),
                                                 _mm_shuffle_epi8(c, index[2][k]));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(destination) + k, out);
            }
        }
    }
    PackPortable(c0 + i, c1 + i, c2 + i, destination, n - i, step, opaque);
}

}  // namespace

void LimitKernelsForTesting(KernelBuild widest)
{
    g_widest.store(widest, std::memory_order_relaxed);
}

bool HasAvx512()
{
    if (g_widest.load(std::memory_order_relaxed) != KernelBuild::Avx512) {
        return false;
    }
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq");
    }();
    return has;
}

bool HasByteAvx512()
{
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512vbmi") != 0;
    }();
    return has && HasAvx512();
}

bool HasAvx2()
{
    if (g_widest.load(std::memory_order_relaxed) == KernelBuild::Portable) {
        return false;
    }
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}

void PackRow(const uint8_t* c0, const uint8_t* c1, const uint8_t* c2, uint8_t* destination, int n,
             int step, bool opaque)
{
    const auto pack = HasByteAvx512() ? Pack8Avx512
                      : HasAvx2()     ? PackAvx2<uint8_t>
                                      : PackPortable<uint8_t>;
    pack(c0, c1, c2, destination, n, step, step == 4 && opaque);
}

void PackRow(const uint16_t* c0, const uint16_t* c1, const uint16_t* c2, uint16_t* destination,
             int n, int step, bool /*opaque: 8-bit layouts only*/)
{
    const auto pack = HasAvx512() ? Pack16Avx512
                      : HasAvx2() ? PackAvx2<uint16_t>
                                  : PackPortable<uint16_t>;
    pack(c0, c1, c2, destination, n, step, false);
}

}  // namespace Quilvex2::bayer
