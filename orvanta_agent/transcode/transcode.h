// Browser transcoding: locating the ffmpeg encoder at start-up and turning each
// recorded clip into an H.264 MP4 that browsers play before it has fully loaded.
//
// Errors: none of these throws. find_ffmpeg logs only a warning when the
// ffmpeg_path setting leads to no encoder; log_ffmpeg_location writes the
// start-up line; transcode_to_h264 logs each failure once (an encoder that
// took too long among them) and answers it with the clip as recorded, so the
// worker always has a file to send.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace orvanta {

// What the transcoding stage does with each clip: it runs `encoder` when
// transcoding is `wanted` and an encoder was found, and else sends the clip
// as recorded.
struct TranscodeChoice {
  std::optional<std::filesystem::path> encoder;
  bool wanted = true;
};

// The encoder to use, first found of: `configured`, the ffmpeg_path setting
// as configured_ffmpeg_path reads it (the program, or a folder that holds it), the program beside the agent in
// `base_dir`, the program beside the running program (a tool run on another
// folder finds its package's encoder), the program search path; nothing when
// there is none. When transcoding is wanted and ffmpeg_path is set but leads
// to no encoder, that is logged as a warning ("WARNING: ffmpeg_path names no
// file: ...").
std::optional<std::filesystem::path> find_ffmpeg(const std::string& configured, bool transcoding_wanted,
                                                 const std::filesystem::path& base_dir);

// What is wrong with the ffmpeg_path setting, "names no file: '{path}'" or
// "names a folder without ffmpeg: '{path}'"; nothing when it is empty or
// leads to a file.
std::optional<std::string> ffmpeg_path_problem(const std::string& configured);

// The start-up line for what find_ffmpeg found (nothing when transcoding is
// not wanted and no encoder was found).
void log_ffmpeg_location(const std::optional<std::filesystem::path>& found, bool transcoding_wanted);

// How long the encoder may take over one clip: `clip_lengths` times the
// clip's length, and at least `at_least` (all of it when the length is
// unknown). An encoder that hangs would otherwise hold every later upload.
struct EncoderTimeLimit {
  double clip_lengths = 10.0;
  std::chrono::seconds at_least{std::chrono::minutes(2)};
};

// The limit for a clip that plays `clip_seconds`, in whole seconds.
std::chrono::seconds encoder_time_limit(const EncoderTimeLimit& limit, std::optional<double> clip_seconds);

// The file to upload for `src`: its transcoded copy (clip_names.h) on
// success, a whole MP4 at most COPY_SHORTFALL_ALLOWED_SECONDS shorter than
// src and its owner's alone from its first byte; else src. An encoder that
// runs past `limit` is ended, and src is sent.
std::filesystem::path transcode_to_h264(const std::filesystem::path& src, const TranscodeChoice& choice,
                                        const EncoderTimeLimit& limit = {});

}  // namespace orvanta
