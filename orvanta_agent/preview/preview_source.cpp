// The window's own preview of the camera; see preview_source.h.
#include "preview_source.h"

#include <optional>
#include <utility>

#include "frame_reader.h"
#include "motion_pass.h"

namespace orvanta {

namespace {

// How long a pass waits for its frame before it looks at the stop flag again.
constexpr std::chrono::milliseconds READ_WAIT{500};
// A source that gave no frame is asked again after this, as the loop does.
constexpr std::chrono::milliseconds PAUSE_WITHOUT_FRAME{100};

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

PreviewSource::PreviewSource(CameraSettings camera, long long min_motion_area, PictureHandler on_picture,
                             FailureHandler on_failed, SourceOpener open, std::chrono::milliseconds interval)
    : camera_(std::move(camera)),
      min_motion_area_(min_motion_area),
      on_picture_(std::move(on_picture)),
      on_failed_(std::move(on_failed)),
      open_(std::move(open)),
      interval_(interval) {
  thread_ = std::thread(&PreviewSource::run, this);
}

PreviewSource::~PreviewSource() {
  stop_.set();
  thread_.join();
}

void PreviewSource::run() {
  try {
    FrameReader reader([open = open_, camera = camera_] { return open(camera); });
    MotionImages images;
    cv::Mat frame;
    std::optional<std::chrono::steady_clock::time_point> last_handed;
    while (!stop_.is_set()) {
      const FrameReader::Answer answer = reader.take(frame, stop_, READ_WAIT);
      if (answer == FrameReader::Answer::not_opened) {
        if (on_failed_) on_failed_();
        return;
      }
      if (answer == FrameReader::Answer::no_frame) stop_.wait_for(PAUSE_WITHOUT_FRAME);
      if (answer != FrameReader::Answer::frame) continue;
      // A camera whose size changed starts its background again, as the loop does.
      if (!images.background.empty() && frame.size() != images.background.size()) images.background.release();
      const std::optional<double> motion_area = measure_motion(frame, images);
      if (!motion_area) continue;
      const auto now = std::chrono::steady_clock::now();
      if (last_handed && now - *last_handed < interval_) continue;
      last_handed = now;
      PreviewPass pass = preview_pass(frame, motion_regions(images), *motion_area, min_motion_area_, unix_now());
      std::optional<std::vector<unsigned char>> jpeg = encode_jpeg(pass.image);
      if (!jpeg) continue;
      on_picture_(PreviewPicture{std::move(*jpeg), std::move(pass.figures)});
    }
  } catch (...) {
    // A read or an image step that failed: the camera is given back as the
    // reader goes, and the window told.
    if (on_failed_) on_failed_();
  }
}

}  // namespace orvanta
