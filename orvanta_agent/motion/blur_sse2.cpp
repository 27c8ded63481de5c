// The blur's two passes with SSE2, which every x86-64 CPU has.
//
// Vertical: 16 columns at a time; each pair of taps the same distance above
// and below is added first (the kernel is symmetric, and the sum of two bytes
// times a tap stays within 16 bits), then multiplied. Horizontal: 8 columns at
// a time; two neighbouring taps, side by side in memory, are multiplied and
// added in one step into 32-bit sums (pmaddwd), then rounded and packed back
// to bytes.
#include <emmintrin.h>

#include "blur_rows.h"

namespace orvanta::blur_rows {

int vertical_sse2(const std::uint8_t* const* taps, int width, const std::int16_t* kernel, std::int16_t* sums) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i offset = _mm_set1_epi16(static_cast<short>(0x8000));
  __m128i weights[RADIUS + 1];
  for (int i = 0; i <= RADIUS; ++i) weights[i] = _mm_set1_epi16(kernel[i]);
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    const __m128i centre = _mm_loadu_si128(reinterpret_cast<const __m128i*>(taps[RADIUS] + x));
    __m128i low = _mm_mullo_epi16(_mm_unpacklo_epi8(centre, zero), weights[RADIUS]);
    __m128i high = _mm_mullo_epi16(_mm_unpackhi_epi8(centre, zero), weights[RADIUS]);
    for (int i = FIRST_WEIGHTED_TAP; i < RADIUS; ++i) {
      const __m128i above = _mm_loadu_si128(reinterpret_cast<const __m128i*>(taps[i] + x));
      const __m128i below = _mm_loadu_si128(reinterpret_cast<const __m128i*>(taps[2 * RADIUS - i] + x));
      const __m128i pair_low = _mm_add_epi16(_mm_unpacklo_epi8(above, zero), _mm_unpacklo_epi8(below, zero));
      const __m128i pair_high = _mm_add_epi16(_mm_unpackhi_epi8(above, zero), _mm_unpackhi_epi8(below, zero));
      low = _mm_add_epi16(low, _mm_mullo_epi16(pair_low, weights[i]));
      high = _mm_add_epi16(high, _mm_mullo_epi16(pair_high, weights[i]));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + x), _mm_xor_si128(low, offset));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + x + 8), _mm_xor_si128(high, offset));
  }
  return x;
}

int horizontal_sse2(const std::int16_t* padded_sums, int width, const std::int16_t* kernel, std::uint8_t* out) {
  __m128i weight_pairs[RADIUS];
  for (int m = 0; m < RADIUS; ++m) weight_pairs[m] = _mm_set1_epi32(kernel[2 * m] | (kernel[2 * m + 1] << 16));
  const __m128i bias = _mm_set1_epi32(HORIZONTAL_BIAS);
  const __m128i high_words = _mm_set1_epi32(static_cast<int>(0xFFFF0000u));
  int x = 0;
  for (; x + 8 <= width; x += 8) {
    const std::int16_t* row = padded_sums + x;
    __m128i even = bias;
    __m128i odd = bias;
    for (int m = 0; m < RADIUS; ++m) {
      const __m128i even_pairs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 2 * m));
      const __m128i odd_pairs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 2 * m + 1));
      even = _mm_add_epi32(even, _mm_madd_epi16(even_pairs, weight_pairs[m]));
      odd = _mm_add_epi32(odd, _mm_madd_epi16(odd_pairs, weight_pairs[m]));
    }
    const __m128i words = _mm_or_si128(_mm_srli_epi32(even, 16), _mm_and_si128(odd, high_words));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(words, words));
  }
  return x;
}

}  // namespace orvanta::blur_rows
