// The camera as a frame source, shared by the source's two functions,
// released when the task gives the source back: a cv::VideoCapture for a
// device or a video file, FFmpeg itself for a network camera.
#include "camera.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <filesystem>
#include <memory>
#include <mutex>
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

// A network camera read with FFmpeg's own calls. OpenCV's FFmpeg back end
// keeps converting at the size the stream had when it opened, so that a camera
// whose resolution is changed would go on giving frames of the old size with a
// sheared picture; here each decoded picture is converted at its own size.
class NetworkStream {
 public:
  NetworkStream() = default;
  NetworkStream(const NetworkStream&) = delete;
  NetworkStream& operator=(const NetworkStream&) = delete;
  ~NetworkStream() { close(); }

  bool open(const std::string& url, const CameraTimeouts& timeouts) {
    static std::once_flag initialised;
    std::call_once(initialised, [] {
      avformat_network_init();
      // Errors only, as OpenCV keeps it: a live stream warns of every damaged picture.
      av_log_set_level(AV_LOG_ERROR);
    });
    read_timeout_ = timeouts.read;
    format_ = avformat_alloc_context();
    if (format_ == nullptr) return false;
    format_->interrupt_callback = {&NetworkStream::past_deadline, this};
    deadline_ = SteadyClock::now() + timeouts.open;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "rtsp_flags", "prefer_tcp", 0);
    const int opened = avformat_open_input(&format_, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (opened < 0 || avformat_find_stream_info(format_, nullptr) < 0) return false;
    const AVCodec* codec = nullptr;
    video_stream_ = av_find_best_stream(format_, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (video_stream_ < 0) return false;
    for (unsigned i = 0; i < format_->nb_streams; ++i) {
      if (static_cast<int>(i) != video_stream_) format_->streams[i]->discard = AVDISCARD_ALL;
    }
    decoder_ = avcodec_alloc_context3(codec);
    if (decoder_ == nullptr || avcodec_parameters_to_context(decoder_, format_->streams[video_stream_]->codecpar) < 0)
      return false;
    decoder_->thread_count = 0;  // as many as the machine has
    packet_ = av_packet_alloc();
    picture_ = av_frame_alloc();
    return avcodec_open2(decoder_, codec, nullptr) >= 0 && packet_ != nullptr && picture_ != nullptr;
  }

  // The next picture in BGR at its own size; false when none came within the
  // read time-out or the stream ended or broke.
  bool read(cv::Mat& frame) {
    if (decoder_ == nullptr) return false;
    deadline_ = SteadyClock::now() + read_timeout_;
    for (;;) {
      const int received = avcodec_receive_frame(decoder_, picture_);
      if (received == 0) return convert(frame);
      if (received != AVERROR(EAGAIN)) return false;
      if (av_read_frame(format_, packet_) < 0) return false;
      // A damaged packet is skipped: the next one may decode.
      if (packet_->stream_index == video_stream_) avcodec_send_packet(decoder_, packet_);
      av_packet_unref(packet_);
    }
  }

  void close() {
    sws_freeContext(converter_);
    converter_ = nullptr;
    av_frame_free(&picture_);
    av_packet_free(&packet_);
    avcodec_free_context(&decoder_);
    avformat_close_input(&format_);
  }

 private:
  static int past_deadline(void* stream) {
    return SteadyClock::now() > static_cast<const NetworkStream*>(stream)->deadline_ ? 1 : 0;
  }

  bool convert(cv::Mat& frame) {
    const int width = picture_->width;
    const int height = picture_->height;
    // Made again only when the picture's size or pixel format differs from the last.
    converter_ = sws_getCachedContext(converter_, width, height, static_cast<AVPixelFormat>(picture_->format), width,
                                      height, AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (converter_ == nullptr) {
      av_frame_unref(picture_);
      return false;
    }
    frame.create(height, width, CV_8UC3);
    uint8_t* const planes[] = {frame.data};
    const int strides[] = {static_cast<int>(frame.step)};
    const int rows = sws_scale(converter_, picture_->data, picture_->linesize, 0, height, planes, strides);
    av_frame_unref(picture_);
    return rows == height;
  }

  AVFormatContext* format_ = nullptr;
  AVCodecContext* decoder_ = nullptr;
  SwsContext* converter_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* picture_ = nullptr;
  int video_stream_ = -1;
  std::chrono::milliseconds read_timeout_{0};
  SteadyClock::time_point deadline_;
};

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
  auto stream = std::make_shared<NetworkStream>();
  if (!stream->open(url, timeouts)) return std::nullopt;
  return FrameSource{[stream](cv::Mat& frame) { return stream->read(frame); }, [stream] { stream->close(); }};
}

std::optional<FrameSource> open_device(const CameraSettings& settings) {
  auto camera = std::make_shared<cv::VideoCapture>();
  try {
    camera->open(settings.index, camera_backend());
  } catch (const cv::Exception&) {
    camera->release();
  }
  if (!camera->isOpened()) return std::nullopt;
  request_capture_format(*camera, settings.width, settings.height, settings.fps);
  return FrameSource{[camera](cv::Mat& frame) { return camera->read(frame); }, [camera] { camera->release(); }};
}

}  // namespace

std::string camera_name(const CameraSettings& camera) {
  if (camera.url.empty()) return "camera index " + std::to_string(camera.index);
  return "camera " + url_for_log(camera.url, camera.api_key);
}

std::optional<FrameSource> open_camera_within(const CameraSettings& camera, const CameraTimeouts& timeouts) {
  if (!camera.url.empty()) return open_address(camera.url, timeouts);
  return open_device(camera);
}

std::optional<FrameSource> open_camera(const CameraSettings& camera) {
  return open_camera_within(camera, CameraTimeouts{});
}

}  // namespace orvanta
