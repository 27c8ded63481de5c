// The real Windows agent watching a recorded room through camera_url, and
// the settings window's preview as the window asks for it: published while
// asked, its picture made by the Windows Imaging Component, and gone when
// the window stops asking.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "clip_writer.h"
#include "orvanta_names.h"
#include "platform.h"
#include "preview_picture.h"
#include "requests.h"
#include "test_support.h"
#include "windows_programs.h"

namespace fs = std::filesystem;
using namespace orvanta_test;

TEST(WindowsPreview, AgentPublishesWhileAskedAndRemovesItAfter) {
  TempDir dir;
  const fs::path folder = install_programs(dir, {"orvanta_agent"});
  // A light square crossing a dark room, by the recorder's own writer.
  const fs::path video = dir.path() / "room.mp4";
  {
    cv::VideoWriter writer = orvanta::build_writer(video, 320, 240, 10);
    ASSERT_TRUE(writer.isOpened());
    for (int i = 0; i < 40; ++i) {
      cv::Mat frame(240, 320, CV_8UC3, cv::Scalar::all(40));
      cv::rectangle(frame, cv::Rect(10 + i * 6, 80, 50, 50), cv::Scalar::all(220), cv::FILLED);
      writer.write(frame);
    }
  }
  const nlohmann::json config = {{"camera_url", platform::path_to_utf8(video)},
                                 {"min_motion_area", 400},
                                 {"transcode_for_browser", false},
                                 {"upload_url", "http://127.0.0.1:9/api/upload.php"}};
  write_file(folder / "config.json", config.dump(2));
  const fs::path agent = folder / "orvanta_agent.exe";
  ProcessGuard process = start(agent);
  ASSERT_TRUE(process.handle);
  HWND window = nullptr;
  ASSERT_TRUE(
      wait_until([&] { return (window = window_of(L"OrvantaMonitoringWindow", agent)) != nullptr; }, PROGRAM_WAIT));

  const fs::path preview = folder / orvanta::names::PREVIEW_FOLDER;
  const fs::path figures_file = preview / orvanta::names::PREVIEW_FIGURES;
  std::optional<orvanta::PreviewFigures> moving;
  auto asked = std::chrono::steady_clock::time_point{};
  // Asked and renewed as the window does it, until the square moves in it.
  ASSERT_TRUE(wait_until(
      [&] {
        if (std::chrono::steady_clock::now() - asked >= std::chrono::seconds(2)) {
          EXPECT_TRUE(orvanta::post_request(folder, {orvanta::RequestKind::preview, std::time(nullptr) + 5}));
          asked = std::chrono::steady_clock::now();
        }
        std::error_code error;
        if (!fs::exists(figures_file, error)) return false;
        moving = orvanta::parse_preview_figures(read_file(figures_file));
        return moving && moving->motion_area > 0.0;
      },
      PROGRAM_WAIT))
      << read_file(folder / "orvanta_agent.log");
  EXPECT_EQ(moving->width, 320);
  EXPECT_EQ(moving->min_motion_area, 400);
  EXPECT_FALSE(moving->boxes.empty());
  const std::string jpeg = read_file(preview / orvanta::names::PREVIEW_IMAGE);
  const auto picture = orvanta::decode_jpeg(std::vector<unsigned char>(jpeg.begin(), jpeg.end()));
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->cols, 320);

  EXPECT_TRUE(wait_until([&] { return !fs::exists(preview); }, PROGRAM_WAIT));
  PostMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_EQ(process.wait_for_exit(), 0);
}
