// One pass of the motion loop (grey, blur, difference, threshold, dilate,
// contours, blend) on camera-sized frames, and how many image buffers the
// steady state allocates per pass (it should be none: buffers are reused).
#include <benchmark/benchmark.h>

#include <atomic>

#include <opencv2/core/mat.hpp>
#include <opencv2/imgproc.hpp>

#include "monitor.h"

namespace {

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

// A noisy scene in which a figure walks, as a camera sees it.
std::vector<cv::Mat> make_frames(int width, int height) {
  std::vector<cv::Mat> frames;
  cv::RNG rng(7);
  for (int i = 0; i < 16; ++i) {
    cv::Mat frame(height, width, CV_8UC3, cv::Scalar(90, 100, 110));
    cv::Mat noise(height, width, CV_8UC3);
    rng.fill(noise, cv::RNG::NORMAL, 0, 4);
    frame += noise;
    const int size = height / 4;
    cv::rectangle(frame, cv::Rect((i * width / 20) % (width - size), height / 3, size, size * 2),
                  cv::Scalar(30, 40, 200), cv::FILLED);
    frames.push_back(frame);
  }
  return frames;
}

void BM_MotionLoopPass(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const std::vector<cv::Mat> frames = make_frames(width, height);
  orvanta::AgentSettings settings;
  settings.min_motion_area = 1LL << 40;  // detection only: no clip is written
  orvanta::StopEvent stop;
  std::size_t next = 0;
  long allocations_at_warm = 0;
  // Frames are handed over by reference, as the camera's read fills one buffer.
  orvanta::FrameSource source{[&](cv::Mat& frame) {
                                if (next == 3) allocations_at_warm = IMAGE_ALLOCATIONS.load();
                                if (next >= 3 && !state.KeepRunning()) {
                                  stop.set();
                                  return false;
                                }
                                frames[next++ % frames.size()].copyTo(frame);
                                return true;
                              },
                              {}};
  orvanta::MonitorClock clock{[] { return 0.0; }, [] { return std::chrono::system_clock::now(); }, [](double) {}};
  static CountingAllocator counting;
  cv::MatAllocator* const usual = cv::Mat::getDefaultAllocator();
  cv::Mat::setDefaultAllocator(&counting);
  IMAGE_ALLOCATIONS = 0;
  orvanta::run_motion_loop(stop, settings, source, clock);
  cv::Mat::setDefaultAllocator(usual);
  state.counters["image_allocations_per_pass"] = benchmark::Counter(
      static_cast<double>(IMAGE_ALLOCATIONS.load() - allocations_at_warm) / static_cast<double>(state.iterations()));
}

}  // namespace

BENCHMARK(BM_MotionLoopPass)->Args({640, 480})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // One core, as the budget is stated for.
  cv::setNumThreads(1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
