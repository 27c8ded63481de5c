// Browser transcoding: where the encoder is found, and the stage that has it
// write an H.264 copy of each clip before the upload.
//
// The encoder is an outside program run with a fixed argument list through the
// platform layer (no shell, both output streams drained, always waited for).
// Of it we rely only on its exit status, the tail of its error output and the
// file it leaves, which must be a whole MP4 that plays as long as the clip.
// Every failure is logged here and answered with the clip as recorded, so
// the worker always has something to upload.
#include "transcode.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "clip_names.h"
#include "log.h"
#include "mp4_check.h"
#include "platform.h"
#include "text.h"

namespace orvanta {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t STDERR_TAIL_LINES = 8;

bool is_existing_file(const fs::path& path) {
  std::error_code ignored;
  return fs::is_regular_file(path, ignored);
}

// The last `count` lines of the encoder's error output (see lines_of).
std::string last_lines(std::string_view text, std::size_t count) {
  const std::vector<std::string_view> lines = lines_of(text);
  const std::size_t first = lines.size() > count ? lines.size() - count : 0;
  std::string tail;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) tail += '\n';
    tail += lines[i];
  }
  return tail;
}

std::string file_name_text(const fs::path& path) { return platform::path_to_utf8(path.filename()); }

// What a failed or killed encoder left: no run of this agent would ever look
// at it again, since later clips get names of their own.
void remove_partial_copy(const fs::path& out) {
  std::error_code ignored;
  fs::remove(out, ignored);
}

}  // namespace

std::optional<std::string> ffmpeg_path_problem(const std::string& configured) {
  if (configured.empty()) return std::nullopt;
  const fs::path named = platform::utf8_to_path(configured);
  if (is_existing_file(named)) return std::nullopt;
  std::error_code ignored;
  if (!fs::is_directory(named, ignored)) return "names no file: '" + configured + "'";
  const std::string encoder_file = platform::program_file_name("ffmpeg");
  if (is_existing_file(named / encoder_file)) return std::nullopt;
  return "names a folder without " + encoder_file + ": '" + configured + "'";
}

std::optional<fs::path> find_ffmpeg(const std::string& configured, bool transcoding_wanted, const fs::path& base_dir) {
  const std::string encoder_file = platform::program_file_name("ffmpeg");

  if (!configured.empty()) {
    // Nothing checks that a named file really is the encoder: running it will tell.
    const fs::path named = platform::utf8_to_path(configured);
    if (is_existing_file(named)) return named;
    std::error_code ignored;
    if (fs::is_directory(named, ignored) && is_existing_file(named / encoder_file)) return named / encoder_file;
    // The user named an encoder and would not know that another one runs.
    if (const auto problem = ffmpeg_path_problem(configured); problem && transcoding_wanted) {
      log("FFMPEG", "WARNING: ffmpeg_path " + *problem + "; looking for ffmpeg elsewhere.");
    }
  }

  // Beside the agent; and, for a tool run on a folder of its own (the
  // replay, the check, the resend), beside the tool too, where a package
  // puts the encoder. The running program's folder is empty when the OS
  // cannot tell it.
  for (const fs::path& folder : {base_dir, platform::executable_path().parent_path()}) {
    if (folder.empty()) continue;
    if (is_existing_file(folder / encoder_file)) return folder / encoder_file;
  }

  return platform::find_on_search_path("ffmpeg");
}

void log_ffmpeg_location(const std::optional<fs::path>& found, bool transcoding_wanted) {
  if (found) {
    log("FFMPEG", "Using ffmpeg at: " + platform::path_to_utf8(*found));
  } else if (transcoding_wanted) {
    log("FFMPEG",
        "WARNING: ffmpeg not found. Clips will upload, but may not play nicely in browsers. "
        "Install ffmpeg or set 'ffmpeg_path' in config.json.");
  }
}

std::chrono::seconds encoder_time_limit(const EncoderTimeLimit& limit, std::optional<double> clip_seconds) {
  if (!clip_seconds || !(*clip_seconds > 0.0)) return limit.at_least;
  const double seconds = std::ceil(*clip_seconds * limit.clip_lengths);
  // A length read from a file may be anything; a day is past any clip's.
  constexpr double LONGEST = 24.0 * 60.0 * 60.0;
  return std::max(limit.at_least, std::chrono::seconds(static_cast<long long>(std::min(seconds, LONGEST))));
}

fs::path transcode_to_h264(const fs::path& src, const TranscodeChoice& choice, const EncoderTimeLimit& limit) {
  if (!choice.wanted || !choice.encoder) return src;
  // A link is no clip (clip_names.h): whatever it points to is not ours to send.
  if (!is_clip_file(src)) {
    log("FFMPEG", "Source file not found for transcoding: " + platform::path_to_utf8(src));
    return src;
  }

  fs::path out = transcoded_path(src);
  // The encoder would write through a link in the copy's place, into
  // whatever it points to; anything there but a file is not this clip's.
  std::error_code out_error;
  const fs::file_status out_status = fs::symlink_status(out, out_error);
  if (fs::exists(out_status) && !fs::is_regular_file(out_status)) {
    log("FFMPEG", "Transcode output name is taken by something that is not a file, sending the clip as recorded: " +
                      platform::path_to_utf8(out));
    return src;
  }
  log("FFMPEG", "Transcoding " + file_name_text(src) + " -> " + file_name_text(out));

  // The copy is a webcam video: it is made here, empty and its owner's
  // alone, before the encoder writes a byte into it. The copy's name was
  // free when the clip was named, so a file there is what an encoder that
  // was stopped short left of this clip's copy.
  if (fs::exists(out_status)) remove_partial_copy(out);
  if (const std::error_code made = platform::create_private_file(out)) {
    log("FFMPEG", "Cannot make the transcoded copy, sending the clip as recorded: " + describe_file_error(made, out));
    return src;
  }

  // "-y": the encoder writes into the file made above, which keeps its
  // mode. "+faststart" puts the index first so a browser can start playing
  // while it loads. Below normal priority: the encoder takes every core for
  // a moment, and the user at this PC comes first.
  const std::chrono::seconds time_limit = encoder_time_limit(limit, mp4_duration_seconds(src));
  const platform::RunResult run =
      platform::run_program(*choice.encoder,
                            {"-y", "-i", platform::path_to_utf8(src), "-c:v", "libx264", "-preset", "veryfast", "-crf",
                             "28", "-pix_fmt", "yuv420p", "-movflags", "+faststart", platform::path_to_utf8(out)},
                            {.below_normal_priority = true}, time_limit);
  if (run.timed_out) {
    log("FFMPEG", "ffmpeg took longer than " + std::to_string(time_limit.count()) +
                      " s; ended it and sending the clip as recorded");
    remove_partial_copy(out);
    return src;
  }
  if (!run.started) {
    log("FFMPEG", "Error running ffmpeg: " + run.error);
    remove_partial_copy(out);
    return src;
  }
  if (run.exit_status != 0) {
    log("FFMPEG", "ffmpeg exited with code " + std::to_string(run.exit_status));
    log_with_lines("FFMPEG", "stderr (last lines):", last_lines(run.stderr_text, STDERR_TAIL_LINES));
    remove_partial_copy(out);
    return src;
  }

  // The copy was made empty above: an encoder that wrote nothing left none.
  std::error_code size_error;
  const std::uintmax_t copy_size = fs::file_size(out, size_error);
  if (size_error || copy_size == 0) {
    log("FFMPEG", "Transcode output file not found: " + platform::path_to_utf8(out));
    remove_partial_copy(out);
    return src;
  }
  // An encoder that replaced the file rather than writing into it gave the
  // copy its own mode.
  make_private_file(out);
  // An encoder can report success and still leave a cut-off file (a full
  // disk, an encoder that lies), or a whole one that stops early: the
  // recording is deleted only for a whole copy of its length.
  const CopyCheck check = check_transcoded_copy(src, out);
  if (check.fault == CopyCheck::Fault::not_whole) {
    log("FFMPEG", "Transcode output file is incomplete: " + platform::path_to_utf8(out));
    remove_partial_copy(out);
    return src;
  }
  if (check.fault == CopyCheck::Fault::too_short) {
    log("FFMPEG", "Transcode output file is too short (" +
                      (check.copy_seconds ? one_decimal(*check.copy_seconds) + " s" : "no length") + " of the clip's " +
                      one_decimal(*check.recording_seconds) +
                      " s), sending the clip as recorded: " + platform::path_to_utf8(out));
    remove_partial_copy(out);
    return src;
  }

  std::error_code remove_error;
  fs::remove(src, remove_error);
  if (remove_error) {
    // Both files stay; the copy is still the better one to upload.
    log("FFMPEG", "Could not delete original file " + platform::path_to_utf8(src) + ": " +
                      describe_error(fs::filesystem_error("cannot delete file", src, remove_error)));
  } else {
    log("FFMPEG", "Deleted original (non-browser) file: " + file_name_text(src));
  }

  log("FFMPEG", "Transcode successful: " + file_name_text(out));
  return out;
}

}  // namespace orvanta
