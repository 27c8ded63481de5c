// POSIX side of the OS layer (Linux and the other Unix systems).
//
// The agent is spawned with posix_spawn in a session of its own, with every
// descriptor beyond the standard three closed and those three on /dev/null.
// The encoder is forked, because only code run in the child between fork and
// exec can ask for a signal at its parent's death (Linux); its close-on-exec
// pipes are read by one poll loop.
#include "platform.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <signal.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

extern char** environ;

namespace platform {

namespace {

std::string errno_text(int code) { return std::system_category().message(code); }

// argv for posix_spawn; the strings must outlive the call.
std::vector<char*> make_argv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Makes `fd` the child's descriptor `target`, open across the exec. Only
// system calls: it runs between fork and exec.
bool put_on(int fd, int target) {
  if (fd == target) return fcntl(target, F_SETFD, 0) == 0;  // dup2 would keep close-on-exec
  return dup2(fd, target) == target;
}

void close_from_three_at_exec() {
#ifdef CLOSE_RANGE_CLOEXEC
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  const long open_max = sysconf(_SC_OPEN_MAX);
  for (int fd = 3; fd < (open_max > 0 && open_max < 65536 ? open_max : 65536); ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
}

}  // namespace

std::filesystem::path executable_path() { return std::filesystem::canonical("/proc/self/exe"); }

std::string computer_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

std::string program_file_name(const std::string& name) { return name; }

const char* line_ending() { return "\n"; }

std::tm local_time(std::time_t when) {
  std::tm result{};
  localtime_r(&when, &result);
  return result;
}

CameraApi camera_api() { return CameraApi::v4l2; }

std::optional<std::filesystem::path> find_on_search_path(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (access(name.c_str(), X_OK) == 0) return std::filesystem::path(name);
    return std::nullopt;
  }
  const char* search = std::getenv("PATH");
  const std::string dirs = search ? search : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    // An empty entry means the current folder, as the shell reads it.
    const std::string dir = end > start ? dirs.substr(start, end - start) : ".";
    const std::filesystem::path candidate = std::filesystem::path(dir) / name;
    struct stat info {};
    if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(candidate.c_str(), X_OK) == 0) {
      return std::filesystem::absolute(candidate);
    }
    start = end + 1;
  }
  return std::nullopt;
}

RunResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args) {
  RunResult result;
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    result.error = "OS error: " + errno_text(errno);
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
      if (fd >= 0) close(fd);
    return result;
  }

  // Everything the child needs is made before the fork: between fork and exec
  // a child of a threaded program may only make system calls.
  const std::string program_text = program.string();
  std::vector<char*> argv = make_argv(program_text, args);
  int exec_error_pipe[2] = {-1, -1};
  const int null_input = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_input < 0 || pipe2(exec_error_pipe, O_CLOEXEC) != 0) {
    result.error = "OS error: " + errno_text(errno);
    for (int fd :
         {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], null_input, exec_error_pipe[0], exec_error_pipe[1]})
      if (fd >= 0) close(fd);
    return result;
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
#ifdef __linux__
    // The encoder must not outlive the agent, however the agent ends. The
    // signal comes when the thread that forked ends, not the process; that
    // thread is the one that waits below for this child, so it cannot end
    // while the child runs unless the whole agent does.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);  // the agent ended before the request took hold
#endif
    if (!put_on(null_input, 0) || !put_on(out_pipe[1], 1) || !put_on(err_pipe[1], 2)) {
      const int code = errno;
      [[maybe_unused]] const ssize_t ignored = write(exec_error_pipe[1], &code, sizeof code);
      _exit(127);
    }
    // The agent's camera, sockets and clip files are none of the encoder's
    // business: every descriptor above the standard three closes at the exec,
    // the exec-error pipe with them.
    close_from_three_at_exec();
    sigset_t no_signals;
    sigemptyset(&no_signals);
    sigprocmask(SIG_SETMASK, &no_signals, nullptr);
    execve(program_text.c_str(), argv.data(), environ);
    const int code = errno;
    [[maybe_unused]] const ssize_t ignored = write(exec_error_pipe[1], &code, sizeof code);
    _exit(127);
  }
  const int fork_error = pid < 0 ? errno : 0;
  close(null_input);
  close(out_pipe[1]);
  close(err_pipe[1]);
  close(exec_error_pipe[1]);
  // The error pipe closes on a successful exec and so reads as empty; a
  // failed exec sends its errno first.
  int spawn_error = fork_error;
  if (pid > 0) {
    ssize_t got = 0;
    while ((got = read(exec_error_pipe[0], &spawn_error, sizeof spawn_error)) < 0 && errno == EINTR) {
    }
    if (got != static_cast<ssize_t>(sizeof spawn_error)) spawn_error = 0;
    if (spawn_error != 0) {
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  close(exec_error_pipe[0]);
  if (spawn_error != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    result.error =
        "OS error: [Errno " + std::to_string(spawn_error) + "] " + errno_text(spawn_error) + ": '" + program_text + "'";
    return result;
  }

  struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.stdout_text, &result.stderr_text};
  int open_count = 2;
  std::string read_error;
  char buffer[65536];
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      read_error = errno_text(errno);
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        if (got < 0 && read_error.empty()) read_error = errno_text(errno);
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& fd : fds)
    if (fd.fd >= 0) close(fd.fd);

  // The child is always waited for, even when its output could not be read.
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!read_error.empty()) {
    result.error = "OS error: " + read_error;
    return result;
  }
  result.started = true;
  if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // A death by signal N is told as -N, apart from any exit status.
    result.exit_status = -WTERMSIG(status);
  }
  return result;
}

std::error_code create_new_file(const std::filesystem::path& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::error_code(errno, std::generic_category());
  close(fd);
  return {};
}

StartResult start_detached(const std::filesystem::path& program, const std::filesystem::path& working_dir) {
  StartResult result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t default_signals;
  sigfillset(&default_signals);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  posix_spawnattr_setsigdefault(&attributes, &default_signals);
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  const std::string program_text = program.string();
  std::vector<char*> argv = make_argv(program_text, {});
  pid_t pid = -1;
  const int spawn_error = posix_spawn(&pid, program_text.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawn_error != 0) {
    result.error =
        "[Errno " + std::to_string(spawn_error) + "] " + errno_text(spawn_error) + ": '" + program_text + "'";
    return result;
  }
  result.started = true;
  result.process.id = pid;
  return result;
}

bool process_running(Process& process) {
  if (process.id <= 0 || process.reaped) return false;
  int status = 0;
  const pid_t got = waitpid(static_cast<pid_t>(process.id), &status, WNOHANG);
  if (got == 0) return true;
  // Ended (and now reaped), or not our child any more: either way it does not run for us.
  process.reaped = true;
  if (got > 0 && WIFEXITED(status)) process.exit_status = WEXITSTATUS(status);
  if (got > 0 && WIFSIGNALED(status)) process.exit_status = -WTERMSIG(status);
  return false;
}

bool terminate_process(Process& process) {
  if (process.id <= 0 || process.reaped) return false;
  return kill(static_cast<pid_t>(process.id), SIGKILL) == 0;
}

void release_process(Process& process) {
  if (process.id > 0 && !process.reaped) {
    int status = 0;
    if (waitpid(static_cast<pid_t>(process.id), &status, WNOHANG) != 0) process.reaped = true;
  }
  process = Process{};
}

bool request_stop(Process& process) {
  if (process.id <= 0 || process.reaped) return false;
  return kill(static_cast<pid_t>(process.id), SIGTERM) == 0;
}

namespace {

// True when `fd` is the file that `path` names now.
bool names_open_file(const std::filesystem::path& path, int fd, int& error_code) {
  struct stat opened {};
  struct stat named {};
  error_code = 0;
  if (fstat(fd, &opened) != 0 || stat(path.c_str(), &named) != 0) {
    error_code = errno;
    return false;
  }
  return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

}  // namespace

std::optional<FileLock> try_lock_file(const std::filesystem::path& path, std::string* error) {
  if (error) error->clear();
  for (;;) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (error) *error = "OS error: " + errno_text(errno);
      return std::nullopt;
    }
    // flock belongs to this open file, so neither a child nor a second open of
    // the same file in this process can take it over.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int code = errno;
      close(fd);
      if (error && code != EWOULDBLOCK) *error = "OS error: " + errno_text(code);
      return std::nullopt;
    }
    // Opened just before the last holder removed the file and let go: this
    // lock is on a file no longer at `path`, where a newcomer could make and
    // lock another. Only the file that is there counts.
    int code = 0;
    if (names_open_file(path, fd, code)) return FileLock{fd, path};
    close(fd);
    if (code != 0 && code != ENOENT) {
      if (error) *error = "OS error: " + errno_text(code);
      return std::nullopt;
    }
  }
}

void release_file_lock(FileLock& lock) {
  if (lock.handle >= 0) {
    const int fd = static_cast<int>(lock.handle);
    // Removed while still locked, so that no one takes this file over in
    // between; whoever opened it before sees it gone once locked (above).
    int code = 0;
    if (names_open_file(lock.path, fd, code)) unlink(lock.path.c_str());
    close(fd);
  }
  lock.handle = -1;
}

namespace {

// A signal handler may do almost nothing, so it only writes the signal's
// number into a pipe; a thread of its own reads it and calls the handler
// where anything may be done.
int TERMINATION_PIPE[2] = {-1, -1};
std::mutex TERMINATION_LOCK;
std::function<void()> TERMINATION_HANDLER;

void note_termination_signal(int signal_number) {
  const int saved_errno = errno;
  const unsigned char byte = static_cast<unsigned char>(signal_number);
  [[maybe_unused]] const ssize_t ignored = write(TERMINATION_PIPE[1], &byte, 1);
  errno = saved_errno;
}

void serve_termination_requests() {
  for (;;) {
    unsigned char byte = 0;
    const ssize_t got = read(TERMINATION_PIPE[0], &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    std::function<void()> handler;
    {
      std::lock_guard<std::mutex> lock(TERMINATION_LOCK);
      handler = TERMINATION_HANDLER;
    }
    if (handler) handler();
  }
}

}  // namespace

void on_termination_request(std::function<void()> handler) {
  {
    std::lock_guard<std::mutex> lock(TERMINATION_LOCK);
    TERMINATION_HANDLER = std::move(handler);
  }
  static std::once_flag installed;
  std::call_once(installed, [] {
    if (pipe2(TERMINATION_PIPE, O_CLOEXEC) != 0) return;
    std::thread(serve_termination_requests).detach();
    struct sigaction action {};
    action.sa_handler = note_termination_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal_number, &action, nullptr);
  });
}

}  // namespace platform

// ---------------------------------------------------------------------------
// Programs started from a console.

namespace platform {

std::vector<std::string> program_arguments(int argc, char** argv) {
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

bool is_help_argument(const std::string& argument) { return argument == "-h" || argument == "--help"; }

bool console_window_is_own() { return false; }

int run_console_program(int argc, char** argv, const std::function<int(const std::vector<std::string>&)>& body) {
  return body(program_arguments(argc, argv));
}

void write_to_parent_console() {}

}  // namespace platform

// ---------------------------------------------------------------------------
// Reading a file that must be a regular file.

namespace platform {

namespace {

const char* file_kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO (named pipe)";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a file";
}

}  // namespace

RegularFileRead read_regular_file(const std::filesystem::path& path, std::uintmax_t limit) {
  RegularFileRead result;
  // O_NONBLOCK: opening a FIFO would wait for a writer, a device may wait too.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    result.error = std::error_code(errno, std::generic_category());
    return result;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    result.error = std::error_code(errno, std::generic_category());
  } else if (!S_ISREG(info.st_mode)) {
    result.not_regular = file_kind(info.st_mode);
  } else {
    // A regular file never makes a read wait, O_NONBLOCK or not.
    char chunk[64 * 1024];
    for (;;) {
      const ssize_t count = read(fd, chunk, sizeof chunk);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) {
        result.error = std::error_code(errno, std::generic_category());
        break;
      }
      if (count == 0) {
        result.read = true;
        break;
      }
      result.content.append(chunk, static_cast<std::size_t>(count));
      if (result.content.size() > limit) {
        result.too_large = true;
        break;
      }
    }
  }
  close(fd);
  if (!result.read) result.content.clear();
  return result;
}

}  // namespace platform
