// What pre-recording costs an idle agent: the real loop paced at a camera's
// rate on a still scene with sensor noise, with pre_record_seconds 0 and 3,
// at 640x480 and 1280x720, 10 and 30 frames a second, with the frames copied
// in as they are and decoded from JPEG as an MJPEG camera's are. It reports
// the CPU of the whole process in percent of one core, the bytes the kept
// frames take at their most, and how much the process's resident memory grew
// at its most over what it was before the loop started; and the time of
// keeping one frame alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "clip_writer.h"
#include "compact_frames.h"
#include "motion_loop.h"
#include "recorder.h"

namespace {

constexpr double SECONDS_PER_RUN = 6.0;

double process_cpu_seconds() {
#ifdef _WIN32
  FILETIME created, exited, kernel, user;
  GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
  const auto ticks = [](const FILETIME& time) {
    return static_cast<double>((static_cast<unsigned long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
  };
  return (ticks(kernel) + ticks(user)) * 1e-7;
#else
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
#endif
}

// The process's resident memory now, in bytes.
double resident_bytes() {
#ifdef _WIN32
  PROCESS_MEMORY_COUNTERS counters{};
  K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
  return static_cast<double>(counters.WorkingSetSize);
#else
  long pages = 0, resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
#endif
}

// A still scene with fresh sensor noise in every frame: the kept frames'
// coder finds no two alike, as with a real camera.
std::vector<cv::Mat> still_frames(int width, int height) {
  std::vector<cv::Mat> frames;
  cv::RNG rng(11);
  for (int i = 0; i < 16; ++i) {
    cv::Mat frame(height, width, CV_8UC3, cv::Scalar(90, 100, 110));
    cv::rectangle(frame, cv::Rect(width / 5, height / 4, width / 3, height / 2), cv::Scalar(60, 140, 170), cv::FILLED);
    cv::circle(frame, cv::Point(width * 3 / 4, height / 2), height / 6, cv::Scalar(200, 190, 180), cv::FILLED);
    cv::Mat noise(height, width, CV_8UC3);
    rng.fill(noise, cv::RNG::NORMAL, 0, 4);
    frame += noise;
    frames.push_back(frame);
  }
  return frames;
}

// The frames as an MJPEG camera sends them (most USB webcams, most network
// cameras): JPEG pictures, which the capture decodes into each frame. Empty
// where the image library has no JPEG coder.
std::vector<std::vector<std::uint8_t>> as_jpeg(const std::vector<cv::Mat>& frames) {
  std::vector<std::vector<std::uint8_t>> pictures;
  try {
    for (const cv::Mat& frame : frames) {
      pictures.emplace_back();
      if (!cv::imencode(".jpg", frame, pictures.back(), {cv::IMWRITE_JPEG_QUALITY, 90})) return {};
    }
  } catch (const cv::Exception&) {
    return {};
  }
  return pictures;
}

// range: width, height, frames a second, pre_record_seconds, and 1 when the
// camera's work of decoding each frame is counted as the agent's, as it is.
void BM_IdleWithPreRecord(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const int fps = static_cast<int>(state.range(2));
  const std::vector<cv::Mat> frames = still_frames(width, height);
  const bool decoding = state.range(4) == 1;
  const std::vector<std::vector<std::uint8_t>> pictures =
      decoding ? as_jpeg(frames) : std::vector<std::vector<std::uint8_t>>{};
  if (decoding && pictures.empty()) {
    state.SkipWithError("no JPEG coder in this image library");
    return;
  }
  const int frame_count = static_cast<int>(SECONDS_PER_RUN * fps);
  for (auto _ : state) {
    orvanta::RecorderSettings settings;
    settings.min_motion_area = 1LL << 40;  // detect only: no clip opens
    settings.pre_record_seconds = static_cast<double>(state.range(3));
    orvanta::Recorder recorder(
        settings, orvanta::open_video_writer, [] { return std::chrono::system_clock::now(); },
        [](const std::filesystem::path&) {});
    orvanta::StopEvent stop;
    int delivered = 0;
    double kept_most = 0.0, resident_most = 0.0;
    const double resident_before = resident_bytes();
    const auto started = std::chrono::steady_clock::now();
    orvanta::FrameSource camera{
        [&](cv::Mat& frame) {
          if (delivered == frame_count) {
            stop.set();
            return false;
          }
          std::this_thread::sleep_until(started + delivered * std::chrono::microseconds(1000000 / fps));
          if (decoding) {
            cv::imdecode(pictures[delivered++ % pictures.size()], cv::IMREAD_COLOR, &frame);
          } else {
            frames[delivered++ % frames.size()].copyTo(frame);
          }
          return true;
        },
        {}};
    const double cpu_before = process_cpu_seconds();
    orvanta::run_motion_loop(stop, camera, orvanta::real_clock(), recorder, [&](const orvanta::MotionSample&) {
      kept_most = std::max(kept_most, static_cast<double>(recorder.kept_bytes()));
      if (delivered % fps == 0) resident_most = std::max(resident_most, resident_bytes());
    });
    const double cpu = process_cpu_seconds() - cpu_before;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    state.counters["cpu_percent_of_one_core"] = 100.0 * cpu / wall;
    state.counters["kept_MB_most"] = kept_most / 1e6;
    state.counters["resident_growth_MB_most"] = std::max(0.0, resident_most - resident_before) / 1e6;
  }
}

// Keeping one frame alone (its coding), against the motion pass's budget.
void BM_KeepFrame(benchmark::State& state) {
  const std::vector<cv::Mat> frames = still_frames(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  orvanta::CompactFrames kept;
  double time = 0.0;
  for (auto _ : state) {
    kept.keep(time, frames[static_cast<std::size_t>(time * 10) % frames.size()]);
    kept.drop_before(time - 3.0);
    time += 0.1;
  }
  state.counters["bytes_per_frame"] = static_cast<double>(kept.bytes()) / static_cast<double>(kept.count());
}

void cases(benchmark::internal::Benchmark* benchmark) {
  for (const auto& [width, height] : {std::pair{640, 480}, {1280, 720}}) {
    for (int fps : {10, 30}) {
      for (int decoding : {0, 1}) {
        for (int pre_record : {0, 3}) benchmark->Args({width, height, fps, pre_record, decoding});
      }
    }
  }
  benchmark->ArgNames({"width", "height", "fps", "pre_record_seconds", "camera_decodes"});
}

}  // namespace

BENCHMARK(BM_KeepFrame)->Args({640, 480})->Args({1280, 720})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IdleWithPreRecord)->Apply(cases)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // One core, as the agent runs.
  cv::setNumThreads(1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
