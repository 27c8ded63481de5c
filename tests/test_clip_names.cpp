// Clip file names: the stamp and the counter that keeps names apart, names
// that stay portable and short enough, the claim that two writers cannot
// share, and the name of the transcoded copy.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "clip_names.h"
#include "platform.h"
#include "test_support.h"
#include "text.h"

using namespace orvanta;
using orvanta_test::TempDir;

TEST(ClipPath, NeverOverwritesAndKeepsFileNamesPortable) {
  TempDir dir;
  const auto when = std::chrono::system_clock::from_time_t(1741940102);
  const std::tm local = platform::local_time(1741940102);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
  const std::string s = stamp;

  EXPECT_EQ(compose_clip_path(dir.path(), "office_pc_1", when).filename().string(), "office_pc_1_" + s + ".mp4");
  EXPECT_EQ(compose_clip_path(dir.path(), "a\\b/c:d*e?f\"g<h>i|j\tk", when).filename().string(),
            "a_b_c_d_e_f_g_h_i_j_k_" + s + ".mp4");

  orvanta_test::write_file(dir.path() / ("office_pc_1_" + s + ".mp4"), "");
  EXPECT_EQ(compose_clip_path(dir.path(), "office_pc_1", when).filename().string(), "office_pc_1_" + s + "_2.mp4");
  // A transcoded copy left from an earlier failed upload counts as taken too.
  orvanta_test::write_file(dir.path() / ("office_pc_1_" + s + "_2_h264.mp4"), "");
  EXPECT_EQ(compose_clip_path(dir.path(), "office_pc_1", when).filename().string(), "office_pc_1_" + s + "_3.mp4");
}

TEST(ClipPath, LongPcIdIsCutInTheFileNameOnly) {
  TempDir dir;
  const auto when = std::chrono::system_clock::from_time_t(1741940102);
  // 250 bytes, then a two-byte letter where the cut falls.
  std::string pc_id(218, 'p');
  pc_id += "\xC3\xA9";
  pc_id += std::string(60, 'q');
  std::vector<std::filesystem::path> clips;
  for (int i = 0; i < 3; ++i) clips.push_back(compose_clip_path(dir.path(), pc_id, when));
  for (const auto& clip : clips) {
    SCOPED_TRACE(clip.filename().string());
    EXPECT_LE(transcoded_path(clip).filename().string().size(), 255u);
    EXPECT_EQ(clip.filename().string().rfind(std::string(218, 'p'), 0), 0u);
    EXPECT_EQ(to_valid_utf8(clip.filename().string()), clip.filename().string()) << "cut inside a character";
    EXPECT_TRUE(std::filesystem::exists(clip)) << "the name is claimed";
  }
  EXPECT_NE(clips[0], clips[1]);
  EXPECT_NE(clips[1], clips[2]);
}

// Two writers (two agents on one folder) asking for names in the same second
// never get the same one: the name is claimed by creating the file.
TEST(ClipPath, TwoWritersNeverClaimTheSameName) {
  TempDir dir;
  const auto when = std::chrono::system_clock::from_time_t(1741940102);
  constexpr int PER_WRITER = 200;
  std::vector<std::filesystem::path> claimed[2];
  std::atomic<int> ready{0};
  const auto writer = [&](int index) {
    ++ready;
    while (ready.load() < 2) {
    }
    for (int i = 0; i < PER_WRITER; ++i) claimed[index].push_back(compose_clip_path(dir.path(), "office_pc_1", when));
  };
  std::thread first(writer, 0), second(writer, 1);
  first.join();
  second.join();
  std::set<std::filesystem::path> names(claimed[0].begin(), claimed[0].end());
  names.insert(claimed[1].begin(), claimed[1].end());
  EXPECT_EQ(names.size(), 2u * PER_WRITER);
}

TEST(ClipPath, TheTranscodedCopyHasH264BeforeTheExtensionAndIsToldApart) {
  struct Case {
    const char* clip;
    const char* copy;
    bool clip_is_a_copy;
  };
  const Case cases[] = {
      {"office_pc_1_20250314_081502.mp4", "office_pc_1_20250314_081502_h264.mp4", false},
      {"office_pc_1_20250314_081502_2.mp4", "office_pc_1_20250314_081502_2_h264.mp4", false},
      {"office_pc_1_20250314_081502_h264.mp4", "office_pc_1_20250314_081502_h264_h264.mp4", true},
      {"b\xC3\xBCro_20250314_081502.mp4", "b\xC3\xBCro_20250314_081502_h264.mp4", false},
      {"h264.mp4", "h264_h264.mp4", false},
      {"_h264", "_h264_h264", true},
  };
  const std::filesystem::path folder = std::filesystem::path("clips folder");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clip);
    const std::filesystem::path clip = folder / platform::utf8_to_path(c.clip);
    EXPECT_EQ(transcoded_path(clip), folder / platform::utf8_to_path(c.copy));
    EXPECT_EQ(is_transcoded_copy(clip), c.clip_is_a_copy);
    EXPECT_TRUE(is_transcoded_copy(transcoded_path(clip)));
  }
}
