// OpenCV's video writer as a clip writer. The container stays MP4 whichever
// codec opened, since the file name says ".mp4"; the transcoding stage makes
// the browser's copy later.
#include "clip_writer.h"

#include <string>

#include "clip_names.h"
#include "mp4_check.h"
#include "platform.h"

namespace orvanta {

namespace {

class VideoFileWriter : public ClipWriter {
 public:
  VideoFileWriter(cv::VideoWriter writer, std::filesystem::path path)
      : writer_(std::move(writer)), path_(std::move(path)) {}
  // An open clip is closed when its writer goes, so that even a task cut off
  // by the program's end leaves a readable file.
  ~VideoFileWriter() override { writer_.release(); }

  void write(const cv::Mat& frame) override { writer_.write(frame); }

  bool close() override {
    writer_.release();
    return is_whole_mp4(path_);
  }

 private:
  cv::VideoWriter writer_;
  std::filesystem::path path_;
};

// The probe's size: more than a file system's block, so that a full disk
// refuses it however much of a block is still free.
constexpr std::size_t PROBE_BYTES = 64 * 1024;
constexpr const char* PROBE_NAME = ".orvanta_write_probe";

}  // namespace

std::string write_failure_reason(std::error_code error) {
  // The portable words where the OS's error has them (Windows' "path not
  // found" is "No such file or directory", its "disk full" "No space left on
  // device"), so that the same failure reads the same on every OS.
  const std::error_condition condition = error.default_error_condition();
  std::string reason = condition.category() == std::generic_category() ? condition.message() : error.message();
  // Windows' own messages end in a full stop and a line break.
  while (!reason.empty() &&
         (reason.back() == '\n' || reason.back() == '\r' || reason.back() == ' ' || reason.back() == '.')) {
    reason.pop_back();
  }
  return reason;
}

std::optional<std::string> folder_write_problem(const std::filesystem::path& folder) {
  const std::filesystem::path probe = folder / PROBE_NAME;
  const std::string zeros(PROBE_BYTES, '\0');
  std::error_code error = platform::write_new_file(probe, zeros);
  if (error == std::errc::file_exists) {
    // Left by an agent that was killed while probing.
    std::error_code ignored;
    std::filesystem::remove(probe, ignored);
    error = platform::write_new_file(probe, zeros);
  }
  if (error) return write_failure_reason(error);
  std::error_code ignored;
  std::filesystem::remove(probe, ignored);
  return std::nullopt;
}

std::optional<std::string> cut_short_reason(const std::filesystem::path& clip) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::symlink_status(clip, error);
  if (!std::filesystem::exists(status)) {
    return write_failure_reason(error ? error : std::make_error_code(std::errc::no_such_file_or_directory));
  }
  return folder_write_problem(clip.parent_path());
}

cv::VideoWriter build_writer(const std::filesystem::path& path, int width, int height, int fps) {
  cv::VideoWriter writer;
  const std::string file = platform::path_to_utf8(path);
  for (const char* code : {"mp4v", "XVID"}) {
    try {
      writer.open(file, cv::VideoWriter::fourcc(code[0], code[1], code[2], code[3]), static_cast<double>(fps),
                  cv::Size(width, height), true);
    } catch (const cv::Exception&) {
      writer.release();
    }
    if (writer.isOpened()) break;
    writer.release();
  }
  return writer;
}

std::unique_ptr<ClipWriter> open_video_writer(const std::filesystem::path& path, int width, int height, int fps) {
  cv::VideoWriter writer = build_writer(path, width, height, fps);
  if (!writer.isOpened()) return nullptr;
  // Whatever file the writer made, the clip is its owner's alone.
  make_private_file(path);
  return std::make_unique<VideoFileWriter>(std::move(writer), path);
}

}  // namespace orvanta
