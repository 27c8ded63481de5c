// Xvfb and trayer for the display tests; see display.h for why it is shaped so.
#include "display.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform.h"
#include "test_support.h"

extern char** environ;

namespace orvanta_test {

namespace {

using Clock = std::chrono::steady_clock;

// Starts `args` (looked up on the search path) with its standard streams on
// /dev/null. `pass_fd`, when not -1, reaches the child as descriptor 3;
// `display`, when not empty, is the child's DISPLAY whatever this process's is.
pid_t spawn(const std::vector<std::string>& args, int pass_fd, const std::string& display, std::string& error) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const std::string display_entry = "DISPLAY=" + display;
  std::vector<char*> envp;
  for (char** entry = environ; *entry; ++entry)
    if (display.empty() || std::strncmp(*entry, "DISPLAY=", 8) != 0) envp.push_back(*entry);
  if (!display.empty()) envp.push_back(const_cast<char*>(display_entry.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // dup2 onto 3 clears close-on-exec there, also when the pipe already is 3.
  if (pass_fd >= 0) posix_spawn_file_actions_adddup2(&actions, pass_fd, 3);
  pid_t pid = -1;
  const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) {
    error = args[0] + " could not be started: " + std::strerror(failed);
    return -1;
  }
  return pid;
}

bool has_ended(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) != 0;
}

// SIGTERM, a few seconds' grace, then SIGKILL; always reaped.
void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  if (orvanta_test::wait_until([&] { return has_ended(pid); }, std::chrono::seconds(5))) return;
  kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Reads the display number Xvfb writes once it is ready, or gives up when it
// ends first or stays silent too long.
std::string read_display_number(int fd) {
  std::string number;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return "";
    struct pollfd waiting = {fd, POLLIN, 0};
    const int ready = poll(&waiting, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return "";
    char buffer[32];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return "";
    number.append(buffer, static_cast<std::size_t>(got));
    if (const auto end = number.find('\n'); end != std::string::npos) return number.substr(0, end);
  }
}

bool save_variable(const char* name, std::string& old_value) {
  const char* value = std::getenv(name);
  if (value) old_value = value;
  return value != nullptr;
}

void restore_variable(const char* name, bool had_value, const std::string& old_value) {
  if (had_value) {
    setenv(name, old_value.c_str(), 1);
  } else {
    unsetenv(name);
  }
}

}  // namespace

bool have_program(const std::string& name) { return platform::find_on_search_path(name).has_value(); }

VirtualDisplay::VirtualDisplay() {
  int ready_pipe[2];
  if (pipe2(ready_pipe, O_CLOEXEC) != 0) {
    error_ = std::string("no pipe for Xvfb: ") + std::strerror(errno);
    return;
  }
  const pid_t server = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"},
                             ready_pipe[1], "", error_);
  close(ready_pipe[1]);
  if (server < 0) {
    close(ready_pipe[0]);
    return;
  }
  const std::string number = read_display_number(ready_pipe[0]);
  close(ready_pipe[0]);
  if (number.empty()) {
    error_ = "Xvfb did not report a display number";
    stop(server);
    return;
  }
  server_ = server;
  name_ = ":" + number;
  had_display_ = save_variable("DISPLAY", old_display_);
  had_platform_ = save_variable("QT_QPA_PLATFORM", old_platform_);
  setenv("DISPLAY", name_.c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
}

VirtualDisplay::~VirtualDisplay() {
  stop(tray_host_);
  if (!started()) return;
  stop(server_);
  restore_variable("DISPLAY", had_display_, old_display_);
  restore_variable("QT_QPA_PLATFORM", had_platform_, old_platform_);
}

bool VirtualDisplay::start_tray_host() {
  if (!started()) return false;
  if (tray_host_ > 0) return true;
  Display* connection = XOpenDisplay(name_.c_str());
  if (!connection) {
    error_ = "cannot connect to the display " + name_;
    return false;
  }
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(connection));
  const Atom tray_atom = XInternAtom(connection, selection.c_str(), False);
  // In the bottom right corner: with no window manager to place them, windows
  // open in the top left one, where they would hide the icons.
  tray_host_ = spawn({"trayer", "--edge", "bottom", "--align", "right", "--height", "32"}, -1, name_, error_);
  bool owned = false;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (tray_host_ > 0 && Clock::now() < deadline) {
    if (XGetSelectionOwner(connection, tray_atom) != None) {
      owned = true;
      break;
    }
    if (has_ended(tray_host_)) {
      tray_host_ = -1;
      error_ = "trayer ended at start";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  XCloseDisplay(connection);
  if (!owned && error_.empty()) error_ = "trayer did not take the system tray within 20 seconds";
  return owned;
}

namespace {

// The value of the colour channel that `mask` selects in `pixel`, scaled to 0..255.
int channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  int shift = 0;
  while (((mask >> shift) & 1) == 0) ++shift;
  const unsigned long max = mask >> shift;
  return static_cast<int>(((pixel & mask) >> shift) * 255 / max);
}

}  // namespace

std::optional<Rgb> VirtualDisplay::screen_pixel(int x, int y) {
  if (!started()) return std::nullopt;
  Display* connection = XOpenDisplay(name_.c_str());
  if (!connection) return std::nullopt;
  std::optional<Rgb> colour;
  XImage* image = XGetImage(connection, DefaultRootWindow(connection), x, y, 1, 1, AllPlanes, ZPixmap);
  if (image) {
    const unsigned long pixel = XGetPixel(image, 0, 0);
    colour = Rgb{channel(pixel, image->red_mask), channel(pixel, image->green_mask), channel(pixel, image->blue_mask)};
    XDestroyImage(image);
  }
  XCloseDisplay(connection);
  return colour;
}

bool VirtualDisplay::close_window(unsigned long window) {
  if (!started()) return false;
  Display* connection = XOpenDisplay(name_.c_str());
  if (!connection) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(connection, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(connection, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(connection, window, False, NoEventMask, &event) != 0;
  XCloseDisplay(connection);
  return sent;
}

}  // namespace orvanta_test
