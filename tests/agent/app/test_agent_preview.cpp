// The real orvanta_agent program, watching a recorded room through
// camera_url, and the settings window's preview as the window asks for it:
// none while nobody asks, the picture and its figures beside the agent while
// a request's lease runs, renewed as the window renews it, and gone when
// the window stops asking.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>

#include "orvanta_names.h"
#include "preview_picture.h"
#include "requests.h"
#include "test_end_to_end_support.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace orvanta_test;

namespace {

std::int64_t unix_now() { return static_cast<std::int64_t>(std::time(nullptr)); }

unsigned mode_of(const fs::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? (status.st_mode & 0777u) : 0u;
}

}  // namespace

TEST(AgentPreview, PublishedOnlyWhileTheWindowAsksAndGoneWhenItStops) {
  TempDir dir;
  const fs::path video = dir.path() / "room.mp4";
  ASSERT_TRUE(make_room_video(video));
  const fs::path agent_dir = dir.path() / "agent";
  fs::create_directories(agent_dir);
  fs::copy_file(program_dir() / "orvanta_agent", agent_dir / "orvanta_agent");
  const nlohmann::json config = {{"camera_url", video.string()},   {"min_motion_area", 400},
                                 {"record_idle_seconds", 600.0},   {"max_clip_seconds", 600.0},
                                 {"transcode_for_browser", false}, {"upload_url", "http://127.0.0.1:9/api/upload.php"}};
  write_file(agent_dir / "config.json", config.dump(2));
  ChildProcess agent(agent_dir / "orvanta_agent", {}, {{"QT_QPA_PLATFORM", "offscreen"}});
  const fs::path folder = agent_dir / orvanta::names::PREVIEW_FOLDER;
  const fs::path figures_file = folder / orvanta::names::PREVIEW_FIGURES;

  // The agent watches and sees the square move; nobody asked for a preview.
  ASSERT_TRUE(agent.wait_for_output([](const std::string& out) {
    return out.find("[REC] Started ") != std::string::npos;
  })) << agent.output();
  EXPECT_FALSE(fs::exists(folder));

  // The window asks, and renews its request every 2 s for 5 s, until it has
  // seen the square move in the preview.
  std::optional<orvanta::PreviewFigures> moving;
  auto asked = std::chrono::steady_clock::time_point{};
  ASSERT_TRUE(wait_until(
      [&] {
        if (std::chrono::steady_clock::now() - asked >= std::chrono::seconds(2)) {
          EXPECT_TRUE(orvanta::post_request(agent_dir, {orvanta::RequestKind::preview, unix_now() + 5}));
          asked = std::chrono::steady_clock::now();
        }
        if (!fs::exists(figures_file)) return false;
        moving = orvanta::parse_preview_figures(read_file(figures_file));
        return moving && moving->motion_area > 0.0;
      },
      PROGRAM_WAIT_LIMIT))
      << agent.output();
  EXPECT_EQ(moving->width, 320);
  EXPECT_EQ(moving->height, 240);
  EXPECT_EQ(moving->min_motion_area, 400);
  EXPECT_FALSE(moving->boxes.empty());
  EXPECT_LE(std::abs(moving->updated_unix - unix_now()), 10);
  const std::string jpeg = read_file(folder / orvanta::names::PREVIEW_IMAGE);
  const auto picture = orvanta::decode_jpeg(std::vector<unsigned char>(jpeg.begin(), jpeg.end()));
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->cols, 320);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(figures_file), 0600u);
  EXPECT_EQ(mode_of(folder / orvanta::names::PREVIEW_IMAGE), 0600u);

  // The window closes: within the lease's last seconds the preview is gone.
  EXPECT_TRUE(wait_until([&] { return !fs::exists(folder); }, PROGRAM_WAIT_LIMIT));
  EXPECT_EQ(agent.output().find("Ignored the request"), std::string::npos) << agent.output();
  ASSERT_EQ(kill(agent.pid(), SIGTERM), 0);
  EXPECT_EQ(agent.wait_for_exit(), 0) << agent.output();
}
