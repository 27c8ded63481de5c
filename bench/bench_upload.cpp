// Posting a 256 MB clip to the test upload service on 127.0.0.1: how fast it
// goes, and how far the process's resident memory rises above where it stood
// when the upload began (from VmRSS and VmHWM in /proc/self/status, the peak
// reset before each upload). The clip is streamed from disk, so the rise must
// stay far below the clip's size; the budget is 8 MB. The server runs in this
// process and counts the bytes without keeping them, so its own buffers are in
// the figure too: for the agent alone it is an upper bound.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "https_test_server.h"
#include "log.h"
#include "upload.h"

namespace {

constexpr std::uint64_t CLIP_SIZE = 256ull << 20;

// A field of /proc/self/status in kB ("VmHWM:     12345 kB"), or -1.
long long read_status_kb(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  }
  return -1;
}

// Sets VmHWM back to the current VmRSS. Where the kernel does not allow it the
// old peak stays, which can only make the measured rise larger.
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

void write_clip(const std::filesystem::path& path) {
  std::mt19937_64 random(42);
  std::vector<std::uint64_t> chunk((1u << 20) / sizeof(std::uint64_t));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (std::uint64_t written = 0; written < CLIP_SIZE; written += chunk.size() * sizeof(std::uint64_t)) {
    std::generate(chunk.begin(), chunk.end(), std::ref(random));
    out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size() * 8));
  }
}

void BM_UploadClip(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  const auto folder =
      std::filesystem::temp_directory_path() / ("orvanta-bench-upload-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(folder);
  const auto clip = folder / "bench_pc_20250314_081502_h264.mp4";
  write_clip(clip);

  orvanta_test::TestServerOptions options;
  options.tls = tls;
  options.kept_bytes = 0;
  orvanta_test::TestServer server(options);
  std::string failure;
  orvanta::set_log_sink([&](const std::string& line) {
    if (line.find("Exception while uploading") != std::string::npos) failure = line;
  });

  double worst_growth_kb = 0;
  for (auto _ : state) {
    reset_peak_memory();
    const long long before_kb = read_status_kb("VmRSS");
    orvanta::upload_clip(clip, {server.url(), "bench-key", false, false, "bench_pc"});
    worst_growth_kb = std::max(worst_growth_kb, static_cast<double>(read_status_kb("VmHWM") - before_kb));
  }
  orvanta::set_log_sink(nullptr);

  for (const auto& request : server.requests()) {
    if (request.parts.size() != 4 || request.parts[3].size != CLIP_SIZE) failure = "the server got a short clip";
  }
  if (!failure.empty()) state.SkipWithError(failure.c_str());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * CLIP_SIZE));
  state.counters["peak_rss_growth_MB"] = worst_growth_kb / 1024.0;
  std::filesystem::remove_all(folder);
}

BENCHMARK(BM_UploadClip)->ArgName("tls")->Arg(1)->Arg(0)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
