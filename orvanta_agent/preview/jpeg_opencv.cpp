// The preview's JPEG on Linux: OpenCV's own image writer and reader (libjpeg).
#include <opencv2/imgcodecs.hpp>

#include "preview_picture.h"

namespace orvanta {

namespace {

// Enough to judge a threshold by, at a tenth of the bytes of a lossless picture.
constexpr int JPEG_QUALITY = 80;

}  // namespace

std::optional<std::vector<unsigned char>> encode_jpeg(const cv::Mat& bgr) {
  std::vector<unsigned char> bytes;
  try {
    if (!cv::imencode(".jpg", bgr, bytes, {cv::IMWRITE_JPEG_QUALITY, JPEG_QUALITY})) return std::nullopt;
  } catch (const cv::Exception&) {
    return std::nullopt;
  }
  return bytes;
}

std::optional<cv::Mat> decode_jpeg(const std::vector<unsigned char>& jpeg) {
  cv::Mat image;
  try {
    if (!jpeg.empty()) image = cv::imdecode(jpeg, cv::IMREAD_COLOR);
  } catch (const cv::Exception&) {
    return std::nullopt;
  }
  if (image.empty()) return std::nullopt;
  return image;
}

}  // namespace orvanta
