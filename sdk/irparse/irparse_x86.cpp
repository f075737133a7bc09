// libirparse's x86 kernels, each equal byte for byte to the scalar one. Compiled for the
// baseline; the AVX2 function carries a target attribute and runs only where the processor has it.
#include "irparse_kernels.h"

#if SIMD_X86

namespace {

// Byte q of the swapped picture is source byte q + 2, q or q - 2 as q is 0, 1 or 2 modulo 3:
// three loads, offset by -2, 0 and +2 bytes, each masked to its phase. A vector of v bytes starts
// at phase (k * v) mod 3 in its block of three, so one block of three vectors repeats itself.
template <int v> void phase_masks(uint8_t (*mask)[3][v])
{
    for (int k = 0; k < 3; k++) {
        for (int p = 0; p < v; p++) {
            int phase = (k * v + p) % 3;
            mask[0][k][p] = phase == 0 ? 0xFF : 0; // from q + 2
            mask[1][k][p] = phase == 1 ? 0xFF : 0; // from q
            mask[2][k][p] = phase == 2 ? 0xFF : 0; // from q - 2
        }
    }
}

} // namespace

void irparse_swap13_sse2(const uint8_t* src, size_t count, uint8_t* dst)
{
    uint8_t mask[3][3][16];
    phase_masks<16>(mask);
    __m128i m[3][3];
    for (int r = 0; r < 3; r++) {
        for (int k = 0; k < 3; k++) {
            m[r][k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mask[r][k]));
        }
    }
    size_t bytes = 3 * count;
    // pixel 0 on its own, so that the load 2 bytes back stays inside the source
    size_t s = count > 0 ? 3 : 0;
    irparse_swap13_scalar(src, s / 3, dst);
    for (; s + 48 + 2 <= bytes; s += 48) {
        for (int k = 0; k < 3; k++) {
            const uint8_t* p = src + s + 16 * k;
            __m128i ahead = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2));
            __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            __m128i back = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p - 2));
            __m128i out = _mm_or_si128(
                _mm_and_si128(ahead, m[0][k]),
                _mm_or_si128(_mm_and_si128(here, m[1][k]), _mm_and_si128(back, m[2][k])));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + s + 16 * k), out);
        }
    }
    irparse_swap13_scalar(src + s, count - s / 3, dst + s);
}

SIMD_TARGET_AVX2 void irparse_swap13_avx2(const uint8_t* src, size_t count, uint8_t* dst)
{
    uint8_t mask[3][3][32];
    phase_masks<32>(mask);
    __m256i m[3][3];
    for (int r = 0; r < 3; r++) {
        for (int k = 0; k < 3; k++) {
            m[r][k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mask[r][k]));
        }
    }
    size_t bytes = 3 * count;
    size_t s = count > 0 ? 3 : 0;
    irparse_swap13_scalar(src, s / 3, dst);
    for (; s + 96 + 2 <= bytes; s += 96) {
        for (int k = 0; k < 3; k++) {
            const uint8_t* p = src + s + 32 * k;
            __m256i ahead = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2));
            __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
            __m256i back = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p - 2));
            __m256i out = _mm256_or_si256(
                _mm256_and_si256(ahead, m[0][k]),
                _mm256_or_si256(_mm256_and_si256(here, m[1][k]), _mm256_and_si256(back, m[2][k])));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + s + 32 * k), out);
        }
    }
    irparse_swap13_sse2(src + s, count - s / 3, dst + s);
}

// Sixteen levels become 48 bytes by three byte shuffles: no table load per pixel.
SIMD_TARGET_SSSE3 void irparse_grey3_ssse3(const uint8_t* levels, int count, uint8_t* dst)
{
    const __m128i first = _mm_setr_epi8(0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5);
    const __m128i second = _mm_setr_epi8(5, 5, 6, 6, 6, 7, 7, 7, 8, 8, 8, 9, 9, 9, 10, 10);
    const __m128i third =
        _mm_setr_epi8(10, 11, 11, 11, 12, 12, 12, 13, 13, 13, 14, 14, 14, 15, 15, 15);
    int i = 0;
    for (; i + 16 <= count; i += 16) {
        __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i*>(levels + i));
        uint8_t* out = dst + 3 * i;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(l, first));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_shuffle_epi8(l, second));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), _mm_shuffle_epi8(l, third));
    }
    for (; i < count; i++) {
        dst[3 * i] = dst[3 * i + 1] = dst[3 * i + 2] = levels[i];
    }
}

#endif // SIMD_X86
