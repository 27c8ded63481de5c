// A virtual X display for the tests that must see a program on a real screen:
// an Xvfb server on a free display number and, when asked, trayer on it as
// the notification-area host that tray icons dock into.
//
// Xvfb picks its own free number (-displayfd) and says so only once it
// accepts clients, so parallel test programs never collide and nothing is
// guessed from lock files. While a VirtualDisplay lives, this process's
// DISPLAY names it and QT_QPA_PLATFORM is "xcb", so the programs a test starts
// show there instead of on the offscreen platform every test runs with.
// POSIX only: the display tests run on Linux alone.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

namespace orvanta_test {

// A colour as the screen shows it.
struct Rgb {
  int r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// True when `name` is a program on the program search path.
bool have_program(const std::string& name);

class VirtualDisplay {
 public:
  // Starts Xvfb; started() tells whether that worked and error() why not.
  VirtualDisplay();
  // Stops the tray host and the server and gives back the environment.
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  bool started() const { return server_ > 0; }
  const std::string& error() const { return error_; }
  // ":N", as DISPLAY takes it.
  const std::string& name() const { return name_; }

  // Starts trayer on the display and returns once it owns the system tray
  // selection, so a tray icon shown afterwards docks at once. False, with
  // error() set, when it did not come up within 20 seconds.
  bool start_tray_host();

  // The colour the screen shows at x,y (root window coordinates), read back
  // from the server as a screenshot would; nothing when it cannot be read.
  std::optional<Rgb> screen_pixel(int x, int y);

  // Asks `window` to close as its close box would: the window manager's
  // WM_DELETE_WINDOW message, which the program handles as it likes.
  bool close_window(unsigned long window);

 private:
  pid_t server_ = -1;
  pid_t tray_host_ = -1;
  std::string name_;
  std::string error_;
  std::string old_display_;
  std::string old_platform_;
  bool had_display_ = false;
  bool had_platform_ = false;
};

}  // namespace orvanta_test
