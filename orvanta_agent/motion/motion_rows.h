// Row steps of motion detection that have vector versions, one file per
// instruction set. As with the blur's rows, the vector files include nothing
// but this header and the intrinsics, so that no inline function of a library
// compiled for a wider instruction set can end up in code every CPU runs.
#pragma once

#include <cstdint>

namespace orvanta::motion_rows {

// OpenCV's fixed-point grey of a blue-green-red pixel, in 1/32768:
// (3735 b + 19235 g + 9798 r + 16384) >> 15.
constexpr int GREY_BLUE = 3735;
constexpr int GREY_GREEN = 19235;
constexpr int GREY_RED = 9798;
constexpr int GREY_SHIFT = 15;

inline std::uint8_t grey_of(const std::uint8_t* pixel) {
  return static_cast<std::uint8_t>(
      (GREY_BLUE * pixel[0] + GREY_GREEN * pixel[1] + GREY_RED * pixel[2] + (1 << (GREY_SHIFT - 1))) >> GREY_SHIFT);
}

// The grey of pixels [begin, end) of `bgr` into `grey`; the vector versions
// do whole vectors of the first `count` pixels and return how many they did.
void grey_row_plain(const std::uint8_t* bgr, int begin, int end, std::uint8_t* grey);
int grey_row_avx2(const std::uint8_t* bgr, int count, std::uint8_t* grey);
int grey_row_avx512(const std::uint8_t* bgr, int count, std::uint8_t* grey);

// mask[x] = 255 where first[x] and second[x] differ by more than `limit`, else
// 0; `any` becomes nonzero if any pixel is set. Whole vectors from column 0;
// returns the first column left.
int changes_row_avx2(const std::uint8_t* first, const std::uint8_t* second, int count, std::uint8_t limit,
                     std::uint8_t* mask, std::uint8_t* any);
int changes_row_avx512(const std::uint8_t* first, const std::uint8_t* second, int count, std::uint8_t limit,
                       std::uint8_t* mask, std::uint8_t* any);

// OpenCV's cv::addWeighted of two 8-bit images as its vector code computes
// it: in single precision, fma(a, keep, fma(b, take, 0)) rounded to the
// nearest (ties to even) and saturated. Writes over `background`; whole
// vectors from column 0, returns the first column left.
int blend_row_avx2(std::uint8_t* background, const std::uint8_t* grey, int count, float keep, float take);
int blend_row_avx512(std::uint8_t* background, const std::uint8_t* grey, int count, float keep, float take);

}  // namespace orvanta::motion_rows
