// Windows side of the OS layer, on the Win32 API.
//
// Every path and every argument crosses into Windows as UTF-16 through the
// W functions, never through the ANSI code page, so folders and clip names
// outside the user's code page work. A child gets one command line, which it
// splits again itself; append_quoted_argument writes it so that CommandLineToArgvW
// (and the C runtime's own splitting) give back exactly the arguments passed.
// Every handle opened here is held by an OwnedHandle.
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include "platform.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <utility>
#include <system_error>
#include <thread>

namespace platform {

void OwnedHandle::reset(NativeHandle handle) noexcept {
  const HANDLE old = std::exchange(handle_, handle == INVALID_HANDLE_VALUE ? NO_HANDLE : handle);
  if (old == NO_HANDLE) return;
  const DWORD saved_error = GetLastError();
  CloseHandle(old);
  SetLastError(saved_error);
}

namespace {

std::wstring to_wide(const std::string& text) {
  if (text.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

std::string to_utf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size, nullptr, nullptr);
  return text;
}

// "[WinError 2] The system cannot find the file specified": the code and the
// system's own text for it, without the trailing full stop and line break.
std::string windows_error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring message = length > 0 ? std::wstring(buffer, length) : std::wstring();
  if (buffer) LocalFree(buffer);
  while (!message.empty() && (message.back() <= L' ' || message.back() == L'.')) message.pop_back();
  std::string text = "[WinError ";
  text += std::to_string(code);
  text += ']';
  if (!message.empty()) {
    text += ' ';
    text += to_utf8(message);
  }
  return text;
}

std::string start_error_text(DWORD code, const std::filesystem::path& program) {
  return windows_error_text(code) + ": '" + path_to_utf8(program) + "'";
}

std::wstring environment_variable(const wchar_t* name) {
  const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  const DWORD length = GetEnvironmentVariableW(name, value.data(), size);
  value.resize(length < size ? length : 0);
  return value;
}

// One argument as CommandLineToArgvW reads it back: bare when it holds
// nothing that splits or quotes, else in quotes, with a backslash doubled
// only where backslashes run up to a quote or the closing quote.
void append_quoted_argument(std::wstring& command_line, const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    command_line += argument;
    return;
  }
  command_line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      command_line.append(backslashes * 2 + 1, L'\\');
    } else {
      command_line.append(backslashes, L'\\');
    }
    backslashes = 0;
    command_line += c;
  }
  command_line.append(backslashes * 2, L'\\');
  command_line += L'"';
}

// The program itself is read by other rules (no backslash escapes at all), so
// it is always quoted; a file name cannot hold a quote.
std::wstring make_command_line(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::wstring command_line = L"\"" + program.native() + L"\"";
  for (const auto& arg : args) {
    command_line += L' ';
    append_quoted_argument(command_line, to_wide(arg));
  }
  return command_line;
}

struct Pipe {
  OwnedHandle read_end;
  OwnedHandle write_end;
};

// A pipe whose write end a child may inherit and whose read end none does.
// Nothing, with GetLastError() set, when Windows gives none.
std::optional<Pipe> make_child_output_pipe() {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inheritable, 0)) return std::nullopt;
  Pipe pipe{OwnedHandle(read_end), OwnedHandle(write_end)};
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  return pipe;
}

// The NUL device to read from, inheritable.
OwnedHandle open_null_input() {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return OwnedHandle(
      CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr));
}

// The list of the handles one child may inherit, as CreateProcessW takes it
// in an extended STARTUPINFO. Only those handles are inherited, and only by
// this child: the list keeps any other process started meanwhile from holding
// a write end open, which would keep the reads here from ever seeing the end.
// Where the list cannot be made, get() is null and the child inherits every
// inheritable handle.
class InheritedHandles {
 public:
  explicit InheritedHandles(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    initialised_ = true;
    if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                  handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      list_ = list;
    }
  }
  ~InheritedHandles() {
    if (initialised_) DeleteProcThreadAttributeList(reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()));
  }
  InheritedHandles(const InheritedHandles&) = delete;
  InheritedHandles& operator=(const InheritedHandles&) = delete;

  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;  // the list points into this, so it lives as long
  std::vector<char> storage_;
  bool initialised_ = false;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// A job that ends whatever is in it when its last handle closes. Nothing
// where it cannot be had (a job of ours that forbids nesting, before
// Windows 8).
OwnedHandle make_kill_on_close_job() {
  OwnedHandle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return job;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) job.reset();
  return job;
}

// A child of run_program and the ends of its output pipes that the caller
// reads. The job, held only here, ends the child and whatever it started
// once this is gone.
struct Child {
  OwnedHandle job;
  OwnedHandle process;
  OwnedHandle stdout_pipe;
  OwnedHandle stderr_pipe;
};

// Starts the child, its standard input on NUL and its output on two pipes.
// Nothing, with `error` set, when it could not be started.
std::optional<Child> start_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                                 const RunOptions& options, std::string& error) {
  std::optional<Pipe> out = make_child_output_pipe();
  std::optional<Pipe> err = out ? make_child_output_pipe() : std::nullopt;
  OwnedHandle null_input = err ? open_null_input() : OwnedHandle();
  if (!null_input) {
    error = "OS error: " + windows_error_text(GetLastError());
    return std::nullopt;
  }
  const InheritedHandles inherited({null_input.get(), out->write_end.get(), err->write_end.get()});

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null_input.get();
  startup.StartupInfo.hStdOutput = out->write_end.get();
  startup.StartupInfo.hStdError = err->write_end.get();
  // Created suspended, so that it cannot start a process of its own before
  // it is in the job.
  DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED;
  if (inherited.get()) {
    startup.lpAttributeList = inherited.get();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }

  // Note: a .bat or .cmd file given here is run by cmd.exe, which reads its
  // own meaning into characters such as & and %; only real programs get
  // their arguments exactly.
  // The child must not outlive this process, however it ends (the tray ends
  // the agent with TerminateProcess): it runs in a job that kills what is in
  // it when its last handle closes, and this process holds the only one.
  // Where the job cannot be had, the child runs without it.
  Child child{make_kill_on_close_job(), {}, std::move(out->read_end), std::move(err->read_end)};
  std::wstring command_line = make_command_line(program, args);
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                      &startup.StartupInfo, &started)) {
    error = "OS error: " + start_error_text(GetLastError(), program);
    return std::nullopt;
  }
  child.process.reset(started.hProcess);
  const OwnedHandle thread(started.hThread);
  if (child.job && !AssignProcessToJobObject(child.job.get(), child.process.get())) child.job.reset();
  // Set while the child is still suspended, so that it never runs at normal
  // priority; what it starts in turn inherits the class. (Wine ignores the
  // class given as a creation flag, Windows takes either.)
  if (options.below_normal_priority) SetPriorityClass(child.process.get(), BELOW_NORMAL_PRIORITY_CLASS);
  ResumeThread(thread.get());
  return child;
}

// Reads a pipe to its end. The OS's text when reading failed, else empty;
// the pipe is closed either way, so a child still writing gets a broken pipe
// instead of blocking for ever.
std::string read_to_end(OwnedHandle pipe, std::string& sink) {
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(pipe.get(), buffer, sizeof buffer, &got, nullptr)) {
      const DWORD code = GetLastError();
      return code == ERROR_BROKEN_PIPE ? std::string() : windows_error_text(code);
    }
    if (got == 0) return {};
    sink.append(buffer, got);
  }
}

// Reads both pipes to their ends, standard error on a thread of its own and
// standard output here: each pipe always has a reader, so the child never
// stalls on a full one. The OS's text when reading failed, else empty.
std::string drain(Child& child, std::string& stdout_text, std::string& stderr_text) {
  std::string stderr_error;
  std::thread stderr_reader;
  try {
    stderr_reader = std::thread([&stderr_error, &stderr_text, pipe = std::move(child.stderr_pipe)]() mutable {
      stderr_error = read_to_end(std::move(pipe), stderr_text);
    });
  } catch (const std::system_error& error) {
    // The pipe went with the reader that never started.
    stderr_error = error.what();
  }
  const std::string stdout_error = read_to_end(std::move(child.stdout_pipe), stdout_text);
  if (stderr_reader.joinable()) stderr_reader.join();
  return stdout_error.empty() ? stderr_error : stdout_error;
}

}  // namespace

std::filesystem::path executable_path() {
  std::wstring module_path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, module_path.data(), static_cast<DWORD>(module_path.size()));
    if (length == 0) return {};
    if (length < module_path.size()) {
      module_path.resize(length);
      break;
    }
    module_path.resize(module_path.size() * 2);
  }

  // The module path may run through a link or a junction; the final path is
  // the file itself.
  const OwnedHandle file(CreateFileW(module_path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) return module_path;
  std::wstring final_path(MAX_PATH, L'\0');
  DWORD length = GetFinalPathNameByHandleW(file.get(), final_path.data(), static_cast<DWORD>(final_path.size()),
                                           FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (length >= final_path.size()) {
    final_path.resize(length);
    length = GetFinalPathNameByHandleW(file.get(), final_path.data(), static_cast<DWORD>(final_path.size()),
                                       FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  }
  if (length == 0 || length >= final_path.size()) return module_path;
  final_path.resize(length);

  // The final path comes in its long form, \\?\C:\... or \\?\UNC\server\share\...;
  // the programs show and join the ordinary form.
  if (final_path.rfind(LR"(\\?\UNC\)", 0) == 0) {
    final_path = L"\\" + final_path.substr(7);
  } else if (final_path.rfind(LR"(\\?\)", 0) == 0) {
    final_path = final_path.substr(4);
  }
  return final_path;
}

std::string computer_name() {
  DWORD size = 0;
  GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
  if (size > 0) {
    std::wstring name(size, L'\0');
    if (GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size)) {
      name.resize(size);
      if (!name.empty()) return to_utf8(name);
    }
  }
  wchar_t netbios_name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD netbios_size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(netbios_name, &netbios_size)) return "";
  return to_utf8(std::wstring(netbios_name, netbios_size));
}

std::string program_file_name(const std::string& name) { return name + ".exe"; }

const char* line_ending() { return "\r\n"; }

std::tm local_time(std::time_t when) {
  std::tm result{};
  localtime_s(&result, &when);
  return result;
}

CameraApi camera_api() { return CameraApi::directshow; }

std::optional<std::filesystem::path> find_on_search_path(const std::string& name) {
  if (name.empty()) return std::nullopt;

  std::vector<std::wstring> extensions;
  std::wstring pathext = environment_variable(L"PATHEXT");
  if (pathext.empty()) pathext = L".COM;.EXE;.BAT;.CMD";
  for (std::size_t start = 0; start <= pathext.size();) {
    std::size_t end = pathext.find(L';', start);
    if (end == std::wstring::npos) end = pathext.size();
    if (end > start) extensions.push_back(pathext.substr(start, end - start));
    start = end + 1;
  }

  // A name that already ends in one of the extensions is looked for as it
  // is; any other gets each extension in turn, as the command shell does.
  const std::filesystem::path command = utf8_to_path(name);
  std::vector<std::filesystem::path> file_names;
  const std::wstring given_extension = command.extension().native();
  const bool has_known_extension = std::any_of(extensions.begin(), extensions.end(), [&](const std::wstring& known) {
    return CompareStringOrdinal(given_extension.c_str(), -1, known.c_str(), -1, TRUE) == CSTR_EQUAL;
  });
  if (has_known_extension) {
    file_names.push_back(command);
  } else {
    for (const auto& extension : extensions) file_names.push_back(command.native() + extension);
  }

  // The candidate's absolute path when it names an existing file.
  const auto existing_file = [](const std::filesystem::path& candidate) -> std::optional<std::filesystem::path> {
    std::error_code error;
    if (!std::filesystem::is_regular_file(candidate, error)) return std::nullopt;
    std::filesystem::path absolute = std::filesystem::absolute(candidate, error);
    if (error) return std::nullopt;
    return absolute;
  };

  if (command.has_parent_path()) {
    for (const auto& file_name : file_names)
      if (auto found = existing_file(file_name)) return found;
    return std::nullopt;
  }

  // Note: unlike the command shell, the current folder is not searched
  // first; only the folders on PATH count as the program search path.
  // An entry holding a ';' is written in quotes, which are not part of it.
  const std::wstring search = environment_variable(L"PATH");
  std::wstring dir;
  bool quoted = false;
  for (std::size_t at = 0; at <= search.size(); ++at) {
    const wchar_t c = at < search.size() ? search[at] : L';';
    if (c == L'"') {
      quoted = !quoted;
    } else if (c != L';' || quoted) {
      dir += c;
    } else if (!dir.empty()) {
      for (const auto& file_name : file_names) {
        const std::filesystem::path candidate = std::filesystem::path(dir) / file_name;
        if (auto found = existing_file(candidate)) return found;
      }
      dir.clear();
    }
  }
  return std::nullopt;
}

RunResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const RunOptions& options, std::optional<std::chrono::milliseconds> time_limit) {
  RunResult result;
  std::optional<Child> child = start_child(program, args, options, result.error);
  if (!child) return result;
  // The time limit is kept by a thread of its own that waits on the child
  // while this one reads its output; the pipes end when the child is killed.
  std::atomic<bool> timed_out{false};
  std::thread watchdog;
  if (time_limit) {
    const DWORD limit_ms = static_cast<DWORD>(std::clamp<long long>(time_limit->count(), 0, INFINITE - 1));
    try {
      watchdog = std::thread([&timed_out, &child, limit_ms] {
        if (WaitForSingleObject(child->process.get(), limit_ms) != WAIT_TIMEOUT) return;
        timed_out = true;
        // The job ends what the child started too, which may hold its pipes.
        if (!child->job || !TerminateJobObject(child->job.get(), 1)) TerminateProcess(child->process.get(), 1);
      });
    } catch (const std::system_error& error) {
      TerminateProcess(child->process.get(), 1);
      WaitForSingleObject(child->process.get(), INFINITE);
      result.error = std::string("OS error: ") + error.what();
      return result;
    }
  }
  const std::string read_error = drain(*child, result.stdout_text, result.stderr_text);
  // The child is always waited for, even when its output could not be read.
  WaitForSingleObject(child->process.get(), INFINITE);
  if (watchdog.joinable()) watchdog.join();
  result.timed_out = timed_out;
  DWORD exit_code = 0;
  const bool have_code = GetExitCodeProcess(child->process.get(), &exit_code);
  const DWORD exit_error = GetLastError();
  if (!read_error.empty()) {
    result.error = "OS error: " + read_error;
    return result;
  }
  if (!have_code) {
    result.error = "OS error: " + windows_error_text(exit_error);
    return result;
  }
  result.started = true;
  result.exit_status = static_cast<long long>(exit_code);
  return result;
}

std::error_code create_private_file(const std::filesystem::path& path) { return create_new_file(path); }

std::error_code create_new_file(const std::filesystem::path& path) {
  const OwnedHandle file(
      CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) return std::make_error_code(std::errc::file_exists);
    return std::error_code(static_cast<int>(code), std::system_category());
  }
  return {};
}

StartResult start_detached(const std::filesystem::path& program, const std::filesystem::path& working_dir) {
  StartResult result;
  std::wstring command_line = make_command_line(program, {});
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  // No console of its own and a process group of its own; nothing of the
  // caller's is inherited.
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                      DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr,
                      working_dir.empty() ? nullptr : working_dir.c_str(), &startup, &child)) {
    result.error = start_error_text(GetLastError(), program);
    return result;
  }
  const OwnedHandle thread(child.hThread);
  result.started = true;
  result.process.id_ = child.dwProcessId;
  result.process.handle_.reset(child.hProcess);
  return result;
}

// The handle alone holds the ended process's exit status; closing it, as
// the owner does, is all there is to give up.
void Process::reap_if_ended() noexcept {}

bool process_running(Process& process) {
  if (!process.handle_ || process.ended_) return false;
  if (WaitForSingleObject(process.handle_.get(), 0) == WAIT_TIMEOUT) return true;
  process.ended_ = true;
  DWORD code = 0;
  if (GetExitCodeProcess(process.handle_.get(), &code)) process.exit_status_ = static_cast<long long>(code);
  return false;
}

bool terminate_process(Process& process) {
  if (!process.handle_ || process.ended_) return false;
  return TerminateProcess(process.handle_.get(), 1) != 0;
}

namespace {

struct StopRequest {
  DWORD process_id;
  bool posted;
};

BOOL CALLBACK post_close_to_window(HWND window, LPARAM request_address) {
  auto* request = reinterpret_cast<StopRequest*>(request_address);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  // Only windows that can be closed by the user: hidden helper windows of
  // the process would take WM_CLOSE as something else.
  if (owner == request->process_id && IsWindowVisible(window) && PostMessageW(window, WM_CLOSE, 0, 0)) {
    request->posted = true;
  }
  return TRUE;
}

}  // namespace

bool request_stop(Process& process) {
  if (!process.handle_ || process.ended_) return false;
  StopRequest request{static_cast<DWORD>(process.id_), false};
  EnumWindows(post_close_to_window, reinterpret_cast<LPARAM>(&request));
  return request.posted;
}

std::optional<FileLock> try_lock_file(const std::filesystem::path& path, std::string* error) {
  if (error) error->clear();
  // Shared for reading and writing, so that the lock, not the opening,
  // decides; not inheritable, so no child ever holds it.
  OwnedHandle file(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    if (error) *error = "OS error: " + windows_error_text(GetLastError());
    return std::nullopt;
  }
  OVERLAPPED whole_file{};
  if (!LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole_file)) {
    const DWORD code = GetLastError();
    if (error && code != ERROR_LOCK_VIOLATION) *error = "OS error: " + windows_error_text(code);
    return std::nullopt;
  }
  return FileLock(std::move(file), path);
}

void FileLock::let_go() noexcept {
  if (!file_) return;
  file_.reset();
  // Removed only once let go. Every opener shares the file without
  // FILE_SHARE_DELETE, so this fails while anyone has it open: a file that
  // another holder opened (or locked) in the meantime stays theirs.
  DeleteFileW(path_.c_str());
}

namespace {

std::mutex TERMINATION_LOCK;
std::function<void()> TERMINATION_HANDLER;

// Windows calls this on a thread of its own. For a console that closes, a
// logoff or a shutdown the process is ended as soon as this returns, so it
// waits and lets the program finish its stop and leave by itself; Windows
// ends it anyway once its own time limit has passed.
BOOL WINAPI note_console_event(DWORD event) {
  std::function<void()> handler;
  {
    std::lock_guard<std::mutex> lock(TERMINATION_LOCK);
    handler = TERMINATION_HANDLER;
  }
  if (handler) handler();
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) Sleep(INFINITE);
  return TRUE;
}

}  // namespace

bool on_termination_request(std::function<void()> handler) {
  {
    std::lock_guard<std::mutex> lock(TERMINATION_LOCK);
    TERMINATION_HANDLER = std::move(handler);
  }
  static const bool installed = SetConsoleCtrlHandler(note_console_event, TRUE) != 0;
  return installed;
}

}  // namespace platform

// ---------------------------------------------------------------------------
// Programs started from a console.

namespace platform {

namespace {

// The console's output code page before run_console_program set UTF-8, or 0
// when it changed nothing.
std::atomic<UINT> CONSOLE_CODE_PAGE_BEFORE{0};

void restore_console_code_page() {
  if (const UINT before = CONSOLE_CODE_PAGE_BEFORE.exchange(0)) SetConsoleOutputCP(before);
}

// Ctrl+C or a closing console ends the program without its own end; the code
// page goes back first. FALSE lets the next handler (or Windows' own, which
// ends the process) go on as before.
BOOL WINAPI restore_code_page_on_console_event(DWORD) {
  restore_console_code_page();
  return FALSE;
}

void wait_for_key(const char* prompt) {
  std::fputs(prompt, stdout);
  std::fflush(stdout);
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  // Only a key pressed after the prompt counts.
  FlushConsoleInputBuffer(input);
  INPUT_RECORD record;
  DWORD read = 0;
  while (ReadConsoleInputW(input, &record, 1, &read)) {
    if (read == 1 && record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown) break;
  }
}

}  // namespace

std::vector<std::string> program_arguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> arguments;
  if (!wide) {
    // Out of memory: the C runtime's split, in the ANSI code page, is all there is.
    for (int i = 1; i < argc; ++i) {
      const int size = MultiByteToWideChar(CP_ACP, 0, argv[i], -1, nullptr, 0);
      std::wstring argument(static_cast<std::size_t>(size > 0 ? size - 1 : 0), L'\0');
      if (size > 1) MultiByteToWideChar(CP_ACP, 0, argv[i], -1, argument.data(), size);
      arguments.push_back(to_utf8(argument));
    }
    return arguments;
  }
  for (int i = 1; i < count; ++i) arguments.push_back(to_utf8(wide[i]));
  LocalFree(wide);
  return arguments;
}

bool is_help_argument(const std::string& argument) {
  return argument == "-h" || argument == "--help" || argument == "/?";
}

bool console_window_is_own() {
  DWORD processes[2];
  if (GetConsoleProcessList(processes, 2) != 1) return false;
  // A console made without a window (CREATE_NO_WINDOW, as a service or a
  // build starts a tool) has no one to press a key.
  if (!GetConsoleWindow()) return false;
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) &&
         GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode);
}

int run_console_program(int argc, char** argv, const std::function<int(const std::vector<std::string>&)>& body) {
  // Decided before the program runs: a child it starts may share the console.
  const bool own_window = console_window_is_own();
  const UINT before = GetConsoleOutputCP();
  if (before != 0 && before != CP_UTF8) {
    SetConsoleCtrlHandler(restore_code_page_on_console_event, TRUE);
    if (SetConsoleOutputCP(CP_UTF8)) CONSOLE_CODE_PAGE_BEFORE = before;
  }
  // The bytes reach the console as written, for it to read as UTF-8: a C
  // runtime may translate text-mode output to a console from its locale's
  // code page, and writes an unbuffered stream a piece at a time, which can
  // split a character of several bytes. A console takes a bare line feed as
  // a new line; a pipe or a file keeps the usual text mode.
  for (const auto& [stream, handle] : {std::pair{stdout, STD_OUTPUT_HANDLE}, std::pair{stderr, STD_ERROR_HANDLE}}) {
    DWORD mode = 0;
    if (!GetConsoleMode(GetStdHandle(handle), &mode)) continue;
    _setmode(_fileno(stream), _O_BINARY);
    std::setvbuf(stream, nullptr, _IOFBF, 4096);
  }
  const int status = body(program_arguments(argc, argv));
  std::fflush(stdout);
  std::fflush(stderr);
  if (own_window) wait_for_key("Press a key to close this window.");
  restore_console_code_page();
  return status;
}

void write_to_parent_console() {
  // Standard output that leads somewhere (a pipe, a file) stays where it leads.
  const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  if (output && output != INVALID_HANDLE_VALUE && GetFileType(output) != FILE_TYPE_UNKNOWN) return;
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  std::freopen("CONOUT$", "w", stdout);
  std::freopen("CONOUT$", "w", stderr);
}

}  // namespace platform

// ---------------------------------------------------------------------------
// The agent's own process and the files it must not be led astray by.

namespace platform {

std::int64_t current_process_id() { return static_cast<std::int64_t>(GetCurrentProcessId()); }

bool is_link(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

}  // namespace platform

// ---------------------------------------------------------------------------
// Reading a file that must be a regular file.

namespace platform {

RegularFileRead read_regular_file(const std::filesystem::path& path, std::uintmax_t limit) {
  RegularFileRead result;
  // FILE_FLAG_BACKUP_SEMANTICS opens a folder too, so that it is told apart
  // from a file that cannot be opened.
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    result.error = std::error_code(static_cast<int>(GetLastError()), std::system_category());
    return result;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(file) != FILE_TYPE_DISK) {
    result.not_regular = "a device";
  } else if (!GetFileInformationByHandle(file, &info)) {
    result.error = std::error_code(static_cast<int>(GetLastError()), std::system_category());
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    result.not_regular = "a folder";
  } else {
    char chunk[64 * 1024];
    for (;;) {
      DWORD count = 0;
      if (!ReadFile(file, chunk, sizeof chunk, &count, nullptr)) {
        result.error = std::error_code(static_cast<int>(GetLastError()), std::system_category());
        break;
      }
      if (count == 0) {
        result.read = true;
        break;
      }
      result.content.append(chunk, count);
      if (result.content.size() > limit) {
        result.too_large = true;
        break;
      }
    }
  }
  CloseHandle(file);
  if (!result.read) result.content.clear();
  return result;
}

}  // namespace platform

// ---------------------------------------------------------------------------
// Files that must be what their path names.

namespace platform {

namespace {

std::error_code last_error_code() { return std::error_code(static_cast<int>(GetLastError()), std::system_category()); }

}  // namespace

OpenedFile open_regular_file(const std::filesystem::path& path) {
  OpenedFile opened;
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link or junction itself rather than
  // what it leads to, and FILE_FLAG_BACKUP_SEMANTICS a folder, so that each
  // is told by the handle's own attributes.
  OwnedHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN,
                               nullptr));
  if (!file) {
    opened.error = last_error_code();
    return opened;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(file.get()) != FILE_TYPE_DISK) {
    opened.not_regular = "a device";
  } else if (!GetFileInformationByHandle(file.get(), &info)) {
    opened.error = last_error_code();
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    opened.not_regular = "a symbolic link";
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    opened.not_regular = "a folder";
  } else {
    opened.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    opened.file = std::move(file);
  }
  return opened;
}

std::size_t read_file(NativeHandle file, char* buffer, std::size_t size, std::error_code& error) {
  DWORD count = 0;
  const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (!ReadFile(file, buffer, wanted, &count, nullptr)) {
    error = last_error_code();
    return 0;
  }
  return count;
}

bool seek_file(NativeHandle file, std::uint64_t offset) {
  LARGE_INTEGER distance{};
  distance.QuadPart = static_cast<LONGLONG>(offset);
  return SetFilePointerEx(file, distance, nullptr, FILE_BEGIN) != 0;
}

bool names_file(const std::filesystem::path& path, NativeHandle file) {
  const OwnedHandle named(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION opened_info{};
  BY_HANDLE_FILE_INFORMATION named_info{};
  return named && GetFileInformationByHandle(file, &opened_info) &&
         GetFileInformationByHandle(named.get(), &named_info) &&
         opened_info.dwVolumeSerialNumber == named_info.dwVolumeSerialNumber &&
         opened_info.nFileIndexHigh == named_info.nFileIndexHigh &&
         opened_info.nFileIndexLow == named_info.nFileIndexLow;
}

std::error_code write_new_file(const std::filesystem::path& path, const std::string& text) {
  // CREATE_NEW fails on any entry of that name, a link among them.
  OwnedHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) return std::make_error_code(std::errc::file_exists);
    return std::error_code(static_cast<int>(code), std::system_category());
  }
  std::size_t written = 0;
  while (written < text.size()) {
    DWORD count = 0;
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(text.size() - written, 1u << 30));
    if (!WriteFile(file.get(), text.data() + written, wanted, &count, nullptr) || count == 0) {
      const DWORD code = GetLastError();
      const std::error_code error(static_cast<int>(code != 0 ? code : ERROR_WRITE_FAULT), std::system_category());
      file.reset();
      DeleteFileW(path.c_str());
      return error;
    }
    written += count;
  }
  return {};
}

}  // namespace platform
