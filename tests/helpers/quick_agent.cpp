// The agent program with its own camera, opened as the agent opens it (a
// device, or camera_url), and every wait of its healing short: a camera is
// counted as gone after 4 s without a frame rather than 10, and opened again
// after 0.5 s growing to 2 s rather than 5 s growing to 60; its status file is
// renewed every second; a clip that failed to upload is tried again after 1 s
// growing to 4 s rather than 30 s growing to 30 minutes. So a test sees a
// camera fall silent and come back, and a service go away and come back,
// within seconds. A read may block 2.5 s: a stream that has just been opened
// takes more than a second for its first frames.
#include <chrono>

#include "camera.h"
#include "task.h"
#include "program.h"

int main() {
  orvanta::ProgramLimits limits;
  limits.status_interval = std::chrono::seconds(1);
  orvanta::run_agent_program(
      [](orvanta::StopEvent& stop_event) {
        orvanta::TaskInputs inputs = orvanta::shared_task_inputs();
        inputs.healing = orvanta::CameraHealing{1.0, 4.0, 4.0, 0.5, 2.0};
        inputs.retry_policy = orvanta::RetryPolicy{1.0, 4.0, 0.2, 60.0};
        return orvanta::run_agent_on(
            stop_event, inputs,
            [](const orvanta::CameraSettings& camera) {
              return orvanta::open_camera_within(
                  camera, orvanta::CameraTimeouts{std::chrono::milliseconds(2500), std::chrono::milliseconds(2500)});
            },
            orvanta::real_clock());
      },
      limits);
}
