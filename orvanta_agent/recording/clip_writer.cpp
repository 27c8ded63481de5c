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

}  // namespace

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
