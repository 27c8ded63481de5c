// The agent program with a figure moving across a dark view in place of the
// camera: the agent's own start-up, window, folder lock and monitoring task,
// so that a test can stop it in the middle of a clip as a user or the OS would.
// Its wait for the task at the end is 1.5 s rather than 5 s, so that a test
// sees that wait run out without waiting long.
#include <chrono>
#include <memory>
#include <thread>

#include <opencv2/imgproc.hpp>

#include "task.h"
#include "program.h"

namespace {

// Frames of the settings' size, paced at their rate as a camera delivers them.
std::optional<orvanta::FrameSource> open_moving_figure(const orvanta::CameraSettings& camera) {
  auto frames_read = std::make_shared<int>(0);
  return orvanta::FrameSource{[frames_read, camera](cv::Mat& frame) {
                                std::this_thread::sleep_for(std::chrono::duration<double>(1.0 / camera.fps));
                                const cv::Size figure(camera.width / 5, camera.height / 3);
                                const int x = (*frames_read)++ * 8 % (camera.width - figure.width);
                                frame.create(camera.height, camera.width, CV_8UC3);
                                frame.setTo(cv::Scalar::all(30));
                                cv::rectangle(frame, cv::Rect(cv::Point(x, camera.height / 3), figure),
                                              cv::Scalar::all(230), cv::FILLED);
                                return true;
                              },
                              [] {}};
}

}  // namespace

int main() {
  orvanta::ProgramLimits limits;
  limits.stop_wait = std::chrono::milliseconds(1500);
  orvanta::run_agent_program(
      [](orvanta::StopEvent& stop_event) {
        return orvanta::run_agent_on(stop_event, orvanta::shared_task_inputs(), open_moving_figure,
                                     orvanta::real_clock());
      },
      limits);
}
