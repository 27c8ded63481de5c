// POSIX side of the OS layer (Linux and the other Unix systems).
//
// The agent is spawned with posix_spawn in a session of its own, with every
// descriptor beyond the standard three closed and those three on /dev/null.
// The encoder is forked, because only code run in the child between fork and
// exec can ask for a signal at its parent's death (Linux) and lower its own
// priority; its close-on-exec pipes are read by one poll loop. Every
// descriptor opened here is held by an OwnedHandle.
#include "platform.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <signal.h>
#ifdef __linux__
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

extern char** environ;

namespace platform {

void OwnedHandle::reset(NativeHandle handle) noexcept {
  const int old = std::exchange(handle_, handle >= 0 ? handle : NO_HANDLE);
  if (old < 0) return;
  const int saved_errno = errno;
  close(old);
  errno = saved_errno;
}

namespace {

std::string errno_text(int code) { return std::system_category().message(code); }

// argv for exec and posix_spawn; the strings must outlive the call.
std::vector<char*> make_argv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

struct Pipe {
  OwnedHandle read_end;
  OwnedHandle write_end;
};

// A pipe whose two ends close at exec. Nothing, with errno set, when the OS
// gives none.
std::optional<Pipe> make_pipe() {
  int ends[2] = {-1, -1};
  if (pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  return Pipe{OwnedHandle(ends[0]), OwnedHandle(ends[1])};
}

// Everything the child of run_program does between fork and exec, made
// before the fork: in a child of a threaded program only system calls are
// safe, no allocation, no lock.
struct ChildPlan {
  const char* program;
  char* const* argv;
  pid_t parent;
  int input;         // becomes standard input
  int output;        // becomes standard output
  int error_output;  // becomes standard error
  int exec_error;    // where a failed exec writes its errno
  bool lower_priority;
  int niceness;  // with lower_priority
};

// Makes `fd` the child's descriptor `target`, open across the exec.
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

// The idle I/O class: the child's reads and writes wait until no one else's
// are pending. The values are the kernel's (linux/ioprio.h, which older
// systems lack).
void use_idle_io_class() {
#ifdef __linux__
  constexpr int IOPRIO_WHO_PROCESS = 1;
  constexpr int IOPRIO_CLASS_IDLE = 3;
  constexpr int IOPRIO_CLASS_SHIFT = 13;
  syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, 0, IOPRIO_CLASS_IDLE << IOPRIO_CLASS_SHIFT);
#endif
}

[[noreturn]] void report_exec_error_and_leave(int exec_error) {
  const int code = errno;
  [[maybe_unused]] const ssize_t ignored = write(exec_error, &code, sizeof code);
  _exit(127);
}

[[noreturn]] void become_program(const ChildPlan& plan) {
#ifdef __linux__
  // The encoder must not outlive the agent, however the agent ends. The
  // signal comes when the thread that forked ends, not the process; that
  // thread is the one that waits in run_program for this child, so it cannot
  // end while the child runs unless the whole agent does.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != plan.parent) _exit(127);  // the agent ended before the request took hold
#endif
  if (!put_on(plan.input, 0) || !put_on(plan.output, 1) || !put_on(plan.error_output, 2)) {
    report_exec_error_and_leave(plan.exec_error);
  }
  // The agent's camera, sockets and clip files are none of the encoder's
  // business: every descriptor above the standard three closes at the exec,
  // the exec-error pipe with them.
  close_from_three_at_exec();
  // Lowering the priority is a wish, not a condition: refused, the child
  // runs as it is.
  if (plan.lower_priority) {
    setpriority(PRIO_PROCESS, 0, plan.niceness);
    use_idle_io_class();
  }
  sigset_t no_signals;
  sigemptyset(&no_signals);
  sigprocmask(SIG_SETMASK, &no_signals, nullptr);
  execve(plan.program, plan.argv, environ);
  report_exec_error_and_leave(plan.exec_error);
}

// A child of run_program: its id and the ends of its output pipes that the
// caller reads.
struct Child {
  pid_t pid = -1;
  OwnedHandle stdout_pipe;
  OwnedHandle stderr_pipe;
};

// The child's wait status, once it has ended.
int wait_for_exit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// 10 steps nicer than the calling thread is now, as nice(1) counts them.
int lower_niceness() {
  errno = 0;
  const int now = getpriority(PRIO_PROCESS, 0);
  return errno == 0 ? std::min(now + 10, 19) : 10;
}

// Starts the child, its standard input on /dev/null and its output on two
// pipes. Nothing, with `error` set, when it could not be started; a child
// whose exec failed has been waited for.
std::optional<Child> start_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                                 const RunOptions& options, std::string& error) {
  std::optional<Pipe> out = make_pipe();
  std::optional<Pipe> err = out ? make_pipe() : std::nullopt;
  std::optional<Pipe> exec_error = err ? make_pipe() : std::nullopt;
  OwnedHandle null_input(exec_error ? open("/dev/null", O_RDONLY | O_CLOEXEC) : -1);
  if (!null_input) {
    error = "OS error: " + errno_text(errno);
    return std::nullopt;
  }

  const std::string program_text = program.string();
  const std::vector<char*> argv = make_argv(program_text, args);
  const ChildPlan plan{program_text.c_str(),
                       argv.data(),
                       getpid(),
                       null_input.get(),
                       out->write_end.get(),
                       err->write_end.get(),
                       exec_error->write_end.get(),
                       options.below_normal_priority,
                       options.below_normal_priority ? lower_niceness() : 0};
  const pid_t pid = fork();
  if (pid == 0) become_program(plan);
  const int fork_error = pid < 0 ? errno : 0;
  // The child's ends are the child's alone: were they kept open here, the
  // reads below would never see the pipes end.
  null_input.reset();
  out->write_end.reset();
  err->write_end.reset();
  exec_error->write_end.reset();

  // The error pipe closes on a successful exec and so reads as empty; a
  // failed exec sends its errno first.
  int start_error = fork_error;
  if (pid > 0) {
    ssize_t got = 0;
    while ((got = read(exec_error->read_end.get(), &start_error, sizeof start_error)) < 0 && errno == EINTR) {
    }
    if (got != static_cast<ssize_t>(sizeof start_error)) start_error = 0;
    if (start_error != 0) wait_for_exit(pid);
  }
  if (start_error != 0) {
    error =
        "OS error: [Errno " + std::to_string(start_error) + "] " + errno_text(start_error) + ": '" + program_text + "'";
    return std::nullopt;
  }
  return Child{pid, std::move(out->read_end), std::move(err->read_end)};
}

// The poll timeout until `deadline`: -1 (none) without one, and at least 1 ms
// before it, so that the last moment is not polled away at 0.
int poll_timeout(const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// Reads both pipes to their ends in one poll loop, so that a child filling
// one while nothing reads it never stalls. At `deadline` the child is killed
// and `timed_out` set; what it wrote so far is kept. The OS's text when
// reading failed, else empty; the pipes are closed either way, so a child
// still writing gets a broken pipe instead of blocking for ever.
std::string drain(Child& child, std::string& stdout_text, std::string& stderr_text,
                  const std::optional<std::chrono::steady_clock::time_point>& deadline, bool& timed_out) {
  OwnedHandle* pipes[2] = {&child.stdout_pipe, &child.stderr_pipe};
  std::string* sinks[2] = {&stdout_text, &stderr_text};
  std::string read_error;
  char buffer[65536];
  while (child.stdout_pipe || child.stderr_pipe) {
    // poll skips the entries of a negative descriptor, an ended pipe's.
    struct pollfd fds[2] = {{pipes[0]->get(), POLLIN, 0}, {pipes[1]->get(), POLLIN, 0}};
    const int timeout = poll_timeout(deadline);
    if (timeout == 0) {
      // Whatever the child started may hold the pipes open after it is
      // gone: they are not read any further.
      kill(child.pid, SIGKILL);
      timed_out = true;
      break;
    }
    const int ready = poll(fds, 2, timeout);
    if (ready == 0) continue;
    if (ready < 0) {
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
        pipes[i]->reset();
      }
    }
  }
  child.stdout_pipe.reset();
  child.stderr_pipe.reset();
  return read_error;
}

// A death by signal N is told as -N, apart from any exit status.
long long exit_status_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

}  // namespace

std::filesystem::path executable_path() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::canonical("/proc/self/exe", error);
  return error ? std::filesystem::path() : path;
}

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
      std::error_code error;
      std::filesystem::path found = std::filesystem::absolute(candidate, error);
      if (!error) return found;
    }
    start = end + 1;
  }
  return std::nullopt;
}

RunResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const RunOptions& options, std::optional<std::chrono::milliseconds> time_limit) {
  RunResult result;
  std::optional<Child> child = start_child(program, args, options, result.error);
  if (!child) return result;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (time_limit) deadline = std::chrono::steady_clock::now() + *time_limit;
  const std::string read_error = drain(*child, result.stdout_text, result.stderr_text, deadline, result.timed_out);
  // The child is always waited for, even when its output could not be read.
  const int status = wait_for_exit(child->pid);
  if (!read_error.empty()) {
    result.error = "OS error: " + read_error;
    return result;
  }
  result.started = true;
  result.exit_status = exit_status_of(status);
  return result;
}

std::error_code create_new_file(const std::filesystem::path& path) {
  const OwnedHandle file(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!file) return std::error_code(errno, std::generic_category());
  return {};
}

std::error_code create_private_file(const std::filesystem::path& path) {
  const OwnedHandle file(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return std::error_code(errno, std::generic_category());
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
  result.process.id_ = pid;
  return result;
}

void Process::reap_if_ended() noexcept {
  if (id_ <= 0 || ended_) return;
  int status = 0;
  if (waitpid(static_cast<pid_t>(id_), &status, WNOHANG) != 0) ended_ = true;
}

bool process_running(Process& process) {
  if (process.id_ <= 0 || process.ended_) return false;
  int status = 0;
  const pid_t got = waitpid(static_cast<pid_t>(process.id_), &status, WNOHANG);
  if (got == 0) return true;
  // Ended (and now reaped), or not our child any more: either way it does not run for us.
  process.ended_ = true;
  if (got > 0 && WIFEXITED(status)) process.exit_status_ = WEXITSTATUS(status);
  if (got > 0 && WIFSIGNALED(status)) process.exit_status_ = -WTERMSIG(status);
  return false;
}

bool terminate_process(Process& process) {
  if (process.id_ <= 0 || process.ended_) return false;
  return kill(static_cast<pid_t>(process.id_), SIGKILL) == 0;
}

bool request_stop(Process& process) {
  if (process.id_ <= 0 || process.ended_) return false;
  return kill(static_cast<pid_t>(process.id_), SIGTERM) == 0;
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
    OwnedHandle file(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!file) {
      if (error) *error = "OS error: " + errno_text(errno);
      return std::nullopt;
    }
    // flock belongs to this open file, so neither a child nor a second open of
    // the same file in this process can take it over.
    if (flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
      if (error && errno != EWOULDBLOCK) *error = "OS error: " + errno_text(errno);
      return std::nullopt;
    }
    // Opened just before the last holder removed the file and let go: this
    // lock is on a file no longer at `path`, where a newcomer could make and
    // lock another. Only the file that is there counts.
    int code = 0;
    if (names_open_file(path, file.get(), code)) return FileLock(std::move(file), path);
    if (code != 0 && code != ENOENT) {
      if (error) *error = "OS error: " + errno_text(code);
      return std::nullopt;
    }
  }
}

void FileLock::let_go() noexcept {
  if (!file_) return;
  // Removed while still locked, so that no one takes this file over in
  // between; whoever opened it before sees it gone once locked (above).
  int code = 0;
  if (names_open_file(path_, file_.get(), code)) unlink(path_.c_str());
  file_.reset();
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

// The pipe and its reader serve the process to its end; without them the
// signals keep their default action.
bool install_termination_signals() {
  if (pipe2(TERMINATION_PIPE, O_CLOEXEC) != 0) return false;
  try {
    std::thread(serve_termination_requests).detach();
  } catch (const std::system_error&) {
    for (int& fd : TERMINATION_PIPE) close(std::exchange(fd, -1));
    return false;
  }
  struct sigaction action {};
  action.sa_handler = note_termination_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal_number, &action, nullptr);
  return true;
}

}  // namespace

bool on_termination_request(std::function<void()> handler) {
  {
    std::lock_guard<std::mutex> lock(TERMINATION_LOCK);
    TERMINATION_HANDLER = std::move(handler);
  }
  static const bool installed = install_termination_signals();
  return installed;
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
// The agent's own process and the files it must not be led astray by.

namespace platform {

std::int64_t current_process_id() { return static_cast<std::int64_t>(getpid()); }

bool is_link(const std::filesystem::path& path) {
  struct stat found {};
  return lstat(path.c_str(), &found) == 0 && S_ISLNK(found.st_mode);
}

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

// ---------------------------------------------------------------------------
// Files that must be what their path names.

namespace platform {

OpenedFile open_regular_file(const std::filesystem::path& path) {
  OpenedFile opened;
  // O_NOFOLLOW: a link in the path's last place fails to open (ELOOP);
  // O_NONBLOCK: a FIFO would wait for a writer, a device may wait too.
  OwnedHandle file(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file) {
    const int code = errno;
    if (code == ELOOP && is_link(path)) {
      opened.not_regular = "a symbolic link";
    } else {
      opened.error = std::error_code(code, std::generic_category());
    }
    return opened;
  }
  struct stat info {};
  if (fstat(file.get(), &info) != 0) {
    opened.error = std::error_code(errno, std::generic_category());
  } else if (!S_ISREG(info.st_mode)) {
    opened.not_regular = file_kind(info.st_mode);
  } else {
    opened.size = static_cast<std::uint64_t>(info.st_size);
    opened.file = std::move(file);
  }
  return opened;
}

std::size_t read_file(NativeHandle file, char* buffer, std::size_t size, std::error_code& error) {
  for (;;) {
    const ssize_t count = read(file, buffer, size);
    if (count >= 0) return static_cast<std::size_t>(count);
    if (errno == EINTR) continue;
    error = std::error_code(errno, std::generic_category());
    return 0;
  }
}

bool seek_file(NativeHandle file, std::uint64_t offset) {
  return lseek(file, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
}

bool names_file(const std::filesystem::path& path, NativeHandle file) {
  struct stat opened {};
  struct stat named {};
  return fstat(file, &opened) == 0 && lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
         opened.st_ino == named.st_ino;
}

std::error_code write_new_file(const std::filesystem::path& path, const std::string& text) {
  const OwnedHandle file(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!file) return std::error_code(errno, std::generic_category());
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t count = write(file.get(), text.data() + written, text.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      const std::error_code error(count < 0 ? errno : EIO, std::generic_category());
      unlink(path.c_str());
      return error;
    }
    written += static_cast<std::size_t>(count);
  }
  return {};
}

}  // namespace platform
