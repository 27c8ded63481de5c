// Motion detection's row steps with AVX-512 (foundation, byte and word
// instructions, and VBMI's byte permutes). The same arithmetic as the AVX2
// versions, with vectors twice as wide; the grey conversion picks each
// pixel's bytes out of two loads with a single permute. This file alone is
// compiled for them, and runs only where the CPU and the system were found to
// allow them.
#include <immintrin.h>

#include "motion_rows.h"

namespace orvanta::motion_rows {

namespace {

inline __m512i byte_pair(int first, int second) {
  return _mm512_set1_epi16(static_cast<short>((first & 0xFF) | ((second & 0xFF) << 8)));
}

}  // namespace

int grey_row_avx512(const std::uint8_t* bgr, int count, std::uint8_t* grey) {
  // 32 pixels are 96 bytes: one load of bytes 0-63 and one of 32-95. Byte k
  // of the pixels is byte k of the first below 64, else byte k - 32 of the
  // second, which the permute numbers 64 on.
  alignas(64) std::uint8_t blue_green_at[64];
  alignas(64) std::uint8_t red_at[64];
  const auto source = [](int offset) { return static_cast<std::uint8_t>(offset < 64 ? offset : offset - 32 + 64); };
  for (int pixel = 0; pixel < 32; ++pixel) {
    blue_green_at[2 * pixel] = source(3 * pixel);
    blue_green_at[2 * pixel + 1] = source(3 * pixel + 1);
    red_at[2 * pixel] = source(3 * pixel + 2);
    red_at[2 * pixel + 1] = 0;  // zeroed by the mask below
  }
  const __m512i blue_green_order = _mm512_load_si512(blue_green_at);
  const __m512i red_order = _mm512_load_si512(red_at);
  const __mmask64 even_bytes = 0x5555555555555555ULL;
  const __m512i blue_green_high = byte_pair(15, 75);
  const __m512i blue_green_low = byte_pair(-105, 35);
  const __m512i red_high = byte_pair(38, 0);
  const __m512i red_low = byte_pair(70, 0);
  const __m512i rounding = _mm512_set1_epi16(64);
  int x = 0;
  for (; x + 32 <= count; x += 32) {
    const __m512i first = _mm512_loadu_si512(bgr + 3 * x);
    const __m512i second = _mm512_loadu_si512(bgr + 3 * x + 32);
    const __m512i blue_green = _mm512_permutex2var_epi8(first, blue_green_order, second);
    const __m512i red = _mm512_maskz_permutex2var_epi8(even_bytes, first, red_order, second);
    const __m512i high =
        _mm512_add_epi16(_mm512_maddubs_epi16(blue_green, blue_green_high), _mm512_maddubs_epi16(red, red_high));
    const __m512i low =
        _mm512_add_epi16(_mm512_maddubs_epi16(blue_green, blue_green_low), _mm512_maddubs_epi16(red, red_low));
    const __m512i words =
        _mm512_srli_epi16(_mm512_add_epi16(_mm512_add_epi16(high, _mm512_srai_epi16(low, 8)), rounding), 7);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(grey + x), _mm512_cvtepi16_epi8(words));
  }
  return x;
}

int changes_row_avx512(const std::uint8_t* first, const std::uint8_t* second, int count, std::uint8_t limit,
                       std::uint8_t* mask, std::uint8_t* any) {
  const __m512i level = _mm512_set1_epi8(static_cast<char>(limit));
  __mmask64 seen = 0;
  int x = 0;
  for (; x + 64 <= count; x += 64) {
    const __m512i a = _mm512_loadu_si512(first + x);
    const __m512i b = _mm512_loadu_si512(second + x);
    const __m512i difference = _mm512_or_si512(_mm512_subs_epu8(a, b), _mm512_subs_epu8(b, a));
    const __mmask64 set = _mm512_cmpgt_epu8_mask(difference, level);
    _mm512_storeu_si512(mask + x, _mm512_movm_epi8(set));
    seen |= set;
  }
  if (seen != 0) *any = 255;
  return x;
}

int blend_row_avx512(std::uint8_t* background, const std::uint8_t* grey, int count, float keep, float take) {
  const __m512 kept = _mm512_set1_ps(keep);
  const __m512 taken = _mm512_set1_ps(take);
  const __m512 none = _mm512_setzero_ps();
  int x = 0;
  for (; x + 16 <= count; x += 16) {
    const __m512 a =
        _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(background + x))));
    const __m512 b =
        _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(grey + x))));
    // Rounded as the system's default rounding does it, to the nearest with
    // ties to even, and saturated as OpenCV's packing does.
    const __m512i rounded = _mm512_cvtps_epi32(_mm512_fmadd_ps(a, kept, _mm512_fmadd_ps(b, taken, none)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(background + x), _mm512_cvtusepi32_epi8(rounded));
  }
  return x;
}

}  // namespace orvanta::motion_rows
