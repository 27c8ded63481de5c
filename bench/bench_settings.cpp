// How long start-up spends on the settings file at its largest: 1 MiB of
// (a) 100,000 distinct members, (b) one long text, (c) arrays nested 64 deep
// over and over, (d) one large object and then many small ones beside it.
// The budget is 0.1 s for each; a file over 1 MiB is refused unread, so
// these are the worst a user's file can cost.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "log.h"
#include "settings.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t FILE_BYTES = 1024 * 1024;

std::string many_members() {
  std::string text = "{";
  for (int i = 0; text.size() < FILE_BYTES - 32; ++i) text += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
  return text + "}";
}

std::string one_long_text() { return "{\"pad\": \"" + std::string(FILE_BYTES - 11, 'a') + "\"}"; }

std::string deep_arrays() {
  // 64 levels with the object and the outer array.
  const std::string nest = std::string(62, '[') + std::string(62, ']');
  std::string text = "{\"x\": [";
  while (text.size() + 2 * nest.size() + 3 <= FILE_BYTES) text += nest + ",";
  return text + nest + "]}";
}

std::string large_then_small_objects() {
  std::string text = "{\"large\": {";
  for (int i = 0; i < 50000; ++i) text += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
  text += "}, \"small\": [";
  while (text.size() < FILE_BYTES - 16) text += "{\"a\":{}},";
  return text + "{}]}";
}

void load_settings_file(benchmark::State& state, const std::string& content) {
  const fs::path dir = fs::temp_directory_path() / "orvanta-bench-settings";
  fs::create_directories(dir);
  std::ofstream(dir / orvanta::CONFIG_FILENAME, std::ios::binary | std::ios::trunc) << content;
  orvanta::set_log_sink([](const std::string&) {});
  for (auto _ : state) {
    const orvanta::Json config = orvanta::load_config(dir);
    if (config.size() < 15) state.SkipWithError("the file was refused");
    benchmark::DoNotOptimize(config);
  }
  orvanta::set_log_sink(nullptr);
  state.counters["bytes"] = static_cast<double>(content.size());
  fs::remove_all(dir);
}

void BM_ManyMembers(benchmark::State& state) { load_settings_file(state, many_members()); }
void BM_OneLongText(benchmark::State& state) { load_settings_file(state, one_long_text()); }
void BM_DeepArrays(benchmark::State& state) { load_settings_file(state, deep_arrays()); }
void BM_LargeThenSmallObjects(benchmark::State& state) { load_settings_file(state, large_then_small_objects()); }

}  // namespace

BENCHMARK(BM_ManyMembers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneLongText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeepArrays)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeThenSmallObjects)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
