// The operating-system layer shared by the agent and the tray launcher.
//
// Everything the two programs need of the OS is declared here;
// platform_posix.cpp and platform_windows.cpp implement it and CMake
// compiles the one that fits, so no caller ever tests _WIN32 itself.
// Paths travel as std::filesystem::path (UTF-16 on Windows, never the ANSI
// code page); text travels as UTF-8.
//
// Errors: nothing here throws and nothing here logs. A function that can fail
// says so in what it returns: a result whose `error` holds the OS's own text
// for the failure, a std::error_code, or an empty optional with the text
// beside it. What the layer hands out of the OS's own (a started process, a
// lock, a descriptor or handle) comes in a move-only owner that gives it back
// to the OS when the owner ends, so that no return path can leak it; nothing
// is released by hand.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace platform {

// UTF-8 text <-> path, the same on every OS.
inline std::string path_to_utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}
inline std::filesystem::path utf8_to_path(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// The OS's own reference to something this program has open: a file
// descriptor on POSIX, a HANDLE on Windows (as void*, so that no caller needs
// windows.h). NO_HANDLE stands for none.
#ifdef _WIN32
using NativeHandle = void*;
inline constexpr NativeHandle NO_HANDLE = nullptr;
#else
using NativeHandle = int;
inline constexpr NativeHandle NO_HANDLE = -1;
#endif

// Owns one NativeHandle and closes it (close(); CloseHandle()) when it ends
// or is given another, leaving errno and Windows' last error as they were, so
// that an owner ending on a failure's way out never changes the failure read
// after it. Move-only: a moved-from owner holds nothing and closes nothing.
// Windows' second value for "no handle", INVALID_HANDLE_VALUE, is taken as
// none too, so that what any Win32 call returns can be handed over as it is.
class OwnedHandle {
 public:
  OwnedHandle() noexcept = default;
  explicit OwnedHandle(NativeHandle handle) noexcept { reset(handle); }
  OwnedHandle(OwnedHandle&& other) noexcept : handle_(std::exchange(other.handle_, NO_HANDLE)) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    reset(std::exchange(other.handle_, NO_HANDLE));
    return *this;
  }
  ~OwnedHandle() { reset(); }

  NativeHandle get() const noexcept { return handle_; }
  explicit operator bool() const noexcept { return handle_ != NO_HANDLE; }
  // Closes what it holds, and holds `handle` from then on.
  void reset(NativeHandle handle = NO_HANDLE) noexcept;

 private:
  NativeHandle handle_ = NO_HANDLE;
};

// The running program's file, absolute, with links resolved; empty when the
// OS cannot tell.
std::filesystem::path executable_path();

// The computer's network name; empty when the OS cannot tell.
std::string computer_name();

// The file name a program has on this OS: "ffmpeg" -> "ffmpeg.exe" on Windows.
std::string program_file_name(const std::string& name);

// The line ending of text files written on this OS.
const char* line_ending();

// Broken-down local time of `when`, safe to call from any thread.
std::tm local_time(std::time_t when);

// The camera back end this OS is served by: DirectShow on Windows, V4L2 on Linux.
enum class CameraApi { directshow, v4l2 };
CameraApi camera_api();

// Looks a command up as the shell would on the program search path.
std::optional<std::filesystem::path> find_on_search_path(const std::string& name);

// How run_program runs its child.
struct RunOptions {
  // Below normal priority, so that a long run does not slow down what the
  // user is doing: on POSIX 10 steps nicer than the caller (19 at most) and,
  // on Linux, in the idle I/O class, which reads and writes only when no one
  // else does; on Windows BELOW_NORMAL_PRIORITY_CLASS. Where the OS refuses a
  // step the child runs anyway, without it.
  // Note: Windows lowers the I/O priority (background mode) only of the
  // process that asks for it, never of another, so a child started from here
  // keeps normal I/O priority there.
  bool below_normal_priority = false;
};

// The result of running a program to its end.
struct RunResult {
  bool started = false;  // false: it could not be started or read; `error` says why
  std::string error;
  // Valid when started: the exit status; on Windows the exit code unsigned, so
  // that an NTSTATUS reads as itself (3221225477 for 0xC0000005); on POSIX a
  // death by signal N is -N.
  long long exit_status = -1;
  std::string stdout_text;
  std::string stderr_text;
  // Started, and killed at run_program's time limit; exit_status then tells the kill.
  bool timed_out = false;
};

// Runs `program` with `args` (no shell in between), reads standard output and
// standard error concurrently so a chatty child never blocks on a full pipe,
// and waits for it to end, however long that takes. Standard input is empty.
// A child that runs longer than `time_limit` (when given) is killed (POSIX
// SIGKILL; Windows TerminateProcess, with the rest of its job) and waited
// for, and the result says it timed out.
// The child never outlives the caller's process: on Linux it is killed when
// the thread that ran it ends (which, as that thread waits for it here, is
// only when the process ends), on Windows when the process's last handle to
// the child's job object closes.
RunResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const RunOptions& options = {},
                      std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

// Creates the empty file `path`, failing when anything of that name exists
// (O_EXCL; CREATE_NEW), so that of two callers naming one file exactly one
// gets it. Gives the OS's error, std::errc::file_exists when it was there.
std::error_code create_new_file(const std::filesystem::path& path);

// create_new_file for a file its owner alone may read and write from its
// first byte: POSIX mode 0600, and never through a link in its place (the
// exclusive creation refuses any entry of that name, a dangling link too).
// On Windows the file takes its folder's access list, as create_new_file's.
std::error_code create_private_file(const std::filesystem::path& path);

struct StartResult;

// A process started detached, owned: when the owner ends, the OS handle is
// given up (Windows) and a child that has ended is reaped (POSIX). Ending the
// owner never ends the process. Move-only; a default or moved-from Process
// stands for none.
// Note: a POSIX child still running when its owner ends is reaped by no one
// once it ends, and stays a zombie until the caller's process ends.
class Process {
 public:
  Process() noexcept = default;
  Process(Process&& other) noexcept
      : id_(std::exchange(other.id_, 0)),
        handle_(std::move(other.handle_)),
        ended_(std::exchange(other.ended_, false)),
        exit_status_(std::exchange(other.exit_status_, std::nullopt)) {}
  Process& operator=(Process&& other) noexcept {
    if (this != &other) {
      reap_if_ended();
      id_ = std::exchange(other.id_, 0);
      handle_ = std::move(other.handle_);
      ended_ = std::exchange(other.ended_, false);
      exit_status_ = std::exchange(other.exit_status_, std::nullopt);
    }
    return *this;
  }
  ~Process() { reap_if_ended(); }

  // The process id; 0 for none.
  std::int64_t id() const noexcept { return id_; }
  // The OS handle where the OS has one (Windows); NO_HANDLE elsewhere.
  NativeHandle native_handle() const noexcept { return handle_.get(); }
  // Once process_running has seen it end: its exit status as RunResult gives
  // one; nothing while it runs, or when the OS could not tell.
  std::optional<long long> exit_status() const noexcept { return exit_status_; }

 private:
  friend StartResult start_detached(const std::filesystem::path& program, const std::filesystem::path& working_dir);
  friend bool process_running(Process& process);
  friend bool terminate_process(Process& process);
  friend bool request_stop(Process& process);

  void reap_if_ended() noexcept;

  std::int64_t id_ = 0;
  OwnedHandle handle_;
  bool ended_ = false;  // seen to have ended (and on POSIX reaped)
  std::optional<long long> exit_status_;
};

struct StartResult {
  bool started = false;
  std::string error;  // the OS's description of the failure
  Process process;
};

// Starts `program` with no arguments in `working_dir`, detached from the
// caller: Windows DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP with no inherited
// handles; POSIX a new session with no inherited descriptors.
StartResult start_detached(const std::filesystem::path& program, const std::filesystem::path& working_dir);

// True while the process has not ended. Never waits.
bool process_running(Process& process);

// Ends the process at once (TerminateProcess; SIGKILL). False when the OS refused.
bool terminate_process(Process& process);

// Asks `process` to end as its own window's close box would (POSIX SIGTERM;
// Windows WM_CLOSE posted to its top-level windows), so that it can finish
// what it is writing. False when it could not be asked: it has no window yet,
// or it is gone.
bool request_stop(Process& process);

// An exclusive lock on a file, held while its owner lives or until the
// process ends: the OS lets go of it when the holder dies, so a crash never
// blocks the next start. Children never inherit it. Move-only.
//
// When the owner ends it lets go of the lock and removes the file, so that
// a clean exit leaves no lock file behind; a file at the path that is not
// the lock's own (the lock file was removed and another holder made a new
// one) is left alone. A holder that dies leaves its file, which the next one
// takes over.
class FileLock {
 public:
  FileLock(FileLock&& other) noexcept = default;
  FileLock& operator=(FileLock&& other) noexcept {
    if (this != &other) {
      let_go();
      file_ = std::move(other.file_);
      path_ = std::move(other.path_);
    }
    return *this;
  }
  ~FileLock() { let_go(); }

 private:
  friend std::optional<FileLock> try_lock_file(const std::filesystem::path& path, std::string* error);
  FileLock(OwnedHandle file, std::filesystem::path path) noexcept : file_(std::move(file)), path_(std::move(path)) {}

  // Removes the file if it is still the lock's own, and lets go of the lock.
  void let_go() noexcept;

  OwnedHandle file_;
  std::filesystem::path path_;
};

// Takes the lock on `path`, creating the file when missing. Nothing when
// another process holds it, or when the file cannot be opened; `error` (when
// given) then says which, empty for a lock held elsewhere. A lock taken on a
// file that its last holder removed as it let go (see FileLock) is no lock on
// `path`: the file is opened again and the lock taken on the one there now.
std::optional<FileLock> try_lock_file(const std::filesystem::path& path, std::string* error = nullptr);

// Calls `handler` on an ordinary thread of its own (never inside a signal
// handler) each time the process is asked to end from outside: SIGINT,
// SIGTERM and SIGHUP on POSIX; Ctrl+C, console close, logoff and shutdown on
// Windows. Call once, early in main; a later call replaces the handler.
// False when the OS would not let it be installed: such requests then end
// the program at once, as they would without it.
bool on_termination_request(std::function<void()> handler);

}  // namespace platform

// ---------------------------------------------------------------------------
// Programs started from a console: the tools beside the agent, and the
// --version of the window programs.

namespace platform {

// The program's arguments after its own name, as UTF-8. On Windows they are
// read from the UTF-16 command line (GetCommandLineW, CommandLineToArgvW) and
// argc and argv are not looked at: main's argv holds them in the ANSI code
// page, which loses every character outside it. Elsewhere argv as given.
std::vector<std::string> program_arguments(int argc, char** argv);

// True for an argument that asks a program for its usage: "-h", "--help",
// and on Windows also "/?".
bool is_help_argument(const std::string& argument);

// True when this program's console is its own and shown in a window: no
// other process (a command prompt) shares it, and standard input and output
// are that console. A program started by a double click is; its window
// closes the moment the program ends.
bool console_window_is_own();

// Runs a console program's `body` with program_arguments and gives back the
// status it gives. On Windows, while it runs, the console shows what the
// program writes as UTF-8 (its output code page, put back afterwards, also
// when Ctrl+C ends the program), and when the console window is the
// program's own, the program asks for a key before it ends, so that what it
// said can be read. Elsewhere it is body(arguments).
int run_console_program(int argc, char** argv, const std::function<int(const std::vector<std::string>&)>& body);

// A window program (one with no console) started from a console writes its
// standard output and error there from now on, when they lead nowhere else.
// Nothing when they lead to a pipe or a file, or off Windows.
void write_to_parent_console();

}  // namespace platform

// ---------------------------------------------------------------------------
// The agent's own process and the files it must not be led astray by.

namespace platform {

// The id of the running process, as the tray sees it for the agent it started.
std::int64_t current_process_id();

// True when `path` itself is a symbolic link (POSIX) or any reparse point
// (Windows: symbolic links, junctions, mount points), whatever it leads to;
// false when it is anything else or nothing. A file that must not be written
// through a link is checked with this before it is opened.
bool is_link(const std::filesystem::path& path);

}  // namespace platform

// ---------------------------------------------------------------------------
// Reading a file that must be a regular file.

namespace platform {

// What read_regular_file found at a path.
struct RegularFileRead {
  bool read = false;  // true: `content` holds the whole file
  std::string content;
  std::error_code error;    // the OS's error when the path could not be opened or read
  std::string not_regular;  // what the path is when it is no regular file: "a folder", "a FIFO", ...
  bool too_large = false;   // the file holds more than the limit
};

// The content of the regular file at `path` (links followed), at most `limit`
// bytes. The path is opened without waiting and the opened file is what is
// looked at, so a FIFO, a device or a folder in the file's place is refused
// at once, never waited on, with no gap between looking and opening.
RegularFileRead read_regular_file(const std::filesystem::path& path, std::uintmax_t limit);

}  // namespace platform

// ---------------------------------------------------------------------------
// Files that must be what their path names, never reached through a link.

namespace platform {

// A regular file opened for reading by open_regular_file.
struct OpenedFile {
  OwnedHandle file;         // open when the path named a regular file itself
  std::uint64_t size = 0;   // its size when opened
  std::error_code error;    // the OS's error when the path could not be opened or looked at
  std::string not_regular;  // what the path is when it is no regular file: "a symbolic link", "a folder", ...
};

// Opens `path` for reading when it is itself a regular file: a symbolic
// link (any reparse point on Windows) in its place is never followed, and a
// FIFO or a device is refused without waiting on it. What was opened is what
// is looked at (POSIX O_NOFOLLOW and fstat; Windows
// FILE_FLAG_OPEN_REPARSE_POINT and the opened handle's attributes), so no
// swap between looking and opening can lead elsewhere.
OpenedFile open_regular_file(const std::filesystem::path& path);

// Reads at most `size` bytes from the current position of `file`: the
// count, 0 at the end; `error` set (and 0 given) when reading failed.
std::size_t read_file(NativeHandle file, char* buffer, std::size_t size, std::error_code& error);

// Moves the position of `file` to `offset` bytes from its start.
bool seek_file(NativeHandle file, std::uint64_t offset);

// True when `path` itself, not what a link there leads to, is the file open
// as `file`: the same file on the same volume.
bool names_file(const std::filesystem::path& path, NativeHandle file);

// Creates `path` as a new file and writes `text` into it, failing when
// anything of that name exists, a link too, so that nothing is ever written
// through an entry that someone else put there. A file that could not be
// written whole is removed. The OS's error, std::errc::file_exists when
// something was there.
std::error_code write_new_file(const std::filesystem::path& path, const std::string& text);

}  // namespace platform
