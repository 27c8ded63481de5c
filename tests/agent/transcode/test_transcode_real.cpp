// Browser transcoding with the real encoder: a clip from the recorder's writer
// goes in, and what comes out must be what a browser streams: H.264 in
// yuv420p, with the index (moov) ahead of the media data (mdat).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "clip_writer.h"
#include "platform.h"
#include "settings.h"
#include "test_support.h"
#include "transcode.h"

namespace fs = std::filesystem;

namespace {

constexpr int CLIP_FRAMES = 20;

// A moving block on a grey field, written by the recorder's own writer.
void record_clip(const fs::path& path) {
  cv::VideoWriter writer = orvanta::build_writer(path, 640, 480, 10);
  ASSERT_TRUE(writer.isOpened());
  for (int i = 0; i < CLIP_FRAMES; ++i) {
    cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(90, 90, 90));
    cv::rectangle(frame, cv::Rect(20 + 25 * i, 200, 80, 80), cv::Scalar(20, 200, 240), cv::FILLED);
    writer.write(frame);
  }
}

// The types of the file's top-level boxes, in file order.
std::vector<std::string> top_level_boxes(const fs::path& path) {
  std::vector<std::string> types;
  std::ifstream in(path, std::ios::binary);
  const std::uint64_t file_size = fs::file_size(path);
  std::uint64_t at = 0;
  while (at + 8 <= file_size) {
    in.seekg(static_cast<std::streamoff>(at));
    unsigned char header[16] = {};
    in.read(reinterpret_cast<char*>(header), 8);
    std::uint64_t size = 0;
    for (int i = 0; i < 4; ++i) size = size << 8 | header[i];
    types.emplace_back(reinterpret_cast<char*>(header + 4), 4);
    if (size == 1) {  // a 64-bit size follows the type
      in.read(reinterpret_cast<char*>(header + 8), 8);
      size = 0;
      for (int i = 8; i < 16; ++i) size = size << 8 | header[i];
    } else if (size == 0) {  // the box runs to the end of the file
      break;
    }
    if (size < 8) break;
    at += size;
  }
  return types;
}

// ffprobe's view of the first video stream, as name=value pairs.
std::map<std::string, std::string> probe_video(const fs::path& path) {
  const auto ffprobe = platform::find_on_search_path("ffprobe");
  if (!ffprobe) return {};
  const platform::RunResult run =
      platform::run_program(*ffprobe, {"-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                                       "stream=codec_name,pix_fmt,nb_read_frames", "-of", "default=noprint_wrappers=1",
                                       platform::path_to_utf8(path)});
  std::map<std::string, std::string> fields;
  std::istringstream lines(run.stdout_text);
  for (std::string line; std::getline(lines, line);) {
    // ffprobe.exe ends its lines with CRLF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto equals = line.find('=');
    if (equals != std::string::npos) fields[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return fields;
}

TEST(TranscodeRealEncoder, RecordedClipBecomesAStreamableH264Copy) {
  const orvanta_test::TempDir root;
  const orvanta::TranscodeChoice choice{platform::find_on_search_path("ffmpeg"), true};
  ASSERT_TRUE(choice.encoder) << "ffmpeg is not on the program search path";

  // A folder name outside ASCII: the paths must reach the encoder as UTF-8.
  const fs::path clips = root.path() /
                         platform::utf8_to_path(
                             "\xc3\x9c"
                             "berwachung") /
                         "clips";
  fs::create_directories(clips);
  const fs::path src = clips / "office_pc_1_20250314_081502.mp4";
  record_clip(src);
  ASSERT_TRUE(fs::exists(src));
  // The recorded clip is not yet streamable, or the test would prove nothing.
  ASSERT_NE(probe_video(src)["codec_name"], "h264");

  const orvanta_test::LogCapture capture;
  const fs::path sent = orvanta::transcode_to_h264(src, choice);

  EXPECT_EQ(sent, clips / "office_pc_1_20250314_081502_h264.mp4") << capture.text();
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(clips)) files.push_back(entry.path());
  EXPECT_EQ(files, std::vector<fs::path>{sent});

  const auto video = probe_video(sent);
  EXPECT_EQ(video.at("codec_name"), "h264");
  EXPECT_EQ(video.at("pix_fmt"), "yuv420p");
  EXPECT_EQ(video.at("nb_read_frames"), std::to_string(CLIP_FRAMES));

  const std::vector<std::string> boxes = top_level_boxes(sent);
  const auto moov = std::find(boxes.begin(), boxes.end(), "moov");
  const auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
  ASSERT_NE(moov, boxes.end());
  ASSERT_NE(mdat, boxes.end());
  EXPECT_LT(moov - boxes.begin(), mdat - boxes.begin());
}

}  // namespace
