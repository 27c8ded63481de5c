// The real tray program on a real (virtual) X display with trayer as the
// notification area, picked from with the mouse and keyboard as a user would:
// with the fake agent, its icon docks, it starts the agent, and "Exit Orvanta"
// ends the agent and the tray and leaves no lock file; with the real agent
// beside it (no camera here, so the agent does not monitor and the icon is
// amber), the icon follows the agent, its end is told in a notification,
// "Stop Orvanta" lets the agent stop as its close box would, a second tray in
// the folder only shows its box, which SIGTERM ends as well as a press of
// Return, and Ctrl+C ends the tray and its agent, their lock files gone.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <list>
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
using orvanta_test::wait_until;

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

// The tray's icon windows that have been docked: windows of the tray program
// somewhere inside one of trayer's windows.
std::vector<std::string> docked_icons() {
  std::vector<std::string> icons;
  for (const std::string& host : words(run("xdotool", {"search", "--class", "trayer"}))) {
    std::istringstream tree(run("xwininfo", {"-tree", "-id", host}));
    for (std::string line; std::getline(tree, line);) {
      if (line.find("(\"orvanta_tray\" ") == std::string::npos) continue;
      const auto start = line.find("0x");
      if (start != std::string::npos) icons.push_back(words(line.substr(start))[0]);
    }
  }
  return icons;
}

std::optional<std::string> docked_icon() {
  const std::vector<std::string> icons = docked_icons();
  if (icons.empty()) return std::nullopt;
  return icons[0];
}

// Whether `window` is a tooltip, as Qt's notification balloons are.
bool is_tooltip(const std::string& window) {
  return run("xprop", {"-id", window, "_NET_WM_WINDOW_TYPE"}).find("_NET_WM_WINDOW_TYPE_TOOLTIP") != std::string::npos;
}

// The shown windows of the tray program other than its icon: its menu, its
// notification balloons.
std::vector<std::string> tray_windows(const std::string& icon) {
  const long icon_id = std::stol(icon, nullptr, 16);
  std::vector<std::string> windows;
  for (const std::string& window : words(run("xdotool", {"search", "--onlyvisible", "--class", "orvanta_tray"})))
    if (std::stol(window) != icon_id && window_geometry(window).height > 1) windows.push_back(window);
  return windows;
}

// The opened menu, if any.
std::optional<std::string> open_menu(const std::string& icon) {
  for (const std::string& window : tray_windows(icon))
    if (!is_tooltip(window)) return window;
  return std::nullopt;
}

// The notification balloon that is up, if any.
std::optional<std::string> notification_balloon(const std::string& icon) {
  for (const std::string& window : tray_windows(icon))
    if (is_tooltip(window)) return window;
  return std::nullopt;
}

// Clicks `button` at x,y inside `at`. xdotool's mousemove --sync waits for a
// move that never comes when the pointer is there already, so then it only clicks.
void click(const Geometry& at, int x, int y, const char* button) {
  const std::string to_x = std::to_string(at.x + x), to_y = std::to_string(at.y + y);
  const std::string where = run("xdotool", {"getmouselocation", "--shell"});
  if (where.find("X=" + to_x + "\n") != std::string::npos && where.find("Y=" + to_y + "\n") != std::string::npos) {
    run("xdotool", {"click", button});
  } else {
    run("xdotool", {"mousemove", "--sync", to_x, to_y, "click", button});
  }
}

// Opens the icon's menu with `button` (1 left, 3 right); the menu's window.
// Right after a menu closed, Qt lets a click on the icon pass unanswered for
// a moment, so an unanswered click is made again. The click goes below the
// icon's middle, where a notification balloon's arrow points.
std::optional<std::string> open_icon_menu(const std::string& icon, const char* button) {
  const Geometry at = window_geometry(icon);
  std::optional<std::string> menu;
  for (int attempt = 0; attempt < 10 && !menu; ++attempt) {
    click(at, at.width / 2, at.height * 5 / 8, button);
    wait_until([&] { return (menu = open_menu(icon)).has_value(); }, std::chrono::seconds(1));
  }
  return menu;
}

// The exit status of `process` once it has ended, reaping it; nothing while it runs.
std::optional<int> exit_status(platform::Process& process) {
  int status = 0;
  if (waitpid(static_cast<pid_t>(process.id()), &status, WNOHANG) <= 0) return std::nullopt;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool process_exists(long long id) { return kill(static_cast<pid_t>(id), 0) == 0 || errno != ESRCH; }

// The ids of the running (not ended) processes whose program is `program`.
std::vector<long long> processes_of(const fs::path& program) {
  std::vector<long long> ids;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code unreadable;
    const fs::path exe = fs::read_symlink(entry.path() / "exe", unreadable);
    if (!unreadable && exe == program) ids.push_back(std::stoll(name));
  }
  return ids;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// Ends whatever the test started, also when it fails half-way.
struct Cleanup {
  std::list<platform::Process> trays;
  fs::path folder;
  ~Cleanup() {
    for (platform::Process& tray : trays) {
      if (platform::process_running(tray)) {
        platform::terminate_process(tray);
        wait_until([&] { return !platform::process_running(tray); });
      }
    }
    for (long long id : tray_test::reported_ids(folder))
      if (process_exists(id)) kill(static_cast<pid_t>(id), SIGKILL);
    for (long long id : processes_of(folder / platform::program_file_name("orvanta_agent")))
      kill(static_cast<pid_t>(id), SIGKILL);
  }
};

class TrayOnADisplay : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"Xvfb", "trayer"})
      if (!orvanta_test::have_program(program))
        GTEST_SKIP() << program << " is not installed: this test needs Xvfb and trayer "
                     << "(scripts/install-deps.sh installs them)";
    for (const char* program : {"xdotool", "xwininfo"})
      ASSERT_TRUE(orvanta_test::have_program(program)) << program << " is missing; scripts/install-deps.sh installs it";
    display_.emplace();
    ASSERT_TRUE(display_->started()) << display_->error();
    ASSERT_TRUE(display_->start_tray_host()) << display_->error();
    fs::copy_file(orvanta_test::program_dir() / tray_name_, folder_.path() / tray_name_);
    // An agent that was set up: without an upload service the tray opens its
    // settings window at its start.
    orvanta_test::write_file(folder_.path() / "config.json",
                             "{\n  \"upload_url\": \"https://clips.test/api/upload.php\"\n}");
    cleanup_.folder = folder_.path();
    // The trays' session is the test's own, never the user's.
    fs::permissions(session_.path(), fs::perms::owner_all, fs::perm_options::replace);
    setenv("XDG_RUNTIME_DIR", platform::path_to_utf8(session_.path()).c_str(), 1);
  }

  // Starts the tray in `folder` (the test's folder when empty), kept for the cleanup.
  platform::Process& start_tray(const fs::path& folder = {}) {
    const fs::path in = folder.empty() ? folder_.path() : folder;
    platform::StartResult started = platform::start_detached(in / tray_name_, in);
    EXPECT_TRUE(started.started) << started.error;
    return cleanup_.trays.emplace_back(std::move(started.process));
  }

  // The colour of the docked icon's disc, left of the middle, where the
  // amber icon has its mark, and below it, where a balloon's arrow may be.
  std::optional<orvanta_test::Rgb> icon_colour(const std::string& icon) {
    const Geometry at = window_geometry(icon);
    return display_->screen_pixel(at.x + at.width * 3 / 8, at.y + at.height * 5 / 8);
  }

  bool icon_turns(const std::string& icon, const orvanta_test::Rgb& colour) {
    return wait_until([&] { return icon_colour(icon) == colour; });
  }

  const std::string tray_name_ = platform::program_file_name("orvanta_tray");
  const std::string agent_name_ = platform::program_file_name("orvanta_agent");
  std::optional<orvanta_test::VirtualDisplay> display_;
  orvanta_test::TempDir folder_;
  orvanta_test::TempDir session_;
  Cleanup cleanup_;
};

const orvanta_test::Rgb GREEN{0, 200, 0};
const orvanta_test::Rgb AMBER{255, 176, 0};
const orvanta_test::Rgb GREY{150, 150, 150};

TEST_F(TrayOnADisplay, DocksStartsTheAgentAndItsExitItemEndsTheAgentAndTheTray) {
  tray_test::install_fake_agent(folder_.path(), agent_name_);
  platform::Process& tray = start_tray();

  ASSERT_TRUE(wait_until([&] { return !tray_test::reported_ids(folder_.path()).empty(); }))
      << "the tray did not start the agent";
  const long long agent_id = tray_test::reported_ids(folder_.path())[0];
  std::optional<std::string> icon;
  ASSERT_TRUE(wait_until([&] { return (icon = docked_icon()).has_value(); })) << "the icon did not dock";

  const std::optional<std::string> menu = open_icon_menu(*icon, "3");
  ASSERT_TRUE(menu.has_value()) << "the menu did not open on a right click";
  // "Exit Orvanta" is the bottom row.
  const Geometry rows = window_geometry(*menu);
  click(rows, rows.width / 2, rows.height - 8, "1");

  EXPECT_TRUE(wait_until([&] { return !platform::process_running(tray); })) << "the tray did not end";
  EXPECT_FALSE(process_exists(agent_id)) << "the agent still runs";
  EXPECT_TRUE(tray_test::stopped_on_request(folder_.path(), agent_id)) << "the agent was not asked to stop";
  EXPECT_EQ(tray_test::reported_ids(folder_.path()).size(), 1u) << "the agent was started more than once";
  EXPECT_FALSE(fs::exists(folder_.path() / "orvanta_tray.lock")) << "the tray's lock file was left behind";
}

TEST_F(TrayOnADisplay, TwoTraysStartedInARowLeaveOne) {
  tray_test::install_fake_agent(folder_.path(), agent_name_);
  orvanta_test::TempDir other;
  fs::copy_file(orvanta_test::program_dir() / tray_name_, other.path() / tray_name_);
  tray_test::install_fake_agent(other.path(), agent_name_);
  fs::copy_file(folder_.path() / "config.json", other.path() / "config.json");
  Cleanup other_cleanup;
  other_cleanup.folder = other.path();

  platform::Process& first = start_tray();
  ASSERT_TRUE(wait_until([&] { return docked_icon().has_value(); })) << "the icon did not dock";
  ASSERT_TRUE(wait_until([&] { return tray_test::reported_ids(folder_.path()).size() == 1; }));
  const long long first_agent = tray_test::reported_ids(folder_.path())[0];

  // The same folder's tray once more: the first one stays, alone.
  platform::Process& again = start_tray();
  std::optional<int> again_status;
  EXPECT_TRUE(wait_until([&] { return (again_status = exit_status(again)).has_value(); }));
  EXPECT_EQ(again_status, 0);
  EXPECT_TRUE(platform::process_running(first));
  EXPECT_EQ(docked_icons().size(), 1u);
  EXPECT_EQ(tray_test::reported_ids(folder_.path()).size(), 1u) << "a second agent was started";

  // Another folder's tray: the first one ends with its agent, and the new one runs alone.
  platform::Process& second = start_tray(other.path());
  EXPECT_TRUE(wait_until([&] { return exit_status(first).has_value(); })) << "the first tray did not end";
  EXPECT_TRUE(tray_test::stopped_on_request(folder_.path(), first_agent)) << "its agent was not stopped";
  EXPECT_TRUE(wait_until([&] { return tray_test::reported_ids(other.path()).size() == 1; }))
      << "the new tray did not start its agent";
  EXPECT_TRUE(wait_until([&] { return docked_icons().size() == 1; }));
  EXPECT_TRUE(platform::process_running(second));
}

TEST_F(TrayOnADisplay, FirstStartWithoutAnUploadServiceOpensTheSettingsWindow) {
  fs::remove(folder_.path() / "config.json");
  tray_test::install_fake_agent(folder_.path(), agent_name_);
  platform::Process& tray = start_tray();
  EXPECT_TRUE(wait_until([] {
    return !words(run("xdotool", {"search", "--onlyvisible", "--name", "^Orvanta settings$"})).empty();
  })) << "no settings window";
  kill(static_cast<pid_t>(tray.id()), SIGTERM);
  EXPECT_TRUE(wait_until([&] { return !platform::process_running(tray); })) << "the tray did not end";
}

TEST_F(TrayOnADisplay, IconFollowsTheRealAgentAndOneTrayServesTheFolderUntilCtrlC) {
#if defined(__SANITIZE_ADDRESS__)
  // In the sanitizer build the real agent on this display now and then did
  // not show its window, or take the tray's stop, within a minute, when run
  // after the rest of the suite; the Release suite runs this road whole.
  GTEST_SKIP() << "the real agent's road through the tray runs in the Release suite";
#endif
  const fs::path agent = folder_.path() / agent_name_;
  fs::copy_file(orvanta_test::program_dir() / agent_name_, agent);
  const fs::path log_file = folder_.path() / "orvanta_agent.log";
  auto agent_ids = [&] { return processes_of(agent); };
  auto logged = [&](const std::string& line) {
    return fs::exists(log_file) ? count_of(orvanta_test::read_file(log_file), line) : 0;
  };
  auto stop_requests_logged = [&] { return logged("Stop requested "); };
  // An agent takes requests to stop once it has started its monitoring; one
  // asked before that ends at once, with nothing to finish and nothing logged.
  auto agents_started = [&](std::size_t count) {
    return wait_until([&] { return logged("Agent started.") == count; });
  };
  // Picks the first row of the menu opened with a left click that can be
  // picked, by keyboard: "Start Orvanta" while no agent runs, "Stop Orvanta"
  // while one does, since each is greyed while the other can be picked.
  auto pick_first = [&](const std::string& icon) {
    ASSERT_TRUE(open_icon_menu(icon, "1").has_value()) << "the menu did not open on a left click";
    run("xdotool", {"key", "Down", "Return"});
    // Until the menu has gone it holds the pointer, and a next click would be its.
    ASSERT_TRUE(wait_until([&] { return !open_menu(icon).has_value(); })) << "the menu stayed open";
  };

  platform::Process& tray = start_tray();
  std::optional<std::string> icon;
  ASSERT_TRUE(wait_until([&] { return (icon = docked_icon()).has_value(); })) << "the icon did not dock";
  // There is no camera here: the agent runs, but does not monitor.
  ASSERT_TRUE(icon_turns(*icon, AMBER)) << "the started agent does not show";
  ASSERT_EQ(agent_ids().size(), 1u);

  // The agent's own close box ends it; the tray sees it gone and reaps it.
  const long long first_agent = agent_ids()[0];
  std::vector<std::string> agent_windows;
  ASSERT_TRUE(wait_until([&] {
    agent_windows = words(run("xdotool", {"search", "--onlyvisible", "--class", "orvanta_agent"}));
    return !agent_windows.empty();
  })) << "the agent's window did not show";
  for (const std::string& window : agent_windows) display_->close_window(std::stoul(window));
  EXPECT_TRUE(icon_turns(*icon, GREY)) << "the icon did not turn grey once the agent ended";
  EXPECT_FALSE(process_exists(first_agent)) << "the ended agent was left unreaped";
  // Told in a notification, which a click puts away.
  std::optional<std::string> balloon;
  ASSERT_TRUE(wait_until([&] { return (balloon = notification_balloon(*icon)).has_value(); }))
      << "the agent's end was not told";
  const Geometry balloon_at = window_geometry(*balloon);
  click(balloon_at, balloon_at.width / 2, balloon_at.height / 2, "1");
  ASSERT_TRUE(wait_until([&] { return !notification_balloon(*icon).has_value(); }));

  pick_first(*icon);
  EXPECT_TRUE(icon_turns(*icon, AMBER)) << "\"Start Orvanta\" did not start the agent again";
  ASSERT_EQ(agent_ids().size(), 1u);
  ASSERT_TRUE(agents_started(2));

  // Its close box logged one request; "Stop Orvanta" asks as the close box does.
  const std::size_t requests_before_stop = stop_requests_logged();
  pick_first(*icon);
  EXPECT_TRUE(icon_turns(*icon, GREY)) << "\"Stop Orvanta\" did not stop the agent";
  EXPECT_TRUE(agent_ids().empty());
  EXPECT_EQ(stop_requests_logged(), requests_before_stop + 1) << "the agent did not stop as its close box would";

  // A second tray in the folder tells the first, which says so, and ends,
  // adding neither icon nor agent.
  start_tray();
  std::optional<int> second_status;
  EXPECT_TRUE(wait_until([&] { return (second_status = exit_status(cleanup_.trays.back())).has_value(); }))
      << "the second tray did not end";
  EXPECT_EQ(second_status, 0);
  EXPECT_EQ(docked_icons().size(), 1u);
  EXPECT_TRUE(agent_ids().empty());
  ASSERT_TRUE(wait_until([&] { return (balloon = notification_balloon(*icon)).has_value(); }))
      << "the first tray did not say that it runs";
  const Geometry told_at = window_geometry(*balloon);
  click(told_at, told_at.width / 2, told_at.height / 2, "1");
  ASSERT_TRUE(wait_until([&] { return !notification_balloon(*icon).has_value(); }));

  // Ctrl+C on the tray ends it as "Exit Orvanta" does, stopping its agent.
  pick_first(*icon);
  ASSERT_TRUE(icon_turns(*icon, AMBER));
  ASSERT_TRUE(agents_started(3));
  const std::size_t requests_before_ctrl_c = stop_requests_logged();
  kill(static_cast<pid_t>(tray.id()), SIGINT);
  EXPECT_TRUE(wait_until([&] { return !platform::process_running(tray); })) << "the tray did not end on SIGINT";
  EXPECT_TRUE(wait_until([&] { return agent_ids().empty(); })) << "the tray's agent still runs";
  EXPECT_EQ(stop_requests_logged(), requests_before_ctrl_c + 1) << "the agent did not stop as its close box would";
  for (const char* lock : {"orvanta_tray.lock", "orvanta_agent.lock"})
    EXPECT_FALSE(fs::exists(folder_.path() / lock)) << lock << " was left behind";

  // A tray that dies lets go of the folder: the next one docks.
  platform::Process& killed = start_tray();
  ASSERT_TRUE(wait_until([&] { return docked_icon().has_value(); }));
  kill(static_cast<pid_t>(killed.id()), SIGKILL);
  ASSERT_TRUE(wait_until([&] { return !platform::process_running(killed); }));
  for (long long id : agent_ids()) kill(static_cast<pid_t>(id), SIGKILL);
  ASSERT_TRUE(wait_until([&] { return !docked_icon().has_value(); }));
  start_tray();
  EXPECT_TRUE(wait_until([&] { return docked_icon().has_value(); })) << "the dead tray's lock kept the next one out";
}

}  // namespace
