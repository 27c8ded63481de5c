// The agent's upload worker with 2,000 clips waiting in its folder and the
// upload service away, as after a long outage with resend_failed_clips on:
// how long its start takes (from the thread's start to the first try
// failing, the whole folder planned), how far the process's resident memory
// rises, and the CPU it uses while it waits for the service (the budget:
// under 0.5 % of one core, that is no busy loop).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "fake_ffmpeg_mp4.h"
#include "log.h"
#include "upload_worker.h"

namespace {

namespace fs = std::filesystem;

constexpr int WAITING_CLIPS = 2000;

long long read_status_kb(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  }
  return -1;
}

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_WorkerWithClipsWaiting(benchmark::State& state) {
  orvanta::set_log_sink([](const std::string&) {});
  const fs::path dir = fs::temp_directory_path() / ("orvanta-bench-waiting-" + std::to_string(::getpid()));
  fs::create_directories(dir / "clips");
  const std::string clip = fake_mp4(std::string(4096, 'm'));
  for (int i = 0; i < WAITING_CLIPS; ++i) {
    std::ofstream(dir / "clips" / ("bench_pc_20270101_" + std::to_string(100000 + i) + ".mp4"), std::ios::binary)
        << clip;
  }
  for (auto _ : state) {
    orvanta::UploadWork work;
    work.transcoding = orvanta::TranscodeChoice{std::nullopt, false};
    // Nothing listens on port 9: the service is away.
    work.target = orvanta::UploadTarget{"http://127.0.0.1:9/api/upload.php", "key", false, true, "bench_pc"};
    work.clips_dir = dir / "clips";
    work.refused_file = dir / "orvanta_refused.json";
    work.resend_failed_clips = true;
    orvanta::UploadQueue queue;
    orvanta::Health health;
    const long long rss_before = read_status_kb("VmRSS");
    const auto started = std::chrono::steady_clock::now();
    std::thread worker([&] { orvanta::upload_worker(queue, work, health); });
    while (!health.snapshot().next_try) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double start_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const long long rss_after = read_status_kb("VmRSS");
    const double cpu_before = process_cpu_seconds();
    const auto rest_start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double rest_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - rest_start).count();
    const double cpu_rest = process_cpu_seconds() - cpu_before;
    queue.put(std::nullopt);
    worker.join();
    state.counters["start_ms"] = start_seconds * 1000;
    state.counters["rss_rise_kb"] = static_cast<double>(rss_after - rss_before);
    state.counters["cpu_at_rest_percent"] = 100.0 * cpu_rest / rest_seconds;
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_WorkerWithClipsWaiting)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
