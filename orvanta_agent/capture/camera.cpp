// The camera as a frame source: one cv::VideoCapture, shared by the source's
// two functions, released when the task gives the source back.
#include "camera.h"

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "secrets.h"

namespace orvanta {

namespace {

using SteadyClock = std::chrono::steady_clock;

// A video file played as a camera delivers: one frame per frame interval of
// the file's own rate, from its start again after its end.
struct PlayedVideo {
  cv::VideoCapture capture;
  SteadyClock::duration interval;
  SteadyClock::time_point due = SteadyClock::now();

  bool read(cv::Mat& frame) {
    if (!capture.read(frame)) {
      capture.set(cv::CAP_PROP_POS_FRAMES, 0);
      if (!capture.read(frame)) return false;
    }
    // After a pause of the loop the video goes on from now, rather than
    // hurrying through the frames it missed.
    const auto now = SteadyClock::now();
    if (due + interval < now) due = now;
    std::this_thread::sleep_until(due);
    due += interval;
    return true;
  }
};

bool open_with_ffmpeg(cv::VideoCapture& capture, const std::string& url, const CameraTimeouts& timeouts) {
  try {
    capture.open(url, cv::CAP_FFMPEG,
                 {cv::CAP_PROP_OPEN_TIMEOUT_MSEC, static_cast<int>(timeouts.open.count()),
                  cv::CAP_PROP_READ_TIMEOUT_MSEC, static_cast<int>(timeouts.read.count())});
  } catch (const cv::Exception&) {
    capture.release();
  }
  return capture.isOpened();
}

std::optional<FrameSource> open_address(const std::string& url, const CameraTimeouts& timeouts) {
  std::error_code ignored;
  if (std::filesystem::is_regular_file(platform::utf8_to_path(url), ignored)) {
    auto video = std::make_shared<PlayedVideo>();
    if (!open_with_ffmpeg(video->capture, url, timeouts)) return std::nullopt;
    const double rate = video->capture.get(cv::CAP_PROP_FPS);
    video->interval = std::chrono::duration_cast<SteadyClock::duration>(
        std::chrono::duration<double>(rate > 0.0 && rate < 1000.0 ? 1.0 / rate : 0.1));
    return FrameSource{[video](cv::Mat& frame) { return video->read(frame); }, [video] { video->capture.release(); }};
  }
  // A network camera delivers at its own pace.
  auto capture = std::make_shared<cv::VideoCapture>();
  if (!open_with_ffmpeg(*capture, url, timeouts)) return std::nullopt;
  return FrameSource{[capture](cv::Mat& frame) { return capture->read(frame); }, [capture] { capture->release(); }};
}

std::optional<FrameSource> open_device(const CameraSpec& spec) {
  auto camera = std::make_shared<cv::VideoCapture>();
  try {
    camera->open(spec.index, camera_backend());
  } catch (const cv::Exception&) {
    camera->release();
  }
  if (!camera->isOpened()) return std::nullopt;
  request_capture_format(*camera, spec.width, spec.height, spec.fps);
  return FrameSource{[camera](cv::Mat& frame) { return camera->read(frame); }, [camera] { camera->release(); }};
}

}  // namespace

std::string camera_name(const CameraSpec& camera) {
  if (camera.url.empty()) return "camera index " + std::to_string(camera.index);
  return "camera " + url_for_log(camera.url, camera.api_key);
}

std::optional<FrameSource> open_camera_within(const CameraSpec& camera, const CameraTimeouts& timeouts) {
  if (!camera.url.empty()) return open_address(camera.url, timeouts);
  return open_device(camera);
}

std::optional<FrameSource> open_camera(const CameraSpec& camera) {
  return open_camera_within(camera, CameraTimeouts{});
}

}  // namespace orvanta
