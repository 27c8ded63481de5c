// How long the real encoder takes to make the browser copy of one full-length
// clip: 30 s at 640x480 and 10 fps, the recorder's defaults, written by the
// recorder's own writer. The clip is a camera-like scene (a still textured
// room with sensor noise and one figure crossing it), since flat synthetic
// frames would encode unrealistically fast. Wall time is what counts: the
// work happens in the encoder's process, not in this one.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include <opencv2/imgproc.hpp>

#include "clip_writer.h"
#include "log.h"
#include "platform.h"
#include "settings.h"
#include "transcode.h"

namespace fs = std::filesystem;

namespace {

constexpr int WIDTH = 640;
constexpr int HEIGHT = 480;
constexpr int FPS = 10;
constexpr int CLIP_SECONDS = 30;

bool record_clip(const fs::path& path) {
  cv::VideoWriter writer = orvanta::build_writer(path, WIDTH, HEIGHT, FPS);
  if (!writer.isOpened()) return false;
  cv::Mat room(HEIGHT, WIDTH, CV_8UC3);
  cv::randu(room, cv::Scalar::all(40), cv::Scalar::all(200));
  cv::GaussianBlur(room, room, cv::Size(15, 15), 0);
  cv::Mat noise(HEIGHT, WIDTH, CV_8SC3);
  cv::Mat frame;
  for (int i = 0; i < CLIP_SECONDS * FPS; ++i) {
    cv::randn(noise, cv::Scalar::all(0), cv::Scalar::all(4));
    cv::add(room, noise, frame, cv::noArray(), CV_8UC3);
    const int x = (i * 3) % (WIDTH + 120) - 120;
    cv::ellipse(frame, cv::Point(x + 60, 260), cv::Size(45, 120), 0, 0, 360, cv::Scalar(60, 80, 150), cv::FILLED);
    writer.write(frame);
  }
  return true;
}

void BM_TranscodeFullLengthClip(benchmark::State& state) {
  const fs::path dir =
      fs::temp_directory_path() / ("orvanta-bench-transcode-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  const fs::path recorded = dir / "recorded.mp4";
  const fs::path src = dir / "office_pc_1_20250314_081502.mp4";

  orvanta::set_log_sink([](const std::string&) {});
  const orvanta::TranscodeChoice transcoding{platform::find_on_search_path("ffmpeg"), true};
  if (!transcoding.encoder)
    state.SkipWithError("ffmpeg is not on the program search path");
  else if (!record_clip(recorded))
    state.SkipWithError("the clip writer did not open");

  for (auto _ : state) {
    state.PauseTiming();
    fs::copy_file(recorded, src, fs::copy_options::overwrite_existing);
    state.ResumeTiming();
    const fs::path sent = orvanta::transcode_to_h264(src, transcoding);
    state.PauseTiming();
    if (sent == src) {
      state.SkipWithError("the encoder did not produce the copy");
      break;
    }
    fs::remove(sent);
    state.ResumeTiming();
  }
  state.counters["clip_s"] = CLIP_SECONDS;

  orvanta::set_log_sink(nullptr);
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}
BENCHMARK(BM_TranscodeFullLengthClip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
