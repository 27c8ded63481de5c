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

fs::path transcode_to_h264(const fs::path& src, const TranscodeChoice& choice) {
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

  // "-y": the copy's name was free when the clip was named, so whatever is
  // there is this clip's own. "+faststart" puts the index first so a browser
  // can start playing while it loads. Below normal priority: the encoder
  // takes every core for a moment, and the user at this PC comes first.
  const platform::RunResult run =
      platform::run_program(*choice.encoder,
                            {"-y", "-i", platform::path_to_utf8(src), "-c:v", "libx264", "-preset", "veryfast", "-crf",
                             "28", "-pix_fmt", "yuv420p", "-movflags", "+faststart", platform::path_to_utf8(out)},
                            {.below_normal_priority = true});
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

  std::error_code exists_error;
  if (!fs::exists(out, exists_error)) {
    log("FFMPEG", "Transcode output file not found: " + platform::path_to_utf8(out));
    return src;
  }
  // The encoder made the copy with its own mode; it is a webcam video.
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
