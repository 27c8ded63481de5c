// The whole road of a clip with nothing stood in: a video replayed through
// the agent's pipeline by orvanta_replay, the real ffmpeg, the receiver on
// 127.0.0.1 — and a real browser that must play what arrives.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "clip_names.h"
#include "clip_writer.h"
#include "log.h"
#include "platform.h"
#include "settings.h"
#include "test_end_to_end_support.h"
#include "test_support.h"
#include "transcode.h"
#include "upload.h"

namespace {

using namespace orvanta_test;

// The receiver is started with this key, and the agent's config, the upload targets and the script
// run in the page send the same one, so every side must take it from here.
const std::string KEY = "end-to-end-key-42";

// The order in which a directory is listed is unspecified, so the names are sorted to be
// comparable with a sorted list. Subfolders are listed too, and a missing folder throws.
std::vector<std::string> files_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A grey room with a light square that moves from 1 s to 3 s, stands still
// until 11 s, moves back from 11 s to 13 s, and stands still to the end at
// 20 s. Each still spell after a move is longer than the settle-down of the
// background plus the 2 s without motion that close a clip.
bool make_room_video(const std::filesystem::path& file) {
  // The square's left edge is at 20 until 1 s, at 120 at 2 s (20+100*1), at 220 from 3 s to 11 s,
  // back at 120 at 12 s and at 20 from 13 s. At 220 its right edge is 280, still inside the
  // 320-pixel frame. eval=frame recomputes x for each frame; shortest=1 ends the video with the 20
  // s background, since the square's own source has no end.
  return run_ffmpeg({"-f", "lavfi", "-i", "color=c=0x505050:s=320x240:r=10:d=20", "-f", "lavfi", "-i",
                     "color=c=0xaaaaaa:s=60x60:r=10", "-filter_complex",
                     "[0][1]overlay=x='20+100*clip(t-1,0,2)-100*clip(t-11,0,2)':y=90:shortest=1:eval=frame", "-c:v",
                     "libx264", "-pix_fmt", "yuv420p", file.string()});
}

TEST(EndToEnd, ReplayedVideoArrivesAsTwoBrowserReadyClips) {
  TempDir root;
  const auto video = root.path() / "room.mp4";
  ASSERT_TRUE(make_room_video(video));
  const auto storage = root.path() / "storage";
  const Receiver receiver = start_receiver(storage, KEY);
  ASSERT_TRUE(receiver.process);

  const auto agent_dir = root.path() / "agent";
  std::filesystem::create_directories(agent_dir);
  // The 2 seconds of record_idle_seconds are what the still spells of the room video are measured
  // against; a longer idle time needs longer spells, or the two moves could run together into one
  // clip.
  const orvanta::Json config = {
      {"pc_id", "road_pc"},  {"upload_url", receiver.upload_url}, {"api_key", KEY},
      {"verify_tls", false}, {"record_idle_seconds", 2.0},        {"transcode_for_browser", true}};
  write_file(agent_dir / "config.json", config.dump(2));

  const auto replay = platform::run_program(program_dir() / "orvanta_replay", {video.string(), agent_dir.string()});
  ASSERT_TRUE(replay.started) << replay.error;
  // Only standard output is searched for the expected lines; standard error is joined in log_text
  // merely to explain a failure.
  const auto lines = split_lines(replay.stdout_text);
  const std::string log_text = replay.stdout_text + replay.stderr_text;
  ASSERT_EQ(replay.exit_status, 0) << log_text;

  // The config holds the JSON value false, while the log writes it as False with a capital.
  const std::string upload_line = "[Orvanta] Upload: " + receiver.upload_url + " (verify_tls=False)";
  EXPECT_TRUE(lines_in_order(
      lines, {"[Orvanta] Loaded config from " + (agent_dir / "config.json").string(), "[FFMPEG] Using ffmpeg at: ",
              "[Orvanta] Agent started. Watching for motion...", "[Orvanta] PC ID: road_pc", upload_line,
              "[Orvanta] Base dir: " + agent_dir.string(), "[Orvanta] Clips dir: " + (agent_dir / "clips").string()}))
      << log_text;
  // Without two lines the index size() - 2 below would wrap round to a huge number, so the test
  // has to end here.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "[Orvanta] Agent stopped.") << log_text;
  EXPECT_EQ(lines.back().rfind("[Replay] Clips: ", 0), 0u) << log_text;

  // Exactly two clips, the second begun after the first was closed.
  std::vector<std::filesystem::path> recorded;
  std::vector<std::string> recorder_lines;
  // The whole line must match, and the greedy group takes everything up to the last "
  // (motion_area=", so a path with spaces stays in one piece. The area may be whole or have
  // decimals, as 1500 or 1500.5.
  static const std::regex STARTED(R"(\[REC\] Started (.+) \(motion_area=\d+(\.\d+)?\))");
  for (const auto& line : lines) {
    std::smatch found;
    if (std::regex_match(line, found, STARTED)) recorded.push_back(found[1].str());
    // The prefix "[REC] " is 6 characters long, so this keeps the first word after it: in "[REC]
    // Stopping clip." the next space is at 14, and 14 - 6 gives the 8 letters of "Stopping".
    if (line.rfind("[REC] ", 0) == 0) recorder_lines.push_back(line.substr(6, line.find(' ', 6) - 6));
  }
  ASSERT_EQ(recorded.size(), 2u) << log_text;
  // Alternating words prove that the clips did not overlap; the count of two alone would not.
  EXPECT_EQ(recorder_lines, (std::vector<std::string>{"Started", "Stopping", "Started", "Stopping"})) << log_text;

  std::vector<std::string> arrived;
  for (const auto& clip : recorded) {
    SCOPED_TRACE(clip.string());
    const auto sent = orvanta::transcoded_path(clip);
    const std::string name = clip.filename().string();
    const std::string sent_name = sent.filename().string();
    // Each clip is checked against the whole log by its own paths, so lines of the other clip may
    // lie in between. Ending with "Agent stopped." shows that the agent finished the upload and
    // the delete before it stopped.
    EXPECT_TRUE(lines_in_order(
        lines,
        {"[REC] Started " + clip.string(), "[REC] Stopping clip.", "[FFMPEG] Transcoding " + name + " -> " + sent_name,
         "[FFMPEG] Deleted original (non-browser) file: " + name, "[FFMPEG] Transcode successful: " + sent_name,
         "[UPLOAD] " + sent.string() + " -> " + receiver.upload_url + " (verify_tls=False)",
         "[UPLOAD] " + sent.string() + " -> 200 {\"ok\":true,\"stored\":\"road_pc/" + sent_name + "\"}",
         "[UPLOAD] Deleted local file after success: " + sent.string(), "[Orvanta] Agent stopped."}))
        << log_text;
    arrived.push_back(sent_name);

    const auto stored = storage / "road_pc" / sent_name;
    ASSERT_TRUE(std::filesystem::is_regular_file(stored));
    EXPECT_EQ(probe_video_codec(stored), "h264");
    // Faststart: the index (moov) comes before the frames (mdat), so a
    // browser can start playing before the whole file is in.
    const auto boxes = top_level_boxes(stored);
    const auto moov = std::find(boxes.begin(), boxes.end(), "moov");
    const auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
    // Both boxes must be found before they are compared: with mdat missing, its iterator would be
    // end(), and moov would count as lying before it.
    ASSERT_NE(moov, boxes.end());
    ASSERT_NE(mdat, boxes.end());
    EXPECT_LT(moov, mdat);
  }
  std::sort(arrived.begin(), arrived.end());
  // Equal lists mean that nothing but the two clips was stored for this PC, no partial file or
  // duplicate either.
  EXPECT_EQ(files_in(storage / "road_pc"), arrived);
  EXPECT_THAT(files_in(agent_dir / "clips"), ::testing::IsEmpty());
}

// A clip as the recorder writes it: `frames` frames of a moving square.
void record_clip(const std::filesystem::path& path, int frames, int fps) {
  cv::VideoWriter writer = orvanta::build_writer(path, 320, 240, fps);
  // A failed assertion leaves only this helper, not the test that called it; the caller goes on
  // and fails later for want of the file.
  ASSERT_TRUE(writer.isOpened());
  // cv::Mat takes rows before columns, so this is the same 320 by 240 picture that the writer was
  // opened for.
  cv::Mat frame(240, 320, CV_8UC3);
  for (int i = 0; i < frames; ++i) {
    frame.setTo(cv::Scalar(60, 60, 60));
    // The product is taken before the remainder, so x runs from 10 in steps of 8 up to 242 at
    // frame 29, where the right edge is 302, and starts again at 10 with frame 30.
    cv::rectangle(frame, cv::Rect(10 + 8 * i % 240, 80, 60, 60), cv::Scalar(200, 200, 200), cv::FILLED);
    writer.write(frame);
  }
}

// Waits, inside the page, until every clip has been settled by the browser
// (metadata read, or refused), then reports what the page shows for each.
constexpr const char* CLIP_STATES = R"(new Promise(resolve => {
  const clips = () => Array.from(document.querySelectorAll('figure.clip'));
  const report = () => clips().map(clip => ({
    name: clip.dataset.name, state: clip.dataset.state, duration: Number(clip.dataset.duration || -1),
    shown: clip.querySelector('.duration').textContent, recorded: clip.querySelector('.recorded').textContent,
    name_end_lines: clip.querySelector('.name .last-part').getClientRects().length}));
  const settled = () => clips().every(clip => clip.dataset.state);
  if (settled()) { resolve(report()); return; }
  new MutationObserver((changes, observer) => {
    if (settled()) { observer.disconnect(); resolve(report()); }
  }).observe(document.body, {attributes: true, subtree: true, attributeFilter: ['data-state']});
}))";

TEST(EndToEnd, BrowserPlaysTranscodedClipsAndRefusesTheRecordedOne) {
  TempDir root;
  LogCapture log;
  const Receiver receiver = start_receiver(root.path() / "storage", KEY);
  ASSERT_TRUE(receiver.process);
  const auto clips = root.path() / "clips";
  std::filesystem::create_directories(clips);
  const std::optional<std::filesystem::path> encoder = platform::find_on_search_path("ffmpeg");
  ASSERT_TRUE(encoder);
  const orvanta::UploadTarget target{receiver.upload_url, KEY, false, true, "browser_pc"};

  constexpr int FPS = 10;
  struct Clip {
    std::string name;
    int frames;
    bool transcode;
    std::string recorded_at;  // as the gallery shows it
  };
  // At 10 frames a second the clips last 2.5, 4.2 and 3 s. The two transcoded lengths lie further
  // apart than the 10 % allowed below, so a mix-up of them would show.
  const std::vector<Clip> recorded = {{"browser_pc_20250314_081502.mp4", 25, true, "2025-03-14 08:15:02"},
                                      {"browser_pc_20250314_081610.mp4", 42, true, "2025-03-14 08:16:10"},
                                      {"browser_pc_20250314_081733.mp4", 30, false, "2025-03-14 08:17:33"}};
  std::map<std::string, double> length_of;  // by the name the gallery shows
  std::map<std::string, std::string> recorded_at;
  std::map<std::string, bool> transcoded;
  for (const auto& clip : recorded) {
    record_clip(clips / clip.name, clip.frames, FPS);
    const auto sent = orvanta::transcode_to_h264(clips / clip.name, orvanta::TranscodeChoice{encoder, clip.transcode});
    // An unchanged path means the clip was not transcoded, which is right only for the third clip;
    // a transcoding that fell back to the recorded file would be caught here.
    ASSERT_EQ(sent == clips / clip.name, !clip.transcode) << log.text();
    orvanta::upload_clip(sent, target, std::chrono::seconds(20));
    // The local file is deleted only after a successful upload, so its absence is the proof that
    // the receiver took the clip.
    ASSERT_FALSE(std::filesystem::exists(sent)) << log.text();
    // The cast keeps the fraction: 25 / 10 in whole numbers would be 2 instead of 2.5.
    length_of[sent.filename().string()] = static_cast<double>(clip.frames) / FPS;
    transcoded[sent.filename().string()] = clip.transcode;
    recorded_at[sent.filename().string()] = clip.recorded_at;
  }

  const auto shown = evaluate_in_browser(receiver.base_url + "/", CLIP_STATES);
  ASSERT_TRUE(shown.is_array()) << shown.dump();
  ASSERT_EQ(shown.size(), recorded.size()) << shown.dump();
  for (const auto& clip : shown) {
    const std::string name = clip.value("name", "");
    SCOPED_TRACE(name + ": " + clip.dump());
    // Looking up an unknown name with [] would quietly add an empty entry, and the clip would then
    // be judged as one that was not transcoded.
    ASSERT_TRUE(length_of.count(name));
    EXPECT_EQ(clip["recorded"], recorded_at[name]);
    // An inline element has one client rectangle for each line it covers, so 1 means that the end
    // of the name is not broken across lines.
    EXPECT_EQ(clip["name_end_lines"], 1);
    if (transcoded[name]) {
      EXPECT_EQ(clip["state"], "playable");
      EXPECT_NEAR(clip["duration"].get<double>(), length_of[name], 0.1 * length_of[name]);
      EXPECT_THAT(clip["shown"].get<std::string>(), ::testing::EndsWith(" s"));
    } else {
      EXPECT_EQ(clip["state"], "unplayable");
      EXPECT_EQ(clip["shown"], "cannot be played in this browser");
    }
  }
}

// Inside the page: plays the clip on show, has a new clip uploaded beside it,
// and waits for the page to notice, which it does without cutting the
// playing video off: it offers the reload instead.
constexpr const char* NOTICE_WHILE_PLAYING = R"(new Promise(async resolve => {
  const video = document.querySelector('video');
  video.muted = true;
  video.loop = true;
  await video.play();
  const form = new FormData();
  form.append('pc_id', 'browser_pc');
  form.append('timestamp', '2025-03-14T08:20:00Z');
  form.append('api_key', '@KEY@');
  form.append('clip', new Blob(['new clip']), 'browser_pc_20250314_082000_h264.mp4');
  const stored = await (await fetch('/api/upload.php', {method: 'POST', body: form})).json();
  const notice = document.getElementById('new-clips');
  const report = () => ({stored: stored.ok, noticed: !notice.hidden, still_playing: !video.paused});
  if (!notice.hidden) { resolve(report()); return; }
  new MutationObserver((changes, observer) => { observer.disconnect(); resolve(report()); })
      .observe(notice, {attributes: true, attributeFilter: ['hidden']});
}))";

TEST(EndToEnd, GalleryNoticesANewClipWithoutStoppingThePlayingOne) {
  TempDir root;
  LogCapture log;
  const Receiver receiver = start_receiver(root.path() / "storage", KEY);
  ASSERT_TRUE(receiver.process);
  const orvanta::TranscodeChoice transcoding{platform::find_on_search_path("ffmpeg"), true};
  ASSERT_TRUE(transcoding.encoder);
  const auto clip = root.path() / "browser_pc_20250314_081502.mp4";
  // 20 frames at 10 a second make only 2 s, which may be over before the page notices the new
  // clip; the script therefore loops the video.
  record_clip(clip, 20, 10);
  const auto sent = orvanta::transcode_to_h264(clip, transcoding);
  orvanta::upload_clip(sent, orvanta::UploadTarget{receiver.upload_url, KEY, false, true, "browser_pc"},
                       std::chrono::seconds(20));
  // The clip has to be in the gallery before the page is opened, since the script takes the first
  // video it finds and plays it at once.
  ASSERT_FALSE(std::filesystem::exists(sent)) << log.text();

  // The key lands between single quotes in the script, and regex_replace gives $ a meaning of its
  // own in the replacement, so KEY must contain no quote, backslash or $.
  const std::string expression = std::regex_replace(NOTICE_WHILE_PLAYING, std::regex("@KEY@"), KEY);
  const auto seen = evaluate_in_browser(receiver.base_url + "/", expression);
  // The three values separate the causes of a failure: the upload refused, the notice still
  // hidden, or the video paused when the notice appeared.
  EXPECT_EQ(seen, (nlohmann::json{{"stored", true}, {"noticed", true}, {"still_playing", true}})) << seen.dump();
}

}  // namespace
