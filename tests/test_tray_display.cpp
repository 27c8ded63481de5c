// The real tray program on a real (virtual) X display with trayer as the
// notification area: its icon docks, it starts the agent, and "Exit Orvanta"
// picked from the icon's menu with the mouse ends the agent and the tray.
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "display.h"
#include "platform.h"
#include "test_support.h"
#include "test_tray_fake_agent.h"

namespace {

namespace fs = std::filesystem;
using tray_test::wait_until;

std::string run(const std::string& program, const std::vector<std::string>& args) {
  const auto path = platform::find_on_search_path(program);
  if (!path) return "";
  return platform::run_program(*path, args).stdout_text;
}

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> result;
  for (std::string word; in >> word;) result.push_back(word);
  return result;
}

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

// Where a window is on the screen, from xdotool's shell-style report.
Geometry window_geometry(const std::string& window) {
  std::map<std::string, int> values;
  std::istringstream in(run("xdotool", {"getwindowgeometry", "--shell", window}));
  for (std::string line; std::getline(in, line);) {
    const auto equals = line.find('=');
    if (equals != std::string::npos) values[line.substr(0, equals)] = std::atoi(line.c_str() + equals + 1);
  }
  return {values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]};
}

// The tray's icon window once it has been docked: a window of the tray
// program somewhere inside one of trayer's windows.
std::optional<std::string> docked_icon() {
  for (const std::string& host : words(run("xdotool", {"search", "--class", "trayer"}))) {
    std::istringstream tree(run("xwininfo", {"-tree", "-id", host}));
    for (std::string line; std::getline(tree, line);) {
      if (line.find("(\"orvanta_tray\" ") == std::string::npos) continue;
      const auto start = line.find("0x");
      if (start != std::string::npos) return words(line.substr(start))[0];
    }
  }
  return std::nullopt;
}

// A shown window of the tray program other than its icon: the opened menu.
std::optional<std::string> open_menu(const std::string& icon) {
  const long icon_id = std::stol(icon, nullptr, 16);
  for (const std::string& window : words(run("xdotool", {"search", "--onlyvisible", "--class", "orvanta_tray"})))
    if (std::stol(window) != icon_id && window_geometry(window).height > 1) return window;
  return std::nullopt;
}

bool process_exists(long long id) { return kill(static_cast<pid_t>(id), 0) == 0 || errno != ESRCH; }

// Ends whatever the test started, also when it fails half-way.
struct Cleanup {
  platform::Process tray;
  fs::path folder;
  ~Cleanup() {
    if (platform::process_running(tray)) {
      platform::terminate_process(tray);
      wait_until([&] { return !platform::process_running(tray); });
    }
    platform::release_process(tray);
    for (long long id : tray_test::reported_ids(folder))
      if (process_exists(id)) kill(static_cast<pid_t>(id), SIGKILL);
  }
};

TEST(TrayOnADisplay, DocksStartsTheAgentAndItsExitItemEndsTheAgentAndTheTray) {
  for (const char* program : {"Xvfb", "trayer"})
    if (!orvanta_test::have_program(program))
      GTEST_SKIP() << program << " is not installed: this test needs Xvfb and trayer "
                   << "(scripts/install-deps.sh installs them)";
  for (const char* program : {"xdotool", "xwininfo"})
    ASSERT_TRUE(orvanta_test::have_program(program)) << program << " is missing; scripts/install-deps.sh installs it";

  orvanta_test::VirtualDisplay display;
  ASSERT_TRUE(display.started()) << display.error();
  ASSERT_TRUE(display.start_tray_host()) << display.error();

  orvanta_test::TempDir folder;
  const std::string tray_name = platform::program_file_name("orvanta_tray");
  fs::copy_file(orvanta_test::program_dir() / tray_name, folder.path() / tray_name);
  tray_test::install_fake_agent(folder.path(), platform::program_file_name("orvanta_agent"));

  Cleanup cleanup;
  cleanup.folder = folder.path();
  platform::StartResult started = platform::start_detached(folder.path() / tray_name, folder.path());
  ASSERT_TRUE(started.started) << started.error;
  cleanup.tray = started.process;

  ASSERT_TRUE(wait_until([&] { return !tray_test::reported_ids(folder.path()).empty(); }))
      << "the tray did not start the agent";
  const long long agent_id = tray_test::reported_ids(folder.path())[0];
  std::optional<std::string> icon;
  ASSERT_TRUE(wait_until([&] { return (icon = docked_icon()).has_value(); })) << "the icon did not dock";

  const Geometry at = window_geometry(*icon);
  ASSERT_GT(at.width, 0);
  run("xdotool", {"mousemove", "--sync", std::to_string(at.x + at.width / 2), std::to_string(at.y + at.height / 2),
                  "click", "3"});
  std::optional<std::string> menu;
  ASSERT_TRUE(wait_until([&] { return (menu = open_menu(*icon)).has_value(); })) << "the menu did not open";

  // "Exit Orvanta" is the bottom row.
  const Geometry rows = window_geometry(*menu);
  run("xdotool", {"mousemove", "--sync", std::to_string(rows.x + rows.width / 2),
                  std::to_string(rows.y + rows.height - 8), "click", "1"});

  EXPECT_TRUE(wait_until([&] { return !platform::process_running(cleanup.tray); })) << "the tray did not end";
  EXPECT_FALSE(process_exists(agent_id)) << "the agent still runs";
  EXPECT_EQ(tray_test::reported_ids(folder.path()).size(), 1u) << "the agent was started more than once";
}

}  // namespace
