// The user's pause: kept in its file so that it outlasts a restart, taken
// over (or found over) by the next agent, and asked for through the request
// channel.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent_requests.h"
#include "orvanta_names.h"
#include "pause.h"
#include "request_watcher.h"
#include "requests.h"
#include "test_support.h"

using namespace orvanta;
using orvanta_test::TempDir;

namespace {

constexpr std::int64_t NOW = 1800000000;

struct KeptCase {
  const char* name;
  std::string file;
  std::optional<UserPause> pause;
  bool file_stays;
};

TEST(PauseFile, NextAgentTakesOverAPauseThatLastsAndRemovesOneThatIsOver) {
  const std::vector<KeptCase> cases = {
      {"until resumed", R"({"until": null})", UserPause{}, true},
      {"until a time to come", R"({"until": 1800000600})", UserPause{1800000600}, true},
      {"until a time that has passed", R"({"until": 1799999999})", std::nullopt, false},
      {"until now", R"({"until": 1800000000})", std::nullopt, false},
      {"not a pause", R"({"until": "soon"})", std::nullopt, false},
      {"not JSON", "{\"until\":", std::nullopt, false},
  };
  for (const KeptCase& c : cases) {
    TempDir dir;
    const auto file = dir.path() / names::PAUSE_FILE;
    orvanta_test::write_file(file, c.file);
    PauseControl pause;
    pause.keep_in(file, NOW);
    EXPECT_EQ(pause.at(NOW), c.pause) << c.name;
    EXPECT_EQ(std::filesystem::exists(file), c.file_stays) << c.name;
  }
}

TEST(PauseFile, HoldsThePauseWhileItLastsAndGoesWithIt) {
  TempDir dir;
  const auto file = dir.path() / names::PAUSE_FILE;
  PauseControl pause;
  pause.keep_in(file, NOW);
  EXPECT_FALSE(std::filesystem::exists(file));

  pause.pause(0);
  EXPECT_EQ(parse_pause_file(orvanta_test::read_file(file)), UserPause{});
  pause.resume();
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(pause.at(NOW), std::nullopt);

  // A timed pause ends at its time, and its file with it.
  pause.pause(NOW + 900);
  EXPECT_EQ(parse_pause_file(orvanta_test::read_file(file)), UserPause{NOW + 900});
  EXPECT_EQ(pause.at(NOW + 899), UserPause{NOW + 900});
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(pause.at(NOW + 900), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(file));

  // One agent's pause until resumed is the next one's.
  pause.pause(0);
  PauseControl next;
  next.keep_in(file, NOW + 86400 * 30);
  EXPECT_EQ(next.at(NOW + 86400 * 30), UserPause{});
}

TEST(PauseRequests, PauseAndResumeComeThroughTheRequestChannel) {
  TempDir dir;
  PauseControl pause;
  pause.keep_in(dir.path() / names::PAUSE_FILE, NOW);
  RequestTargets targets;
  targets.pause = &pause;
  RequestWatcher watcher(dir.path(), request_handlers(targets), std::chrono::milliseconds(10));
  ASSERT_TRUE(post_request(dir.path(), {RequestKind::pause, NOW + 3600}));
  EXPECT_TRUE(orvanta_test::wait_until([&] { return pause.at(NOW) == UserPause{NOW + 3600}; }));
  ASSERT_TRUE(post_request(dir.path(), {RequestKind::resume, 0}));
  EXPECT_TRUE(orvanta_test::wait_until([&] { return !pause.at(NOW); }));
  ASSERT_TRUE(post_request(dir.path(), {RequestKind::pause, 0}));
  EXPECT_TRUE(orvanta_test::wait_until([&] { return pause.at(NOW) == UserPause{}; }));
}

}  // namespace
