// Motion detection's row steps with AVX2 (and FMA for the blend), 32 pixels
// at a time. This file alone is compiled for them, and runs only where the CPU
// and the system were found to allow them.
//
// Grey conversion:
// pmaddubsw multiplies bytes by signed bytes, so each 15-bit weight is split
// into 256 h + l with h and l within a signed byte (3735 = 256 * 15 - 105,
// 19235 = 256 * 75 + 35, 9798 = 256 * 38 + 70). With H and L the weighted sums
// of the h and l parts, the exact OpenCV value (256 H + L + 16384) >> 15 is
// (H + (L >> 8) + 64) >> 7 with an arithmetic shift, and every step fits in
// 16 bits.
#include <immintrin.h>

#include "motion_rows.h"

namespace orvanta::motion_rows {

namespace {

constexpr char NONE = static_cast<char>(0x80);

// Byte pairs for pmaddubsw: a pixel's blue and green side by side, and its red
// beside a zero, for 8 pixels of 24 bytes. The pixels come from two loads,
// one of bytes 0-15 and one of bytes 8-23; each byte is taken from one of them.
struct PairShuffles {
  __m256i blue_green_first, blue_green_second, red_first, red_second;
};

PairShuffles make_shuffles() {
  alignas(32) char masks[4][32];
  // Byte `offset` of the 24 comes from the first load below 16, else from the second.
  const auto place = [&](int first, int at, int offset) {
    masks[first][at] = offset < 16 ? static_cast<char>(offset) : NONE;
    masks[first + 1][at] = offset < 16 ? NONE : static_cast<char>(offset - 8);
  };
  for (int lane = 0; lane < 2; ++lane) {
    for (int pixel = 0; pixel < 8; ++pixel) {
      const int blue = 3 * pixel;
      const int at = lane * 16 + 2 * pixel;
      place(0, at, blue);
      place(0, at + 1, blue + 1);
      place(2, at, blue + 2);
      masks[2][at + 1] = masks[3][at + 1] = NONE;
    }
  }
  const auto load = [&](int i) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(masks[i])); };
  return {load(0), load(1), load(2), load(3)};
}

inline __m256i byte_pair(int first, int second) {
  return _mm256_set1_epi16(static_cast<short>((first & 0xFF) | ((second & 0xFF) << 8)));
}

}  // namespace

int grey_row_avx2(const std::uint8_t* bgr, int count, std::uint8_t* grey) {
  const PairShuffles shuffles = make_shuffles();
  const __m256i blue_green_high = byte_pair(15, 75);
  const __m256i blue_green_low = byte_pair(-105, 35);
  const __m256i red_high = byte_pair(38, 0);
  const __m256i red_low = byte_pair(70, 0);
  const __m256i rounding = _mm256_set1_epi16(64);
  // 16 pixels: 8 in each 128-bit half, in order.
  const auto sixteen = [&](const std::uint8_t* pixels) {
    const __m256i first =
        _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(pixels + 24), reinterpret_cast<const __m128i*>(pixels));
    const __m256i second = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(pixels + 32),
                                               reinterpret_cast<const __m128i*>(pixels + 8));
    const __m256i blue_green = _mm256_or_si256(_mm256_shuffle_epi8(first, shuffles.blue_green_first),
                                               _mm256_shuffle_epi8(second, shuffles.blue_green_second));
    const __m256i red = _mm256_or_si256(_mm256_shuffle_epi8(first, shuffles.red_first),
                                        _mm256_shuffle_epi8(second, shuffles.red_second));
    const __m256i high =
        _mm256_add_epi16(_mm256_maddubs_epi16(blue_green, blue_green_high), _mm256_maddubs_epi16(red, red_high));
    const __m256i low =
        _mm256_add_epi16(_mm256_maddubs_epi16(blue_green, blue_green_low), _mm256_maddubs_epi16(red, red_low));
    return _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(high, _mm256_srai_epi16(low, 8)), rounding), 7);
  };
  int x = 0;
  for (; x + 32 <= count; x += 32) {
    const __m256i packed = _mm256_packus_epi16(sixteen(bgr + 3 * x), sixteen(bgr + 3 * x + 48));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(grey + x), _mm256_permute4x64_epi64(packed, 0xD8));
  }
  return x;
}

int changes_row_avx2(const std::uint8_t* first, const std::uint8_t* second, int count, std::uint8_t limit,
                     std::uint8_t* mask, std::uint8_t* any) {
  const __m256i level = _mm256_set1_epi8(static_cast<char>(limit));
  const __m256i zero = _mm256_setzero_si256();
  __m256i seen = zero;
  int x = 0;
  for (; x + 32 <= count; x += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(first + x));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(second + x));
    const __m256i difference = _mm256_or_si256(_mm256_subs_epu8(a, b), _mm256_subs_epu8(b, a));
    // Within the limit where nothing is left after taking the limit away.
    const __m256i within = _mm256_cmpeq_epi8(_mm256_subs_epu8(difference, level), zero);
    const __m256i set = _mm256_andnot_si256(within, _mm256_set1_epi8(-1));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(mask + x), set);
    seen = _mm256_or_si256(seen, set);
  }
  if (!_mm256_testz_si256(seen, seen)) *any = 255;
  return x;
}

int blend_row_avx2(std::uint8_t* background, const std::uint8_t* grey, int count, float keep, float take) {
  const __m256 kept = _mm256_set1_ps(keep);
  const __m256 taken = _mm256_set1_ps(take);
  const __m256 none = _mm256_setzero_ps();
  // The packs below interleave groups of four pixels; this puts them back.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const auto eight = [&](int at) {
    const __m256 a =
        _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(background + at))));
    const __m256 b =
        _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(grey + at))));
    return _mm256_cvtps_epi32(_mm256_fmadd_ps(a, kept, _mm256_fmadd_ps(b, taken, none)));
  };
  int x = 0;
  for (; x + 32 <= count; x += 32) {
    const __m256i low = _mm256_packs_epi32(eight(x), eight(x + 8));
    const __m256i high = _mm256_packs_epi32(eight(x + 16), eight(x + 24));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(low, high), order);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(background + x), bytes);
  }
  return x;
}

}  // namespace orvanta::motion_rows
