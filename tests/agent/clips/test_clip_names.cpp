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
#include "fake_ffmpeg_mp4.h"
#include "platform.h"
#include "status_file.h"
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
  // Marks that change the order text is shown in would make a name pass for
  // another ("desk" + U+202E + "4pm.exe" shows as "deskexe.mp4").
  EXPECT_EQ(compose_clip_path(dir.path(),
                              "desk\u202E4pm.exe\u200E\u200F\u202A\u202B\u202C\u202D\u2066\u2067\u2068\u2069", when)
                .filename()
                .string(),
            "desk4pm.exe_" + s + ".mp4");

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
    EXPECT_EQ(recording_of(transcoded_path(clip)), clip);
  }
}

// What a stop cut short leaves in the clips folder, and what the tidy-up
// makes of each: files of the MP4 frame that the agent's stages would write.
// A clip with frames but no index is moved into clips/damaged/, beside
// what an earlier start moved there.
TEST(ClipsTidyUp, RemovesUnusableCopiesNamesClipsWithoutMediaAndMovesDamagedOnesOnce) {
  const std::string four_seconds = fake_mp4("frames", fake_movie_header(0, 1000, 4000));
  const std::string one_second = fake_mp4("frames", fake_movie_header(0, 1000, 1000));
  // The writer's opening, before its first frame reached the disk.
  const std::string opening = fake_box("ftyp", std::string("isom\0\0\x02\0isomiso2mp41", 20)) + fake_box("free", "") +
                              fake_big_endian(0, 4) + "mdat";
  struct File {
    const char* name;
    std::string bytes;
    bool kept;
  };
  const std::vector<File> files = {
      {"pc_20250314_080000.mp4", four_seconds, true},  // a sound pair
      {"pc_20250314_080000_h264.mp4", four_seconds, true},
      {"pc_20250314_081000.mp4", four_seconds, true},  // a copy cut off
      {"pc_20250314_081000_h264.mp4", four_seconds.substr(0, four_seconds.size() - 3), false},
      {"pc_20250314_082000.mp4", four_seconds, true},  // a copy that stops early
      {"pc_20250314_082000_h264.mp4", one_second, false},
      {"pc_20250314_083000.mp4", opening, false},                          // a recording without a frame
      {"pc_20250314_084000_h264.mp4", opening, false},                     // a copy without a frame, and no recording
      {"pc_20250314_085000_h264.mp4", four_seconds.substr(0, 40), false},  // a copy cut off, and no recording
      {"pc_20250314_086000.mp4", opening + "f", false},                    // a recording cut off after a frame
      {"notes.txt", "", true},                                             // no clip at all
  };
  TempDir dir;
  for (const auto& file : files) orvanta_test::write_file(dir.path() / file.name, file.bytes);
  const auto path = [&](const char* name) { return dir.path() / name; };
  const std::filesystem::path damaged = dir.path() / "damaged";
  std::filesystem::create_directories(damaged);
  orvanta_test::write_file(damaged / "pc_20250314_086000.mp4", "moved at an earlier start");
  std::filesystem::permissions(damaged, std::filesystem::perms::all);

  orvanta_test::LogCapture log;
  const ClipsTidyUp tidied = tidy_clips_folder(dir.path());
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "[FFMPEG] Removed a transcoded copy that is not whole, its recording stays to be sent: " +
                    platform::path_to_utf8(path("pc_20250314_081000_h264.mp4")),
                "[FFMPEG] Removed a transcoded copy that plays shorter than its recording (1.0 s of 4.0 s), its "
                "recording stays to be sent: " +
                    platform::path_to_utf8(path("pc_20250314_082000_h264.mp4")),
                "[REC] Clip cut off before its first frame was written, removed; its recording is lost: " +
                    platform::path_to_utf8(path("pc_20250314_083000.mp4")),
                "[REC] Clip cut off before its first frame was written, removed; its recording is lost: " +
                    platform::path_to_utf8(path("pc_20250314_084000_h264.mp4")),
                "[Orvanta] A clip cut short cannot be sent; moved to clips/damaged/: pc_20250314_085000_h264.mp4",
                "[Orvanta] A clip cut short cannot be sent; moved to clips/damaged/: pc_20250314_086000_2.mp4",
            }));
  ASSERT_EQ(tidied.removed_copies.size(), 2u);
  EXPECT_EQ(tidied.removed_copies[1].check.fault, CopyCheck::Fault::too_short);
  EXPECT_EQ(tidied.lost_clips,
            (std::vector<std::filesystem::path>{path("pc_20250314_083000.mp4"), path("pc_20250314_084000_h264.mp4")}));
  for (const auto& file : files) EXPECT_EQ(std::filesystem::exists(path(file.name)), file.kept) << file.name;
  EXPECT_EQ(tidied.damaged_clips,
            (std::vector<std::filesystem::path>{path("pc_20250314_085000_h264.mp4"), path("pc_20250314_086000.mp4")}));
  EXPECT_EQ(orvanta_test::read_file(damaged / "pc_20250314_085000_h264.mp4"), four_seconds.substr(0, 40));
  EXPECT_EQ(orvanta_test::read_file(damaged / "pc_20250314_086000_2.mp4"), opening + "f");
  EXPECT_EQ(orvanta_test::read_file(damaged / "pc_20250314_086000.mp4"), "moved at an earlier start");
#ifndef _WIN32
  EXPECT_EQ(std::filesystem::status(damaged).permissions(), std::filesystem::perms::owner_all);
#endif
  // What is left waits to be sent: the sound pair, and two whole recordings.
  EXPECT_EQ(orvanta::count_waiting_clips(dir.path()), 3);

  // Once tidied, the folder has nothing more to say.
  orvanta_test::LogCapture again;
  tidy_clips_folder(dir.path());
  EXPECT_EQ(again.text(), "");
}
