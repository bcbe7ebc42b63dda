// Copies, channel reorders, duplication, 16-to-8-bit reduction, grey and the
// 12-bit unpacking. Each operation has a plain loop that serves every
// processor and every row tail, and, where the operation runs per frame on
// large images, a vector body for processors with SSSE3; the two give the
// same bytes.
#include "core/image/primitives/image_primitives.h"

#include <cstdlib>
#include <cstring>

#include <emmintrin.h>
#include <immintrin.h>
#include <tmmintrin.h>

#include "core/image/primitives/primitives_internal.h"

namespace Quilvex2::Primitives {

// ---------------------------------------------------------------- dispatch

namespace {

// Runs __builtin_cpu_init before the query so that the answer holds even when a static initialiser
// elsewhere gets here before the compiler's own CPU detection has run.
bool DetectSsse3()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") != 0;
}

}  // namespace

bool Internal::UseSsse3()
{
    static const bool use = DetectSsse3();  // thread-safe one-time initialisation
    return use;
}

// The AVX2 answer requires the SSSE3 one, so a kernel that sees true here may hand its remainder
// to an SSSE3 body. Evaluating UseSsse3 first also means the CPU data is initialised before the
// second query.
bool Internal::UseAvx2()
{
    static const bool use = UseSsse3() && __builtin_cpu_supports("avx2") != 0;
    return use;
}

// One call settles both cached answers, because UseAvx2 evaluates UseSsse3 on its way. The AVX-512
// test further down keeps its own static and is settled by the first SetChannel4 call that passes
// its checks.
void InitializeDispatch()
{
    (void)Internal::UseAvx2();
}

// Reports the SSSE3 level only; true says nothing about AVX2 or AVX-512.
bool VectorKernelsActive()
{
    return Internal::UseSsse3();
}

// Shared argument check of the two-image kernels, which call it before touching a pixel. The order
// decides which status wins: null pointer, then size, then step. Row lengths arrive as 64-bit byte
// counts, so width times pixel size cannot wrap before the comparison; a negative width gives a
// negative length, but the size test refuses it first.
int32_t Internal::CheckImages(const void* src, int32_t srcStep, int64_t srcRowBytes,
                              const void* dst, int32_t dstStep, int64_t dstRowBytes, Size roi)
{
    if (src == nullptr || dst == nullptr) {
        return kStatusNullPointer;
    }
    if (roi.width < 1 || roi.height < 1) {
        return kStatusSizeError;
    }
    // Steps are positive byte distances, so bottom-up images with a negative step are refused. A
    // step may exceed the row: 5 pixels of 3 bytes need 15, and a step of 16 passes.
    if (srcStep < 1 || dstStep < 1 || srcStep < srcRowBytes || dstStep < dstRowBytes) {
        return kStatusStepError;
    }
    return kStatusOk;
}

using Internal::CheckImages;

// ---------------------------------------------------------------- allocation

PlaneBuffer::~PlaneBuffer()
{
    Release();
}

// Clearing the pointer and step after the free makes a repeated call harmless, since free accepts
// null. The destructor and Allocate both rely on this.
void PlaneBuffer::Release()
{
    std::free(data_);
    data_ = nullptr;
    step_ = 0;
}

// Replaces whatever the buffer held. The old memory goes first, so after a false return the object
// is empty rather than still holding the previous plane. The new memory is not cleared.
bool PlaneBuffer::Allocate(int32_t width, int32_t height, int32_t bytesPerPixel)
{
    Release();
    if (width < 1 || height < 1 || bytesPerPixel < 1) {
        return false;
    }
    const int64_t rowBytes = int64_t{width} * bytesPerPixel;
    // Rounds the row up to a multiple of 32 bytes: 11 pixels of 3 bytes are 33 bytes and get a
    // step of 64. With the 64-byte aligned base below, every row then starts on a 32-byte
    // boundary.
    const int64_t step = (rowBytes + 31) / 32 * 32;
    // The kernels take steps as 32-bit values, so a wider row is refused here, before the
    // narrowing cast below could change it.
    if (step > INT32_MAX) {
        return false;
    }
    void* memory = nullptr;
    // Both factors are below 2^31 or equal to it at most, so the product fits a 64-bit size_t.
    // Memory from posix_memalign is released with free, which is what Release calls.
    if (posix_memalign(&memory, 64, static_cast<size_t>(step) * static_cast<size_t>(height)) != 0) {
        return false;
    }
    data_ = static_cast<uint8_t*>(memory);
    step_ = static_cast<int32_t>(step);
    return true;
}

// ---------------------------------------------------------------- helpers

namespace {

// Each entry must name a byte inside the pixel; otherwise the plain loops would read a
// neighbouring pixel and the shuffles would pick wrong bytes. Repeats are allowed, so {0, 0, 0} is
// valid and copies one channel three times. A null order counts as invalid.
bool ValidOrder(const int32_t* order, int32_t count)
{
    if (order == nullptr) {
        return false;
    }
    for (int32_t k = 0; k < count; ++k) {
        if (order[k] < 0 || order[k] >= count) {
            return false;
        }
    }
    return true;
}

// A shuffle that reorders `pixels` pixels of `inBytes` bytes into pixels of
// `outBytes` bytes: output byte outBytes*p + k takes input byte
// inBytes*p + order[k] for k below `taken`, the rest (up to 16) is `fill`
// (0x80 gives zero).
__m128i MakeShuffle(int32_t pixels, int32_t inBytes, int32_t outBytes, const int32_t* order,
                    int32_t taken, int32_t fill)
{
    // A negative `fill` has two effects: bytes beyond the last output pixel keep their own index,
    // and bytes of a pixel from `taken` up become zero. The caller must keep pixels * outBytes
    // within 16, the size of this array, and each selected input index below 16.
    alignas(16) int8_t mask[16];
    for (int32_t i = 0; i < 16; ++i) {
        mask[i] = static_cast<int8_t>(fill < 0 ? i : fill);
    }
    for (int32_t p = 0; p < pixels; ++p) {
        for (int32_t k = 0; k < outBytes; ++k) {
            mask[outBytes * p + k] =
                static_cast<int8_t>(k < taken ? inBytes * p + order[k] : (fill < 0 ? 0x80 : fill));
        }
    }
    return _mm_load_si128(reinterpret_cast<const __m128i*>(mask));
}

}  // namespace

// ---------------------------------------------------------------- copies

int32_t Copy(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, Size roi,
             int32_t channels)
{
    // The channel count is tested before the pointers, so a bad count is reported even when a
    // pointer is null.
    if (channels < 1 || channels > 4) {
        return kStatusChannelError;
    }
    const int64_t rowBytes = int64_t{roi.width} * channels;
    const int32_t status = CheckImages(src, srcStep, rowBytes, dst, dstStep, rowBytes, roi);
    if (status != kStatusOk) {
        return status;
    }
    // Without padding on either side the image is one contiguous run and a single move does it.
    // This form must not be used for padded rows: the loop below leaves the destination's padding
    // bytes untouched, a single move would overwrite them.
    if (srcStep == dstStep && srcStep == rowBytes) {
        std::memmove(dst, src, static_cast<size_t>(rowBytes) * static_cast<size_t>(roi.height));
        return kStatusOk;
    }
    for (int32_t y = 0; y < roi.height; ++y) {
        std::memmove(dst + int64_t{y} * dstStep, src + int64_t{y} * srcStep,
                     static_cast<size_t>(rowBytes));
    }
    return kStatusOk;
}

namespace {

// Converts groups of four pixels and returns how many pixels it did, leaving the rest to the
// caller. `shuffle` must put zero in every fourth byte, because `fourth` is merged in with an OR.
__attribute__((target("ssse3"))) int32_t
ThreeToFourVector(const uint8_t* s, uint8_t* d, int32_t width, __m128i shuffle, __m128i fourth)
{
    // Each step reads 16 bytes of which it uses the 12 of four pixels, so it
    // stops while 16 bytes remain in the row.
    int32_t x = 0;
    // A row of 6 pixels has 18 bytes: the step at 0 fits, the one at 4 would need 28, so 4 is
    // returned. A row of exactly 4 pixels has only 12 bytes and is left wholly to the plain loop.
    for (; 3 * int64_t{x} + 16 <= 3 * int64_t{width}; x += 4) {
        const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 3 * x));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * x),
                         _mm_or_si128(_mm_shuffle_epi8(in, shuffle), fourth));
    }
    return x;
}

// Eight pixels per step: the 24 bytes of a 32-byte load are spread over the
// two 128-bit lanes (four pixels, twelve bytes each), where the same shuffle
// widens them as above.
__attribute__((target("avx2"))) int32_t ThreeToFourAvx2(const uint8_t* s, uint8_t* d, int32_t width,
                                                        __m128i shuffle, __m128i fourth)
{
    const __m256i laneShuffle = _mm256_broadcastsi128_si256(shuffle);
    const __m256i fourthBytes = _mm256_broadcastsi128_si256(fourth);
    // Dwords 0 to 2 go to the low lane and 3 to 5 to the high lane. The fourth dword of each lane
    // is filler: the shuffle selects bytes 0 to 11 only, so its content does not matter.
    const __m256i spread = _mm256_setr_epi32(0, 1, 2, 0, 3, 4, 5, 0);
    int32_t x = 0;
    // Eight pixels use 24 bytes but the load takes 32, so 11 pixels (33 bytes) allow a step and 10
    // (30 bytes) do not.
    for (; 3 * int64_t{x} + 32 <= 3 * int64_t{width}; x += 8) {
        const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 3 * x));
        const __m256i lanes = _mm256_permutevar8x32_epi32(in, spread);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 4 * x),
                            _mm256_or_si256(_mm256_shuffle_epi8(lanes, laneShuffle), fourthBytes));
    }
    return x;
}

}  // namespace

// Widens three-byte pixels to four: destination byte k comes from source byte order[k], and byte 3
// is the constant `fourth`. Each row passes through the AVX2 body, the SSSE3 body and the plain
// loop in turn, each taking up where the last stopped. The images must not overlap, since writing
// at 4x runs ahead of reading at 3x and would destroy source pixels not yet read.
int32_t ThreeToFour(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, Size roi,
                    const int32_t order[3], uint8_t fourth)
{
    const int32_t status = CheckImages(src, srcStep, int64_t{roi.width} * 3, dst, dstStep,
                                       int64_t{roi.width} * 4, roi);
    if (status != kStatusOk) {
        return status;
    }
    if (!ValidOrder(order, 3)) {
        return kStatusChannelError;
    }
    const bool vector = Internal::UseSsse3();
    const bool avx2 = Internal::UseAvx2();
    // Built once per call and shared by both vector bodies. Order {2, 1, 0} gives 2, 1, 0, zero,
    // 5, 4, 3, zero and so on. Building it needs only SSE2, so it may run before the processor
    // test decides whether it is used.
    const __m128i shuffle = MakeShuffle(4, 3, 4, order, 3, -1);
    // On a little-endian processor the top byte of each 32-bit lane is the last byte of the pixel
    // in memory, hence the shift by 24.
    const __m128i fourthBytes = _mm_set1_epi32(static_cast<int32_t>(uint32_t{fourth} << 24));
    for (int32_t y = 0; y < roi.height; ++y) {
        const uint8_t* s = src + int64_t{y} * srcStep;
        uint8_t* d = dst + int64_t{y} * dstStep;
        int32_t x = avx2 ? ThreeToFourAvx2(s, d, roi.width, shuffle, fourthBytes) : 0;
        if (vector) {
            // The SSSE3 body counts from zero, so it gets advanced pointers and the remaining
            // width, and its result is added to x.
            x += ThreeToFourVector(s + 3 * x, d + 4 * x, roi.width - x, shuffle, fourthBytes);
        }
        for (; x < roi.width; ++x) {
            // The 32-bit products cannot overflow: the step check has shown that 4 * width fits in
            // dstStep, itself a 32-bit value.
            d[4 * x] = s[3 * x + order[0]];
            d[4 * x + 1] = s[3 * x + order[1]];
            d[4 * x + 2] = s[3 * x + order[2]];
            d[4 * x + 3] = fourth;
        }
    }
    return kStatusOk;
}

namespace {

// Drops the fourth byte of four pixels at a time and returns the count done. A step runs only
// while 16 output bytes remain, which leaves at least two pixels after it, so its four surplus
// bytes are rewritten by the next step or by the caller's plain loop. With 6 pixels, the step
// writes bytes 0 to 15 and pixels 4 and 5 then rewrite 12 to 17.
__attribute__((target("ssse3"))) int32_t FourToThreeVector(const uint8_t* s, uint8_t* d,
                                                           int32_t width)
{
    // Each step writes 16 bytes of which 12 are its own; the last four are
    // rewritten by the next step, so it stops while 16 bytes remain.
    static const int32_t kIdentity[3] = {0, 1, 2};
    // Sets mask bytes 0 to 11 only; bytes 12 to 15 keep their own index, so the surplus output
    // bytes are copies of input bytes 12 to 15 until they are overwritten.
    const __m128i shuffle = MakeShuffle(4, 4, 3, kIdentity, 3, -1);
    int32_t x = 0;
    for (; 3 * int64_t{x} + 16 <= 3 * int64_t{width}; x += 4) {
        const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4 * x));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 3 * x), _mm_shuffle_epi8(in, shuffle));
    }
    return x;
}

}  // namespace

int32_t FourToThree(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, Size roi)
{
    const int32_t status = CheckImages(src, srcStep, int64_t{roi.width} * 4, dst, dstStep,
                                       int64_t{roi.width} * 3, roi);
    if (status != kStatusOk) {
        return status;
    }
    const bool vector = Internal::UseSsse3();
    for (int32_t y = 0; y < roi.height; ++y) {
        const uint8_t* s = src + int64_t{y} * srcStep;
        uint8_t* d = dst + int64_t{y} * dstStep;
        int32_t x = vector ? FourToThreeVector(s, d, roi.width) : 0;
        for (; x < roi.width; ++x) {
            d[3 * x] = s[4 * x];
            d[3 * x + 1] = s[4 * x + 1];
            d[3 * x + 2] = s[4 * x + 2];
        }
    }
    return kStatusOk;
}

namespace {

// Stands in for the order when the four-channel instantiation builds the three-channel masks,
// which it then does not use.
constexpr int32_t kKeepThree[3] = {0, 1, 2};

// Masks of the three-channel reorder over 48-byte blocks (sixteen whole
// pixels): output vector o takes from input vector k the bytes that
// masks[o][k] selects; a pixel's bytes never leave the block.
struct Swap3Masks {
    __m128i masks[3][3];
};

Swap3Masks MakeSwap3Masks(const int32_t* order)
{
    Swap3Masks result;
    for (int32_t o = 0; o < 3; ++o) {
        for (int32_t k = 0; k < 3; ++k) {
            alignas(16) int8_t mask[16];
            for (int32_t j = 0; j < 16; ++j) {
                const int32_t position = 16 * o + j;
                // Source byte within the 48-byte block. For order {2, 1, 0}, output byte 15 is the
                // first of pixel 5 and takes 15 + 2 = 17, which is byte 1 of input vector 1. So
                // masks[0][1][15] is 1, while the masks for the other two inputs hold 0x80 there
                // and add zero to the OR.
                const int32_t from = 3 * (position / 3) + order[position % 3];
                mask[j] = static_cast<int8_t>(from / 16 == k ? from - 16 * k : 0x80);
            }
            result.masks[o][k] = _mm_load_si128(reinterpret_cast<const __m128i*>(mask));
        }
    }
    return result;
}

__attribute__((target("ssse3"))) int32_t SwapChannels3Vector(const uint8_t* s, uint8_t* d,
                                                             int32_t width, const Swap3Masks& m)
{
    // All three loads of a block come before its stores, so the in-place form
    // is safe.
    int32_t x = 0;
    // Sixteen pixels are exactly 48 bytes, so a block reads and writes nothing beyond itself and
    // needs no margin at the row end.
    for (; x + 16 <= width; x += 16) {
        const __m128i* in = reinterpret_cast<const __m128i*>(s + 3 * int64_t{x});
        const __m128i a = _mm_loadu_si128(in);
        const __m128i b = _mm_loadu_si128(in + 1);
        const __m128i c = _mm_loadu_si128(in + 2);
        __m128i* out = reinterpret_cast<__m128i*>(d + 3 * int64_t{x});
        // Output bytes 0 to 15 belong to pixels 0 to 5, whose last byte is 17, so input vector c
        // can contribute nothing and its shuffle is left out.
        _mm_storeu_si128(out, _mm_or_si128(_mm_shuffle_epi8(a, m.masks[0][0]),
                                           _mm_shuffle_epi8(b, m.masks[0][1])));
        _mm_storeu_si128(out + 1, _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, m.masks[1][0]),
                                                            _mm_shuffle_epi8(b, m.masks[1][1])),
                                               _mm_shuffle_epi8(c, m.masks[1][2])));
        // Bytes 32 to 47 belong to pixels 10 to 15, which start at byte 30, so input vector a is
        // not needed here.
        _mm_storeu_si128(out + 2, _mm_or_si128(_mm_shuffle_epi8(b, m.masks[2][1]),
                                               _mm_shuffle_epi8(c, m.masks[2][2])));
    }
    return x;
}

}  // namespace

namespace {

// Four pixels fill the 16-byte register exactly, so neither the load nor the store passes the last
// whole group. The load comes before the store, which keeps an exact in-place call correct.
__attribute__((target("ssse3"))) int32_t SwapChannels4Vector(const uint8_t* s, uint8_t* d,
                                                             int32_t width, __m128i shuffle)
{
    int32_t x = 0;
    for (; x + 4 <= width; x += 4) {
        const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4 * x));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * x), _mm_shuffle_epi8(in, shuffle));
    }
    return x;
}

}  // namespace

namespace {

// Both reorders: N bytes per pixel, destination byte k from source byte order[k].
template <int32_t N>
int32_t SwapChannels(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, Size roi,
                     const int32_t* order)
{
    const int64_t rowBytes = int64_t{roi.width} * N;
    const int32_t status = CheckImages(src, srcStep, rowBytes, dst, dstStep, rowBytes, roi);
    if (status != kStatusOk) {
        return status;
    }
    if (!ValidOrder(order, N)) {
        return kStatusChannelError;
    }
    const bool vector = Internal::UseSsse3();
    // The four-channel shuffle, or the three-channel block masks.
    const __m128i shuffle = N == 4 ? MakeShuffle(4, 4, 4, order, 4, -1) : _mm_setzero_si128();
    // The four-channel form must not pass its own order here: its entries may be 3, which would
    // lead into the next pixel. It gets the identity instead and leaves the masks unused.
    const Swap3Masks swap3 = MakeSwap3Masks(N == 3 ? order : kKeepThree);
    for (int32_t y = 0; y < roi.height; ++y) {
        const uint8_t* s = src + int64_t{y} * srcStep;
        uint8_t* d = dst + int64_t{y} * dstStep;
        int32_t x = 0;
        if (vector) {
            x = N == 3 ? SwapChannels3Vector(s, d, roi.width, swap3)
                       : SwapChannels4Vector(s, d, roi.width, shuffle);
        }
        // Serves up to 15 leftover pixels of three bytes or 3 of four bytes, or whole rows on
        // processors without SSSE3.
        for (; x < roi.width; ++x) {
            uint8_t pixel[N];
            std::memcpy(pixel, s + int64_t{x} * N, N);  // the source may be the destination
            for (int32_t k = 0; k < N; ++k) {
                d[int64_t{x} * N + k] = pixel[order[k]];
            }
        }
    }
    return kStatusOk;
}

}  // namespace

int32_t SwapChannels3(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, Size roi,
                      const int32_t order[3])
{
    return SwapChannels<3>(src, srcStep, dst, dstStep, roi, order);
}

// All four bytes take part in the reorder. To swap first and third while keeping the last byte in
// place, the order is {2, 1, 0, 3}.
int32_t SwapChannels4(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, Size roi,
                      const int32_t order[4])
{
    return SwapChannels<4>(src, srcStep, dst, dstStep, roi, order);
}

// ---------------------------------------------------------------- duplication

namespace {

// Output byte j of block b (of 16) takes grey byte (16b + j) / perPixel, or
// zero for the fourth byte of four-byte pixels.
__m128i DuplicateShuffle(int32_t block, int32_t perPixel)
{
    alignas(16) int8_t mask[16];
    for (int32_t j = 0; j < 16; ++j) {
        const int32_t byte = 16 * block + j;
        // With three bytes per pixel, block 1 begins at output byte 16, in the middle of a pixel:
        // 16 / 3 = 5, so its first two bytes still repeat grey 5 and the third starts grey 6.
        mask[j] = static_cast<int8_t>(perPixel == 4 && byte % 4 == 3 ? 0x80 : byte / perPixel);
    }
    return _mm_load_si128(reinterpret_cast<const __m128i*>(mask));
}

// Expands 16 grey samples per step into 48 or 64 output bytes and returns the number of samples
// done. The output blocks are full, so nothing is written past the pixels they cover.
__attribute__((target("ssse3"))) int32_t
DuplicateVector(const uint8_t* s, uint8_t* d, int32_t width, int32_t perPixel, uint8_t fourth)
{
    const __m128i m0 = DuplicateShuffle(0, perPixel);
    const __m128i m1 = DuplicateShuffle(1, perPixel);
    const __m128i m2 = DuplicateShuffle(2, perPixel);
    // Used only for four-byte pixels. With three bytes per pixel the indices would run from 16 to
    // 21, beyond the 16 samples loaded.
    const __m128i m3 = DuplicateShuffle(3, perPixel);
    const __m128i fourthBytes = _mm_set1_epi32(static_cast<int32_t>(uint32_t{fourth} << 24));
    int32_t x = 0;
    for (; x + 16 <= width; x += 16) {
        const __m128i grey = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + x));
        __m128i* out = reinterpret_cast<__m128i*>(d + int64_t{x} * perPixel);
        if (perPixel == 3) {
            _mm_storeu_si128(out, _mm_shuffle_epi8(grey, m0));
            _mm_storeu_si128(out + 1, _mm_shuffle_epi8(grey, m1));
            _mm_storeu_si128(out + 2, _mm_shuffle_epi8(grey, m2));
        } else {
            _mm_storeu_si128(out, _mm_or_si128(_mm_shuffle_epi8(grey, m0), fourthBytes));
            _mm_storeu_si128(out + 1, _mm_or_si128(_mm_shuffle_epi8(grey, m1), fourthBytes));
            _mm_storeu_si128(out + 2, _mm_or_si128(_mm_shuffle_epi8(grey, m2), fourthBytes));
            _mm_storeu_si128(out + 3, _mm_or_si128(_mm_shuffle_epi8(grey, m3), fourthBytes));
        }
    }
    return x;
}

// `perPixel` must be 3 or 4, which the two wrappers below guarantee; it is not tested here.
// `fourth` matters only when it is 4.
int32_t Duplicate(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, Size roi,
                  int32_t perPixel, uint8_t fourth)
{
    const int32_t status =
        CheckImages(src, srcStep, roi.width, dst, dstStep, int64_t{roi.width} * perPixel, roi);
    if (status != kStatusOk) {
        return status;
    }
    const bool vector = Internal::UseSsse3();
    for (int32_t y = 0; y < roi.height; ++y) {
        const uint8_t* s = src + int64_t{y} * srcStep;
        uint8_t* d = dst + int64_t{y} * dstStep;
        int32_t x = vector ? DuplicateVector(s, d, roi.width, perPixel, fourth) : 0;
        for (; x < roi.width; ++x) {
            uint8_t* pixel = d + int64_t{x} * perPixel;
            pixel[0] = pixel[1] = pixel[2] = s[x];
            if (perPixel == 4) {
                pixel[3] = fourth;
            }
        }
    }
    return kStatusOk;
}

}  // namespace

int32_t DuplicateToThree(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep,
                         Size roi)
{
    return Duplicate(src, srcStep, dst, dstStep, roi, 3, 0);
}

int32_t DuplicateToFour(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep,
                        Size roi, uint8_t fourth)
{
    return Duplicate(src, srcStep, dst, dstStep, roi, 4, fourth);
}

namespace {

// Both features are required because the kernel below is compiled for both: the 512-bit registers
// come from one, the byte-masked store from the other.
bool UseAvx512Bw()
{
    static const bool use =
        __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0;
    return use;
}

// One row: a store whose byte mask selects the chosen channel of each pixel
// writes nothing else, so the other channels may be written meanwhile.
__attribute__((target("avx512f,avx512bw"))) void SetChannel4Avx512(uint8_t* row, int32_t width,
                                                                   int32_t channel, uint8_t value)
{
    const __m512i fill = _mm512_set1_epi8(static_cast<char>(value));
    // One bit per byte, set for the first byte of each of 16 pixels and moved to the chosen
    // channel. Channel 3 gives 0x8888888888888888; a shift of at most 3 pushes no bit out at the
    // top.
    const __mmask64 mask = 0x1111111111111111ull << channel;
    const int64_t bytes = int64_t{width} * 4;
    int64_t i = 0;
    for (; i + 64 <= bytes; i += 64) {
        _mm512_mask_storeu_epi8(row + i, mask, fill);
    }
    if (i < bytes) {
        // Between 4 and 60 bytes are left here, so the shift stays below 64. A width of 18 leaves
        // 8 bytes: the limit is 0xFF and channel 3 keeps 0x88, bytes 3 and 7. Bytes masked out are
        // not accessed, so the store may extend past the row end.
        const __mmask64 tail = mask & ((1ull << (bytes - i)) - 1);
        _mm512_mask_storeu_epi8(row + i, tail, fill);
    }
}

}  // namespace

// Writes one byte of each four-byte pixel and leaves the other three alone. With a single image
// there is no source to check, so the tests are made here in the same order as in CheckImages,
// with the channel last.
int32_t SetChannel4(uint8_t* dst, int32_t dstStep, Size roi, int32_t channel, uint8_t value)
{
    if (dst == nullptr) {
        return kStatusNullPointer;
    }
    if (roi.width < 1 || roi.height < 1) {
        return kStatusSizeError;
    }
    if (dstStep < int64_t{roi.width} * 4) {
        return kStatusStepError;
    }
    // A larger channel would address the next pixel in the plain loop and shift bits out of the
    // mask in the vector form.
    if (channel < 0 || channel > 3) {
        return kStatusChannelError;
    }
    // Byte stores only, or byte-masked vector stores: a wider read-modify-write
    // would race with a thread writing the other channels of the same pixels.
    if (UseAvx512Bw()) {
        for (int32_t y = 0; y < roi.height; ++y) {
            SetChannel4Avx512(dst + int64_t{y} * dstStep, roi.width, channel, value);
        }
        return kStatusOk;
    }
    for (int32_t y = 0; y < roi.height; ++y) {
        uint8_t* d = dst + int64_t{y} * dstStep + channel;
        int32_t x = 0;
        for (; x + 4 <= roi.width; x += 4) {
            d[4 * x] = value;
            d[4 * x + 4] = value;
            d[4 * x + 8] = value;
            d[4 * x + 12] = value;
        }
        for (; x < roi.width; ++x) {
            d[4 * x] = value;
        }
    }
    return kStatusOk;
}

// ---------------------------------------------------------------- 16 to 8 bits

namespace {

// Subtracting v / 256 keeps the rounding from overflowing: 65535 gives 65535 - 255 + 128 = 65408
// and then 255, where plain rounding would reach 256 and wrap to 0. No intermediate exceeds 16
// bits, which the vector forms depend on. This differs slightly from ReduceSample: 128 gives 1
// here and 0 there.
uint8_t ScaleSample(uint32_t v)
{
    return static_cast<uint8_t>((v - (v >> 8) + 128) >> 8);
}

uint8_t ReduceSample(uint32_t v)
{
    // (v + 128 - (v + 128) / 256) / 256 is v × 255 / 65535 rounded to
    // nearest; written so that no step leaves 16 bits.
    const uint32_t high = (v >> 8) + ((v >> 7) & 1);
    // For 128, `high` is 1, so 255 >> 8 gives 0, the nearest to 0.498. For 65535 it is 256, and
    // 65407 >> 8 gives 255. `high` never exceeds v, so the subtraction cannot wrap.
    return static_cast<uint8_t>((v - high + 128) >> 8);
}

// Both reductions over `count` samples, eight at a time with SSE2 (part of
// every x86-64 processor).
uint32_t LoadSample(const uint8_t* s, int64_t index)
{
    uint16_t value;
    std::memcpy(&value, s + 2 * index, sizeof value);  // rows need not be 2-byte aligned
    return value;
}

// Vector form of ScaleSample or, with kReduce, of ReduceSample; it must follow any change to them,
// or pixels would depend on their position in the row. Returns the number of samples done, a
// multiple of 16.
template <bool kReduce> int64_t SixteenToEightVector(const uint8_t* s, uint8_t* d, int64_t count)
{
    const __m128i one = _mm_set1_epi16(1);
    const __m128i half = _mm_set1_epi16(128);
    int64_t i = 0;
    for (; i + 16 <= count; i += 16) {
        __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 2 * i));
        __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 2 * i + 16));
        __m128i h0 = _mm_srli_epi16(v0, 8);
        __m128i h1 = _mm_srli_epi16(v1, 8);
        if (kReduce) {
            h0 = _mm_add_epi16(h0, _mm_and_si128(_mm_srli_epi16(v0, 7), one));
            h1 = _mm_add_epi16(h1, _mm_and_si128(_mm_srli_epi16(v1, 7), one));
        }
        v0 = _mm_srli_epi16(_mm_add_epi16(_mm_sub_epi16(v0, h0), half), 8);
        v1 = _mm_srli_epi16(_mm_add_epi16(_mm_sub_epi16(v1, h1), half), 8);
        // After the shift each lane is at most 255, so the saturating pack changes no value; it
        // only narrows, with v0 in the first eight bytes and v1 in the last eight.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), _mm_packus_epi16(v0, v1));
    }
    return i;
}

// Thirty-two samples at a time; the lane-wise pack leaves the two halves
// interleaved by eight bytes, which one permute puts back in order.
template <bool kReduce>
__attribute__((target("avx2"))) int64_t SixteenToEightAvx2(const uint8_t* s, uint8_t* d,
                                                           int64_t count)
{
    const __m256i one = _mm256_set1_epi16(1);
    const __m256i half = _mm256_set1_epi16(128);
    int64_t i = 0;
    for (; i + 32 <= count; i += 32) {
        __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 2 * i));
        __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 2 * i + 32));
        __m256i h0 = _mm256_srli_epi16(v0, 8);
        __m256i h1 = _mm256_srli_epi16(v1, 8);
        if (kReduce) {
            h0 = _mm256_add_epi16(h0, _mm256_and_si256(_mm256_srli_epi16(v0, 7), one));
            h1 = _mm256_add_epi16(h1, _mm256_and_si256(_mm256_srli_epi16(v1, 7), one));
        }
        v0 = _mm256_srli_epi16(_mm256_add_epi16(_mm256_sub_epi16(v0, h0), half), 8);
        v1 = _mm256_srli_epi16(_mm256_add_epi16(_mm256_sub_epi16(v1, h1), half), 8);
        // The pack yields quadwords v0 low, v1 low, v0 high, v1 high. Selector 0xD8 takes them in
        // the order 0, 2, 1, 3, which restores the sample order.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i),
                            _mm256_permute4x64_epi64(_mm256_packus_epi16(v0, v1), 0xD8));
    }
    return i;
}

// Channels are treated alike, so a row is simply width * channels samples. Both steps are in bytes
// even though the source pointer is to 16-bit samples.
template <bool kReduce>
int32_t SixteenToEight(const uint16_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep,
                       Size roi, int32_t channels)
{
    if (channels < 1 || channels > 4) {
        return kStatusChannelError;
    }
    const int64_t samples = int64_t{roi.width} * channels;
    const int32_t status = CheckImages(src, srcStep, samples * 2, dst, dstStep, samples, roi);
    if (status != kStatusOk) {
        return status;
    }
    const bool avx2 = Internal::UseAvx2();
    for (int32_t y = 0; y < roi.height; ++y) {
        // The row offset is added to a byte pointer; on the uint16_t pointer it would advance
        // twice as far.
        const uint8_t* s = reinterpret_cast<const uint8_t*>(src) + int64_t{y} * srcStep;
        uint8_t* d = dst + int64_t{y} * dstStep;
        int64_t i = avx2 ? SixteenToEightAvx2<kReduce>(s, d, samples) : 0;
        // Runs without a processor test because it needs SSE2 only. A row of 50 samples goes 32 to
        // AVX2, 16 to this call and 2 to the plain loop.
        i += SixteenToEightVector<kReduce>(s + 2 * i, d + i, samples - i);
        for (; i < samples; ++i) {
            const uint32_t v = LoadSample(s, i);
            d[i] = kReduce ? ReduceSample(v) : ScaleSample(v);
        }
    }
    return kStatusOk;
}

}  // namespace

int32_t Scale16To8(const uint16_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, Size roi,
                   int32_t channels)
{
    return SixteenToEight<false>(src, srcStep, dst, dstStep, roi, channels);
}

// One channel only, and exact rounding of v * 255 / 65535, unlike Scale16To8, which can differ by
// one level near the halfway points.
int32_t ReduceBits16To8(const uint16_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep,
                        Size roi)
{
    return SixteenToEight<true>(src, srcStep, dst, dstStep, roi, 1);
}

int32_t FourToThree16(const uint16_t* src, int32_t srcStep, uint16_t* dst, int32_t dstStep,
                      Size roi)
{
    const int32_t status = CheckImages(src, srcStep, int64_t{roi.width} * 8, dst, dstStep,
                                       int64_t{roi.width} * 6, roi);
    if (status != kStatusOk) {
        return status;
    }
    for (int32_t y = 0; y < roi.height; ++y) {
        const uint8_t* s = reinterpret_cast<const uint8_t*>(src) + int64_t{y} * srcStep;
        uint8_t* d = reinterpret_cast<uint8_t*>(dst) + int64_t{y} * dstStep;
        for (int32_t x = 0; x < roi.width; ++x) {
            // Copies the first three 16-bit samples and skips the fourth. Working on bytes lets
            // rows start at odd addresses.
            std::memcpy(d + 6 * int64_t{x}, s + 8 * int64_t{x}, 6);
        }
    }
    return kStatusOk;
}

// ---------------------------------------------------------------- grey

int32_t RgbToGray(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, Size roi)
{
    const int32_t status =
        CheckImages(src, srcStep, int64_t{roi.width} * 3, dst, dstStep, roi.width, roi);
    if (status != kStatusOk) {
        return status;
    }
    // Weights in 1/65536 that add up to exactly 65536, so grey stays grey.
    constexpr uint32_t kRed = 19595;
    constexpr uint32_t kGreen = 38470;
    constexpr uint32_t kBlue = 7471;
    static_assert(kRed + kGreen + kBlue == 65536, "weights must add up to one");
    for (int32_t y = 0; y < roi.height; ++y) {
        const uint8_t* s = src + int64_t{y} * srcStep;
        uint8_t* d = dst + int64_t{y} * dstStep;
        for (int32_t x = 0; x < roi.width; ++x) {
            // The sum is at most 65536 * 255 + 32768, well within 32 bits, and 32768 is one half,
            // so the shift rounds to nearest. Pure red 255 gives 4996725 + 32768 = 5029493, which
            // is 76. The source must hold red first, as the weights are tied to byte positions.
            d[x] = static_cast<uint8_t>(
                (kRed * s[3 * x] + kGreen * s[3 * x + 1] + kBlue * s[3 * x + 2] + 32768) >> 16);
        }
    }
    return kStatusOk;
}

// ---------------------------------------------------------------- 12-bit unpacking

int32_t Unpack12BytesPerPixel(Unpack12Output output)
{
    switch (output) {
    case Unpack12Output::Sample16:
        return 2;
    case Unpack12Output::High8:
        return 1;
    case Unpack12Output::GreyThree:
        return 3;
    case Unpack12Output::GreyFour:
        return 4;
    }
    // Reached only by a value that is none of the enumerators; zero is no valid pixel size.
    return 0;
}

namespace {

// Two samples share three bytes: b0 and b2 hold their upper eight bits, b1 the low four of the
// first in its low nibble and of the second in its high nibble. Samples come out shifted up by
// four. Bytes AB 3C DE give lanes AB3C and DE3C; times 16 and 1, masked and merged, they become
// ABC0 and DE30.
__attribute__((target("ssse3"))) size_t Unpack12To16Vector(const uint8_t* src, uint8_t* dst,
                                                           size_t count)
{
    // Eight samples (four pairs, 12 bytes) per step from a 16-byte load.
    // Lane 2m holds b0:b1 of pair m, lane 2m + 1 holds b2:b1; the upper byte
    // is kept and b1's nibble moved into bits 4-7.
    const __m128i shuffle = _mm_setr_epi8(1, 0, 1, 2, 4, 3, 4, 5, 7, 6, 7, 8, 10, 9, 10, 11);
    const __m128i multiplier = _mm_setr_epi16(16, 1, 16, 1, 16, 1, 16, 1);
    const __m128i highMask = _mm_set1_epi16(static_cast<int16_t>(0xFF00));
    const __m128i nibbleMask = _mm_set1_epi16(0x00F0);
    // Packed length rounded up, since a lone last sample still occupies two bytes: 9 samples take
    // 14.
    const size_t inBytes = (3 * count + 1) / 2;
    size_t i = 0;
    // The load reads 16 bytes for the 12 it uses, so 8 samples alone (12 bytes) do not qualify; 11
    // samples (17 bytes) are the fewest that do. As i is a multiple of 8, 3 * i / 2 is exact and
    // lands on a pair boundary.
    for (; i + 8 <= count && 3 * i / 2 + 16 <= inBytes; i += 8) {
        const __m128i packed = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 3 * i / 2));
        const __m128i lanes = _mm_shuffle_epi8(packed, shuffle);
        const __m128i out =
            _mm_or_si128(_mm_and_si128(lanes, highMask),
                         _mm_and_si128(_mm_mullo_epi16(lanes, multiplier), nibbleMask));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * i), out);
    }
    return i;
}

// The same sixteen samples at a time: the two 12-byte groups go into the two
// 128-bit lanes, where the same in-lane shuffle applies.
__attribute__((target("avx2"))) size_t Unpack12To16Avx2(const uint8_t* src, uint8_t* dst,
                                                        size_t count)
{
    const __m256i shuffle = _mm256_setr_epi8(1, 0, 1, 2, 4, 3, 4, 5, 7, 6, 7, 8, 10, 9, 10, 11, 1,
                                             0, 1, 2, 4, 3, 4, 5, 7, 6, 7, 8, 10, 9, 10, 11);
    const __m256i multiplier =
        _mm256_setr_epi16(16, 1, 16, 1, 16, 1, 16, 1, 16, 1, 16, 1, 16, 1, 16, 1);
    const __m256i highMask = _mm256_set1_epi16(static_cast<int16_t>(0xFF00));
    const __m256i nibbleMask = _mm256_set1_epi16(0x00F0);
    const size_t inBytes = (3 * count + 1) / 2;
    size_t i = 0;
    // The second load starts at byte 12 and ends at 28, hence the margin. Sixteen samples have
    // only 24 bytes; 19 samples, with 29, are the first to allow a step.
    for (; i + 16 <= count && 3 * i / 2 + 28 <= inBytes; i += 16) {
        const uint8_t* in = src + 3 * i / 2;
        const __m256i packed = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 12)), 1);
        const __m256i lanes = _mm256_shuffle_epi8(packed, shuffle);
        const __m256i out =
            _mm256_or_si256(_mm256_and_si256(lanes, highMask),
                            _mm256_and_si256(_mm256_mullo_epi16(lanes, multiplier), nibbleMask));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 2 * i), out);
    }
    return i;
}

// Takes the upper eight bits of each sample, which are bytes 0 and 2 of every triple, and passes
// over the shared nibble byte: AB 3C DE gives AB and DE. The low four bits are cut off, not
// rounded.
__attribute__((target("ssse3"))) size_t Unpack12To8Vector(const uint8_t* src, uint8_t* dst,
                                                          size_t count)
{
    const __m128i shuffle = _mm_setr_epi8(0, 2, 3, 5, 6, 8, 9, 11, -1, -1, -1, -1, -1, -1, -1, -1);
    const size_t inBytes = (3 * count + 1) / 2;
    size_t i = 0;
    for (; i + 8 <= count && 3 * i / 2 + 16 <= inBytes; i += 8) {
        const __m128i packed = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 3 * i / 2));
        // Stores only the lower eight bytes; the zeroed upper half would otherwise spill over the
        // output that follows.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + i), _mm_shuffle_epi8(packed, shuffle));
    }
    return i;
}

// Writes one 12-bit sample in the requested form: 0xABC becomes 0xABC0 as Sample16 and 0xAB in the
// others. GreyFour sets three bytes and leaves the fourth as it was, so a caller that needs a
// value there must write it separately.
void StoreUnpacked(uint8_t* dst, size_t index, uint32_t sample12, Unpack12Output output)
{
    switch (output) {
    case Unpack12Output::Sample16: {
        const uint16_t value = static_cast<uint16_t>(sample12 << 4);
        // The byte copy allows an output address that is not a multiple of two.
        std::memcpy(dst + 2 * index, &value, sizeof value);
        break;
    }
    case Unpack12Output::High8:
        dst[index] = static_cast<uint8_t>(sample12 >> 4);
        break;
    case Unpack12Output::GreyThree:
        dst[3 * index] = dst[3 * index + 1] = dst[3 * index + 2] =
            static_cast<uint8_t>(sample12 >> 4);
        break;
    case Unpack12Output::GreyFour:
        dst[4 * index] = dst[4 * index + 1] = dst[4 * index + 2] =
            static_cast<uint8_t>(sample12 >> 4);
        break;
    }
}

}  // namespace

// Unpacks `count` samples from one contiguous run that starts on a pair boundary. Nothing is
// checked: the source must hold (3 * count + 1) / 2 bytes and the destination count times
// Unpack12BytesPerPixel. A count of zero reads and writes nothing.
void Unpack12(const uint8_t* src, uint8_t* dst, size_t count, Unpack12Output output)
{
    size_t i = 0;
    if (Internal::UseSsse3()) {
        if (output == Unpack12Output::Sample16) {
            i = Internal::UseAvx2() ? Unpack12To16Avx2(src, dst, count) : 0;
            // The AVX2 body stops at a multiple of 16, so the source offset is a whole number of
            // triples and the remaining count describes exactly the bytes that are left.
            i += Unpack12To16Vector(src + 3 * i / 2, dst + 2 * i, count - i);
        } else if (output == Unpack12Output::High8) {
            i = Unpack12To8Vector(src, dst, count);
        }
    }
    // Whatever the vector bodies left, and both grey forms from the start. i is even here, as
    // every vector step advances by 8 or 16, so each turn begins at the first byte of a triple.
    for (; i + 1 < count; i += 2) {
        const uint8_t* pair = src + 3 * i / 2;
        StoreUnpacked(dst, i, uint32_t{pair[0]} << 4 | (pair[1] & 0x0Fu), output);
        StoreUnpacked(dst, i + 1, uint32_t{pair[2]} << 4 | (pair[1] >> 4), output);
    }
    if (i < count) {  // a lone last sample: its pair has no third byte
        // With 9 samples, index 8 reads bytes 12 and 13, the last two of the 14.
        const uint8_t* pair = src + 3 * i / 2;
        StoreUnpacked(dst, i, uint32_t{pair[0]} << 4 | (pair[1] & 0x0Fu), output);
    }
}

}  // namespace Quilvex2::Primitives
