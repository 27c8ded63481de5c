// The frames of the last few seconds, kept compactly while no clip is open,
// so that a clip that opens can begin with what came before its motion.
//
// A raw frame at 1280x720 takes 2.7 MB; each is kept instead as one picture
// of MPEG-4 Part 2 coded on its own (intra only), some 15 to 350 kB by the
// scene's detail, with the time it came at. The coder is FFmpeg's, which the agent already holds
// for network cameras on every OS (the image library built for Windows
// brings no JPEG coder). A frame the coder cannot take (an odd size) is kept
// as it is. Whatever the scene, they take at most 64 MB: beyond it the oldest
// go.
//
// Errors: nothing here logs or throws; a frame that cannot be coded or
// decoded again is kept raw or left out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

namespace orvanta {

class CompactFrames {
 public:
  CompactFrames();
  ~CompactFrames();
  CompactFrames(const CompactFrames&) = delete;
  CompactFrames& operator=(const CompactFrames&) = delete;

  // Keeps a copy of the colour frame that came at `time` (seconds). A frame
  // of another size than the kept ones replaces them all.
  void keep(double time, const cv::Mat& frame);
  // Lets go of the frames that came before `time`.
  void drop_before(double time);
  void clear();

  bool empty() const { return frames_.empty(); }
  std::size_t count() const { return frames_.size(); }
  double first_time() const { return frames_.front().time; }
  // The size of the kept frames.
  cv::Size size() const { return size_; }
  // What the kept frames take, in bytes.
  std::size_t bytes() const { return bytes_; }

  // Every kept frame as a colour frame, oldest first, with its time; then
  // none is kept any more.
  void take_all(const std::function<void(double time, const cv::Mat& frame)>& use);

 private:
  struct Kept {
    double time = 0.0;
    std::vector<std::uint8_t> coded;  // the coded picture, or empty when `raw` holds the frame
    cv::Mat raw;
  };
  struct Coder;
  void drop_oldest();

  std::deque<Kept> frames_;
  std::size_t bytes_ = 0;
  cv::Size size_;
  std::unique_ptr<Coder> coder_;
};

}  // namespace orvanta
