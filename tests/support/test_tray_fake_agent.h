// The fake agent (tests/helpers/fake_agent.cpp) as the tray's tests use it:
// copied into a folder under the agent's file name, started by the tray,
// found again through the report it writes, made to write a status file,
// asked to end by itself or held while it stops, and telling whether it ended
// on a request to stop.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform.h"
#include "test_support.h"

namespace tray_test {

enum class StopRequests { honoured, ignored };

// Copies the fake agent into `folder` as `file_name`, with any libraries that
// sit beside the original (a cross-built program may need its runtime DLLs).
inline std::filesystem::path install_fake_agent(const std::filesystem::path& folder, const std::string& file_name,
                                                StopRequests stop_requests = StopRequests::honoured) {
  const std::filesystem::path helpers = orvanta_test::test_programs_dir() / "helpers";
  std::filesystem::create_directories(folder);
  const std::filesystem::path target = folder / file_name;
  std::filesystem::copy_file(helpers / platform::program_file_name("fake_agent"), target,
                             std::filesystem::copy_options::overwrite_existing);
  for (const auto& entry : std::filesystem::directory_iterator(helpers))
    if (entry.path().extension() == ".dll")
      std::filesystem::copy_file(entry.path(), folder / entry.path().filename(),
                                 std::filesystem::copy_options::skip_existing);
  if (stop_requests == StopRequests::ignored) orvanta_test::write_file(folder / "ignore-stop-requests", "");
  return target;
}

inline std::filesystem::path report_file(const std::filesystem::path& folder, long long id) {
  return folder / ("started-" + std::to_string(id) + ".txt");
}

// The working folder the fake agent with process id `id` reports from
// `folder`, once it has; nothing when it does not report within 20 seconds.
inline std::optional<std::filesystem::path> wait_for_report(const std::filesystem::path& folder, long long id) {
  const std::filesystem::path report = report_file(folder, id);
  // Until the line end: under load, wine has been seen to show the renamed
  // report before its content can be read.
  std::string text;
  const bool whole = orvanta_test::wait_until([&] {
    std::error_code ignored;
    text = std::filesystem::exists(report, ignored) ? orvanta_test::read_file(report) : "";
    return !text.empty() && text.back() == '\n';
  });
  if (!whole) return std::nullopt;
  text.pop_back();
  return platform::utf8_to_path(text);
}

// The process ids of every fake agent that has reported in `folder`.
inline std::vector<long long> reported_ids(const std::filesystem::path& folder) {
  std::vector<long long> ids;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("started-", 0) == 0) ids.push_back(std::stoll(name.substr(8)));
  }
  return ids;
}

// True when the fake agent with process id `id` in `folder` ended because it
// was asked to stop, rather than by being terminated.
inline bool stopped_on_request(const std::filesystem::path& folder, long long id) {
  return std::filesystem::exists(folder / ("stopped-" + std::to_string(id) + ".txt"));
}

// Asks the fake agent with process id `id` in `folder` to end by itself,
// with `exit_code`.
inline void ask_to_end(const std::filesystem::path& folder, long long id, int exit_code = 0) {
  orvanta_test::write_file(folder / ("quit-" + std::to_string(id) + ".txt"), std::to_string(exit_code));
}

// Has the fake agent in `folder` write its status file with `members` (a JSON
// object's members, without the braces) and its own pid and time; true once
// it has.
inline bool write_agent_status(const std::filesystem::path& folder, const std::string& members) {
  const std::filesystem::path next = folder / "status-next.json";
  orvanta_test::write_file(folder / "status-next.partial", "{" + members + "}");
  std::filesystem::rename(folder / "status-next.partial", next);
  return orvanta_test::wait_until([&] {
    std::error_code ignored;
    return !std::filesystem::exists(next, ignored);
  });
}

// While it lives, a fake agent in `folder` that is asked to stop waits before
// it does, as an agent finishing its clip would.
class HeldStop {
 public:
  explicit HeldStop(std::filesystem::path folder) : hold_(std::move(folder) / "hold-stop") {
    orvanta_test::write_file(hold_, "");
  }
  ~HeldStop() { release(); }
  HeldStop(const HeldStop&) = delete;
  HeldStop& operator=(const HeldStop&) = delete;
  void release() {
    std::error_code ignored;
    std::filesystem::remove(hold_, ignored);
  }

 private:
  std::filesystem::path hold_;
};

}  // namespace tray_test
