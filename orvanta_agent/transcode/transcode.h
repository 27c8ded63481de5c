// Browser transcoding: locating the ffmpeg encoder at start-up and turning each
// recorded clip into an H.264 MP4 that browsers play before it has fully loaded.
//
// Errors: none of these throws. find_ffmpeg logs only a warning when the
// ffmpeg_path setting leads to no encoder; log_ffmpeg_location writes the
// start-up line; transcode_to_h264 logs each failure once and answers it with
// the clip as recorded, so the worker always has a file to send.
#pragma once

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

// The file to upload for `src`: its transcoded copy (clip_names.h) on
// success, a whole MP4 at most COPY_SHORTFALL_ALLOWED_SECONDS shorter than
// src and its owner's alone; else src.
std::filesystem::path transcode_to_h264(const std::filesystem::path& src, const TranscodeChoice& choice);

}  // namespace orvanta
