// Motion detection on one core: the blur alone in each version against
// OpenCV's; one pass of the motion loop (grey, blur, change mask, dilation,
// contours, blend) on a still scene and on a walking figure, as the loop runs
// it, with OpenCV's blur in place of the loop's, and with every step OpenCV's
// own, counting the image buffers the loop's steady state allocates per pass;
// and the real loop paced at 10 frames a second on a still scene for 10 s, as
// an idle agent runs, with the CPU it takes in percent of one core.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <opencv2/core/mat.hpp>
#include <opencv2/imgproc.hpp>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#endif

#include "clip_writer.h"
#include "blur.h"
#include "motion_pass.h"
#include "motion_loop.h"
#include "opencv_motion_steps.h"
#include "recorder.h"

namespace {

// OpenCV's own choice of threads, taken before the benchmarks set one.
int OPENCV_POOL_THREADS = 0;

// Counts every image buffer OpenCV allocates, then hands the work to its own allocator.
std::atomic<long> IMAGE_ALLOCATIONS{0};

class CountingAllocator : public cv::MatAllocator {
 public:
  cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, size_t* step, cv::AccessFlag flags,
                         cv::UMatUsageFlags usage) const override {
    if (!data) ++IMAGE_ALLOCATIONS;
    return cv::Mat::getStdAllocator()->allocate(dims, sizes, type, data, step, flags, usage);
  }
  bool allocate(cv::UMatData* data, cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
    return cv::Mat::getStdAllocator()->allocate(data, flags, usage);
  }
  void deallocate(cv::UMatData* data) const override { cv::Mat::getStdAllocator()->deallocate(data); }
};

// CPU time of the whole process, every thread of OpenCV's pool included.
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

enum Scene { STILL = 0, MOVING = 1 };

// A scene as a camera sees it: fresh sensor noise in every frame, and on the
// moving scene a dark figure that walks across, well past the threshold.
std::vector<cv::Mat> make_frames(int width, int height, Scene scene) {
  std::vector<cv::Mat> frames;
  cv::RNG rng(7);
  for (int i = 0; i < 16; ++i) {
    cv::Mat frame(height, width, CV_8UC3, cv::Scalar(90, 100, 110));
    cv::Mat noise(height, width, CV_8UC3);
    rng.fill(noise, cv::RNG::NORMAL, 0, 4);
    frame += noise;
    if (scene == MOVING) {
      const int size = height / 4;
      cv::rectangle(frame, cv::Rect((i * width / 20) % (width - size), height / 3, size, size * 2),
                    cv::Scalar(40, 30, 20), cv::FILLED);
    }
    frames.push_back(frame);
  }
  return frames;
}

void BM_Blur(benchmark::State& state, int code) {
  const cv::Mat grey = [&] {
    cv::Mat image;
    cv::cvtColor(make_frames(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), MOVING)[0], image,
                 cv::COLOR_BGR2GRAY);
    return image;
  }();
  cv::Mat blurred;
  const std::vector<orvanta::VectorCode>& usable = orvanta::usable_codes(orvanta::VectorStep::blur);
  if (code >= 0 && std::find(usable.begin(), usable.end(), static_cast<orvanta::VectorCode>(code)) == usable.end()) {
    state.SkipWithError("this CPU cannot run that version");
    return;
  }
  for (auto _ : state) {
    if (code < 0) {
      cv::GaussianBlur(grey, blurred, cv::Size(21, 21), 0);
    } else {
      orvanta::gaussian_blur_21(grey, blurred, static_cast<orvanta::VectorCode>(code));
    }
    benchmark::DoNotOptimize(blurred.data);
  }
}

void opencv_blur(const cv::Mat& src, cv::Mat& dst) { cv::GaussianBlur(src, dst, cv::Size(21, 21), 0); }

// A camera delivers each frame into the loop's one buffer, and the pass then
// finds it freshly written. That delivery is the camera's work, not the pass's,
// and is left out of the time.
const cv::Mat& deliver(benchmark::State& state, const cv::Mat& next, cv::Mat& buffer) {
  state.PauseTiming();
  next.copyTo(buffer);
  state.ResumeTiming();
  return buffer;
}

// One pass with OpenCV's blur in place of the loop's, the rest as the loop does it.
void BM_PassOpenCVBlur(benchmark::State& state) {
  const std::vector<cv::Mat> frames = make_frames(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                                                  static_cast<Scene>(state.range(2)));
  orvanta::MotionImages images;
  std::size_t next = 0;
  cv::Mat frame;
  for (int warm = 0; warm < 3; ++warm) orvanta::measure_motion(frames[next++ % frames.size()], images, opencv_blur);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        orvanta::measure_motion(deliver(state, frames[next++ % frames.size()], frame), images, opencv_blur));
  }
}

// A recorder that detects only: no clip is ever opened.
orvanta::Recorder detecting_recorder() {
  orvanta::RecorderSettings settings;
  settings.min_motion_area = 1LL << 40;
  return orvanta::Recorder(
      settings, orvanta::open_video_writer, [] { return std::chrono::system_clock::now(); },
      [](const std::filesystem::path&) {});
}

// One pass with every step OpenCV's own: the measure of what the loop's own steps save.
void BM_PassOpenCVSteps(benchmark::State& state) {
  const std::vector<cv::Mat> frames = make_frames(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                                                  static_cast<Scene>(state.range(2)));
  orvanta_test::OpenCVMotionImages images;
  std::size_t next = 0;
  cv::Mat frame;
  for (int warm = 0; warm < 3; ++warm) orvanta_test::opencv_motion_pass(frames[next++ % frames.size()], images);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        orvanta_test::opencv_motion_pass(deliver(state, frames[next++ % frames.size()], frame), images));
  }
}

// The real loop, its frames delivered as a camera delivers them.
void BM_Pass(benchmark::State& state) {
  const std::vector<cv::Mat> frames = make_frames(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                                                  static_cast<Scene>(state.range(2)));
  orvanta::Recorder recorder = detecting_recorder();
  orvanta::StopEvent stop;
  std::size_t next = 0;
  long allocations_at_warm = 0;
  orvanta::FrameSource source{[&](cv::Mat& frame) {
                                if (next == 3) allocations_at_warm = IMAGE_ALLOCATIONS.load();
                                if (next >= 3 && !state.KeepRunning()) {
                                  stop.set();
                                  return false;
                                }
                                if (next < 3) {
                                  frames[next++].copyTo(frame);
                                } else {
                                  deliver(state, frames[next++ % frames.size()], frame);
                                }
                                return true;
                              },
                              {}};
  orvanta::MonitorClock clock{[] { return 0.0; }, [] { return std::chrono::system_clock::now(); }, [](double) {}};
  static CountingAllocator counting;
  cv::MatAllocator* const usual = cv::Mat::getDefaultAllocator();
  cv::Mat::setDefaultAllocator(&counting);
  IMAGE_ALLOCATIONS = 0;
  orvanta::run_motion_loop(stop, source, clock, recorder);
  cv::Mat::setDefaultAllocator(usual);
  state.counters["image_allocations_per_pass"] = benchmark::Counter(
      static_cast<double>(IMAGE_ALLOCATIONS.load() - allocations_at_warm) / static_cast<double>(state.iterations()));
}

// The real loop with the real clock (its pause between passes included) on a
// camera that delivers a still 640x480 scene 10 times a second for 10 s.
// range(0): 1 for one OpenCV thread, as the agent runs; 0 for OpenCV's pool.
void BM_IdleLoop(benchmark::State& state) {
  constexpr int FPS = 10;
  constexpr int FRAMES = 10 * FPS;
  const std::vector<cv::Mat> frames = make_frames(640, 480, STILL);
  cv::setNumThreads(state.range(0) == 1 ? 1 : OPENCV_POOL_THREADS);
  for (auto _ : state) {
    orvanta::StopEvent stop;
    int delivered = 0;
    const auto started = std::chrono::steady_clock::now();
    orvanta::FrameSource camera{
        [&](cv::Mat& frame) {
          if (delivered == FRAMES) {
            stop.set();
            return false;
          }
          std::this_thread::sleep_until(started + delivered * std::chrono::milliseconds(1000 / FPS));
          frames[delivered++ % frames.size()].copyTo(frame);
          return true;
        },
        {}};
    orvanta::Recorder recorder = detecting_recorder();
    const double cpu_before = process_cpu_seconds();
    orvanta::run_motion_loop(stop, camera, orvanta::real_clock(), recorder);
    const double cpu = process_cpu_seconds() - cpu_before;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    state.counters["cpu_percent_of_one_core"] = 100.0 * cpu / wall;
  }
  cv::setNumThreads(1);
}

// On a machine shared with other work the fastest of several runs is the
// closest to what the code itself costs: run with --benchmark_repetitions.
double fastest(const std::vector<double>& times) { return *std::min_element(times.begin(), times.end()); }

void camera_sizes(benchmark::internal::Benchmark* benchmark) {
  for (const auto& [width, height] : {std::pair{320, 240}, {640, 480}, {1280, 720}, {1920, 1080}}) {
    benchmark->Args({width, height, STILL});
    benchmark->Args({width, height, MOVING});
  }
  benchmark->ArgNames({"width", "height", "moving"})->ComputeStatistics("min", fastest);
}

void blur_sizes(benchmark::internal::Benchmark* benchmark) {
  for (const auto& [width, height] : {std::pair{320, 240}, {640, 480}, {1280, 720}, {1920, 1080}}) {
    benchmark->Args({width, height});
  }
  benchmark->ArgNames({"width", "height"})->ComputeStatistics("min", fastest);
}

}  // namespace

BENCHMARK_CAPTURE(BM_Blur, opencv, -1)->Apply(blur_sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Blur, plain, static_cast<int>(orvanta::VectorCode::plain))
    ->Apply(blur_sizes)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Blur, sse2, static_cast<int>(orvanta::VectorCode::sse2))
    ->Apply(blur_sizes)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Blur, avx2, static_cast<int>(orvanta::VectorCode::avx2))
    ->Apply(blur_sizes)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Blur, avx512, static_cast<int>(orvanta::VectorCode::avx512))
    ->Apply(blur_sizes)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PassOpenCVSteps)->Apply(camera_sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PassOpenCVBlur)->Apply(camera_sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Pass)->Apply(camera_sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IdleLoop)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("one_thread")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  OPENCV_POOL_THREADS = cv::getNumThreads();
  // One core, as the budgets are stated for.
  cv::setNumThreads(1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
