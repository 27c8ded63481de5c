// How clips are written: a small interface that the recorder writes frames
// through, and OpenCV's video writer behind it, opened with "mp4v" or else
// "XVID". The recorder is handed the factory, so that its rules are tested
// with a stand-in writer and plain numbers while the agent writes real files.
//
// Errors: opening never throws; a writer that opens with neither codec is no
// writer. `write` may throw (an OpenCV failure), which ends the monitoring
// loop as an unexpected failure. A writer reports no failed write at all, so
// `close` tells from the file itself whether the clip is whole, and the
// reason of a failure is asked of the system afterwards.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

namespace orvanta {

class ClipWriter {
 public:
  virtual ~ClipWriter() = default;
  // Appends one colour frame of the size the writer was opened for.
  virtual void write(const cv::Mat& frame) = 0;
  // Closes the file; true when it holds the whole clip, false when it was cut
  // short (a disk that filled up shows only in the file).
  virtual bool close() = 0;
};

// Opens a writer for `path` with the frame size and the rate stamped on the
// clip; nothing when it cannot.
using WriterFactory =
    std::function<std::unique_ptr<ClipWriter>(const std::filesystem::path& path, int width, int height, int fps)>;

// A writer for `path`, with "mp4v" or else "XVID"; open if either codec opened.
cv::VideoWriter build_writer(const std::filesystem::path& path, int width, int height, int fps);

// The agent's writer factory: build_writer behind the interface, its files
// checked with is_whole_mp4 when closed.
std::unique_ptr<ClipWriter> open_video_writer(const std::filesystem::path& path, int width, int height, int fps);

// A writer reports no failure of its own, so the system is asked why none
// could be written, for the log and the status to say in its own words.

// The system's words for a failed write: "No space left on device", "No
// such file or directory", ...
std::string write_failure_reason(std::error_code error);

// Why no file can be written into `folder` now: a small probe file is made
// there (new, never through a link), written, flushed to the system and
// removed. The system's words, or nothing when the probe was written.
std::optional<std::string> folder_write_problem(const std::filesystem::path& folder);

// Why the clip at `clip`, closed and found not whole, was cut short: its
// file is gone with its folder ("No such file or directory"), or its folder
// takes no more (folder_write_problem); nothing when neither tells.
std::optional<std::string> cut_short_reason(const std::filesystem::path& clip);

}  // namespace orvanta
