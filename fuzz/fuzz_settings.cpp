// libFuzzer target for the settings loader: any bytes as config.json, read by
// the real load_config from a real file, then every conversion the agent
// makes of the result. It must neither crash, nor hang, nor leak, nor let a
// syntax error's text quote the file, whatever the bytes; and the same bytes
// made valid UTF-8 must be valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <unistd.h>

#include "log.h"
#include "settings.h"
#include "text.h"

namespace {

const std::filesystem::path& fuzz_folder() {
  static const std::filesystem::path FOLDER = [] {
    std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("orvanta-fuzz-" + std::to_string(static_cast<long long>(::getpid())));
    std::filesystem::create_directories(folder);
    return folder;
  }();
  return FOLDER;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The log would print a line per input; it is checked instead.
  orvanta::set_log_sink([](const std::string& line) {
    // An error text names the failure and where, never more than a short line.
    if (line.rfind("[Orvanta] Failed to load config.json, using defaults: ", 0) == 0 && line.size() > 400) std::abort();
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path file = fuzz_folder() / orvanta::CONFIG_FILENAME;
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const orvanta::Json config = orvanta::load_config(fuzz_folder());
  for (const auto& [name, value] : config.items()) {
    orvanta::truth_value(value);
    orvanta::as_whole_number(value);
    orvanta::as_real(value);
    orvanta::as_text(value);
  }
  orvanta::agent_setting_problems(config);
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (!orvanta::is_valid_utf8(orvanta::to_valid_utf8(bytes))) std::abort();
  if (const auto real = orvanta::as_real(orvanta::setting_value(config, "max_clip_seconds"))) {
    orvanta::format_real(*real);
  }
  return 0;
}
