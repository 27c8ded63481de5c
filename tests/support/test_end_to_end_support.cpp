/*
 * Runs the real programs of an end-to-end test as child processes and gives them surroundings to
 * work in: a read-only folder, a certificate, pictures and videos, a camera stream and a headless
 * browser. ChildProcess is the base: its constructor forks and execs, a reader thread gathers the
 * child's output under a mutex, and the waiting methods sleep on the condition variable that
 * thread signals. The receiver, the browser and the ffmpeg stream are all started through it,
 * while short ffmpeg, ffprobe and openssl runs go through platform::run_program. Waits on a child
 * are bounded by deadlines, and destructors undo what was set up, so the order in which objects
 * are destroyed matters.
 */
#include "test_end_to_end_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <linux/close_range.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <functional>
#include <thread>
#include <sstream>

#include <gtest/gtest.h>

#include "platform.h"
#include "test_support.h"

extern char** environ;

namespace orvanta_test {

namespace {

// A pipe whose ends sit above the standard descriptors and the ones handed to
// children (3 and 4 for chromium), close-on-exec, so a child only ever sees
// the ends it was given on purpose.
std::array<int, 2> make_pipe() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  std::array<int, 2> high{};
  for (int i = 0; i < 2; ++i) {
    // Takes the lowest free descriptor from 10 up. The child later uses dup2 onto low numbers such
    // as 3 and 4, and a pipe end already sitting there would be overwritten before it had been
    // copied.
    high[i] = fcntl(ends[i], F_DUPFD_CLOEXEC, 10);
    close(ends[i]);
  }
  return high;
}

std::chrono::steady_clock::time_point deadline_from_now() {
  return std::chrono::steady_clock::now() + PROGRAM_WAIT_LIMIT;
}

int milliseconds_until(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // A deadline already past gives 0, so poll looks once and returns. A negative number would make
  // poll wait without limit.
  return static_cast<int>(std::max<long long>(0, left.count()));
}

}  // namespace

// Returns once exec has succeeded and throws if fork or exec failed; a successful start does not
// mean that the program is ready. The map goes from the number the child shall see to the
// descriptor open here, and the caller still owns its own descriptors afterwards.
ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& extra_environment,
                           const std::map<int, int>& descriptors_for_child) {
  const auto output_pipe = make_pipe();
  output_fd_ = output_pipe[0];

  // The environment and the argument array are complete before the fork, because allocating memory
  // in the child could deadlock on a lock that another thread held at that moment. The char
  // pointers point into these strings, which must not change from here on.
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    // An inherited entry whose name is also in the extra map is left out, so the child sees one
    // value for that name and it is the new one.
    if (!extra_environment.count(text.substr(0, text.find('=')))) environment.push_back(text);
  }
  for (const auto& [name, value] : extra_environment) environment.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const std::string program_text = program.string();
  std::vector<char*> argv{const_cast<char*>(program_text.c_str())};
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const int no_input = open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Tells a failed exec from a good one: success closes the close-on-exec write end and the parent
  // reads end of file, failure sends the errno value through it.
  const auto exec_failure = make_pipe();
  const pid_t parent = getpid();

  // fork rather than posix_spawn for the one thing spawn cannot do: the child
  // dies with the test (PR_SET_PDEATHSIG), so even a test that crashes leaves
  // no receiver or browser behind. Only async-signal-safe calls until exec.
  pid_ = fork();
  if (pid_ == 0) {
    // The child leads a process group of its own, so that kill(-pid_) reaches its descendants too
    // and does not touch the test.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died between fork and prctl, the death signal will not come any more. The
    // child has then been given another parent, which this comparison notices.
    if (getppid() != parent) _exit(127);
    dup2(no_input, 0);
    // Both output streams share one pipe, so output() holds them in the order they were written.
    // The copies made by dup2 lack close-on-exec and therefore survive exec.
    dup2(output_pipe[1], 1);
    dup2(output_pipe[1], 2);
    for (const auto& [child_fd, parent_fd] : descriptors_for_child) dup2(parent_fd, child_fd);
    // Everything else the test has open closes at exec, the failure pipe included.
    const int last_kept = descriptors_for_child.empty() ? 2 : std::max(2, descriptors_for_child.rbegin()->first);
    // Marks the descriptors instead of closing them, since the failure pipe must still work if
    // execve returns. With 3 and 4 handed over, marking starts at 5; with none, it starts at 3.
    close_range(static_cast<unsigned>(last_kept) + 1, ~0U, CLOSE_RANGE_CLOEXEC);
    execve(program_text.c_str(), argv.data(), envp.data());
    const int error = errno;
    (void)!write(exec_failure[1], &error, sizeof error);
    _exit(127);
  }
  // Saved at once, because the close calls below may overwrite errno.
  const int fork_error = errno;
  close(no_input);
  close(output_pipe[1]);
  // The parent's copy of the write end has to go before the read below. While it is open, the read
  // would not reach end of file after a successful exec.
  close(exec_failure[1]);
  int exec_error = 0;
  // Blocks until the child has either become the program or reported why it could not. A full int
  // means failure, zero bytes mean success.
  const bool exec_failed = pid_ > 0 && read(exec_failure[0], &exec_error, sizeof exec_error) == sizeof exec_error;
  close(exec_failure[0]);
  if (pid_ < 0 || exec_failed) {
    // The child exits by itself after a failed exec; waiting for it here leaves no zombie, as the
    // destructor does not run when the constructor throws.
    if (exec_failed) waitpid(pid_, nullptr, 0);
    close(output_fd_);
    throw std::runtime_error("cannot start " + program_text + ": " + std::strerror(pid_ < 0 ? fork_error : exec_error));
  }

  // Started last, when nothing can throw any more. It drains the pipe all the time, so a talkative
  // child does not block on a full pipe while the test is busy elsewhere.
  reader_ = std::thread([this] {
    std::array<char, 4096> buffer{};
    for (;;) {
      const ssize_t got = read(output_fd_, buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      // Taken after the read, so that output() and the waiting methods are not locked out while
      // the child is silent.
      std::lock_guard<std::mutex> lock(mutex_);
      if (got <= 0) {
        output_closed_ = true;
        changed_.notify_all();
        return;
      }
      output_.append(buffer.data(), static_cast<std::size_t>(got));
      changed_.notify_all();
    }
  });
}

ChildProcess::~ChildProcess() {
  // The whole group: chromium runs child processes of its own that hold the
  // output pipe. A group whose leader was reaped may be gone, its id reused.
  if (!reaped_) {
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // The reader ends when its read finds no writer left on the pipe, which is why the kill comes
  // first. The descriptor is closed after the join, as the thread reads from it until then.
  reader_.join();
  close(output_fd_);
}

// Not a mere query: the call that finds the child ended also reaps it and stores its exit status.
// From then on reaped_ keeps the class from waiting for or signalling a process id that the system
// may have given to another process.
bool ChildProcess::running() {
  if (reaped_) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
  reaped_ = true;
  // A child ended by a signal has no exit code and is reported as -1.
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return false;
}

// Gives the exit code, or -1 if a signal ended the child or time ran out. On timeout the whole
// group is killed and the leader reaped, so a later call finds nothing left to wait for.
int ChildProcess::wait_for_exit() {
  const auto deadline = deadline_from_now();
  while (running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      reaped_ = true;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // What it wrote last is read once every holder of the pipe has closed it.
  std::unique_lock<std::mutex> lock(mutex_);
  // Shares the deadline of the loop above. If a descendant still holds the pipe when it passes,
  // the exit status is returned all the same.
  changed_.wait_until(lock, deadline, [&] { return output_closed_; });
  return exit_status_;
}

// The predicate runs with the mutex held, so it must not call output(), which locks the same
// non-recursive mutex. Closed output ends the wait early, and the second call of the predicate
// then decides between a match and a child that left without one.
bool ChildProcess::wait_for_output(const std::function<bool(const std::string&)>& ready) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_until(lock, deadline_from_now(), [&] { return ready(output_) || output_closed_; }) &&
         ready(output_);
}

std::string ChildProcess::output() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return output_;
}

// Root ignores permission bits, so for root the folder gets the immutable flag, which needs a
// filesystem that supports it. Failure does not throw; it leaves made_ false and the reason in
// error_.
ReadOnlyFolder::ReadOnlyFolder(std::filesystem::path folder) : folder_(std::move(folder)) {
  if (geteuid() != 0) {
    std::error_code error;
    std::filesystem::permissions(folder_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::replace, error);
    made_ = !error;
    if (error) error_ = error.message();
    return;
  }
  const int fd = open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int flags = 0;
  // The present flags are read first and the new one is added to them, so the folder's other flags
  // stay. The chain stops at the first failing call, whose errno the message below reports before
  // close can change it.
  if (fd < 0 || ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 ||
      (flags |= FS_IMMUTABLE_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0)) {
    error_ = std::string("cannot make the folder immutable: ") + std::strerror(errno);
  } else {
    made_ = immutable_ = true;
  }
  if (fd >= 0) close(fd);
}

ReadOnlyFolder::~ReadOnlyFolder() {
  // Undoes just what the constructor managed to do. While the flag is set, nobody can delete the
  // folder's entries, so this object must be destroyed before whatever removes the folder.
  if (immutable_) {
    const int fd = open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    if (fd >= 0) close(fd);
  } else if (made_) {
    std::error_code ignored;
    // Sets the owner's full rights (0700) rather than restoring the earlier mode, which was not
    // saved.
    std::filesystem::permissions(folder_, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace,
                                 ignored);
  }
}

::testing::AssertionResult lines_in_order(const std::vector<std::string>& lines,
                                          const std::vector<std::string>& expected) {
  // The position only moves forward, and other lines may lie between the matches. With lines "a1",
  // "b1", "a2" and expected "a", "a", the first match is index 0, "b1" is skipped and the second
  // match is index 2.
  std::size_t at = 0;
  for (const auto& start : expected) {
    while (at < lines.size() && lines[at].rfind(start, 0) != 0) ++at;
    if (at == lines.size()) return ::testing::AssertionFailure() << "no line, in its place, starting with: " << start;
    // Steps past the matched line, so that a start expected twice needs two lines.
    ++at;
  }
  return ::testing::AssertionSuccess();
}

// Port 0 lets the system choose, so tests can run side by side; the port is then read from the
// line the receiver prints. If that line does not come, the test is marked failed and the returned
// process is null, which callers must check.
Receiver start_receiver(const std::filesystem::path& storage, const std::string& api_key,
                        const std::vector<std::string>& extra_args) {
  std::vector<std::string> args = {"--listen", "127.0.0.1", "--port", "0", "--storage", storage.string()};
  args.insert(args.end(), extra_args.begin(), extra_args.end());

  Receiver receiver;
  receiver.process =
      std::make_unique<ChildProcess>(program_dir() / "orvanta_upload_receiver", args,
                                     std::map<std::string, std::string>{{"ORVANTA_RECEIVER_KEY", api_key}});
  static const std::regex LISTENING(R"(Listening on (https?)://127\.0\.0\.1:(\d+)/)");
  // Copied out while the output is locked: the reader goes on appending to it.
  std::string scheme, port;
  const bool up = receiver.process->wait_for_output([&](const std::string& output) {
    std::smatch found;
    if (!std::regex_search(output, found, LISTENING)) return false;
    scheme = found[1];
    port = found[2];
    return true;
  });
  if (!up) {
    ADD_FAILURE() << "the receiver did not come up:\n" << receiver.process->output();
    receiver.process.reset();
    return receiver;
  }
  receiver.port = std::stoi(port);
  receiver.base_url = scheme + "://127.0.0.1:" + std::to_string(receiver.port);
  receiver.upload_url = receiver.base_url + "/api/upload.php";
  return receiver;
}

// The address is also given as a subject alternative name, since TLS clients check an IP address
// against that and not against the common name. "-nodes" leaves the key without a passphrase, so a
// server can load it unattended. If openssl fails, the paths are returned anyway and the test is
// marked failed.
Certificate make_throwaway_certificate(const std::filesystem::path& folder) {
  Certificate certificate{folder / "cert.pem", folder / "key.pem"};
  const auto result = platform::run_program(
      "/usr/bin/openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                           "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                           certificate.key_file.string(), "-out", certificate.cert_file.string()});
  EXPECT_TRUE(result.started && result.exit_status == 0) << result.error << result.stderr_text;
  return certificate;
}

// Lists the four-letter types of an MP4 file's outermost boxes by hopping from header to header,
// without reading their contents. A last box that claims more bytes than the file has is still
// listed.
std::vector<std::string> top_level_boxes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  const auto file_size = std::filesystem::file_size(file);
  std::vector<std::string> boxes;
  std::uint64_t at = 0;
  while (at + 8 <= file_size) {
    unsigned char header[16];
    in.seekg(static_cast<std::streamoff>(at));
    if (!in.read(reinterpret_cast<char*>(header), 8)) break;
    // The size is big-endian and counts the header itself: bytes 00 00 00 18 give 24, so a box at
    // offset 0 is followed by the next one at 24.
    std::uint64_t size = (std::uint64_t{header[0]} << 24) | (header[1] << 16) | (header[2] << 8) | header[3];
    // Size 1 means that the true size follows the type as 64 bits; size 0 means that the box runs
    // to the end of the file.
    if (size == 1) {
      if (!in.read(reinterpret_cast<char*>(header + 8), 8)) break;
      size = 0;
      for (int i = 8; i < 16; ++i) size = (size << 8) | header[i];
    } else if (size == 0) {
      size = file_size - at;
    }
    boxes.emplace_back(reinterpret_cast<const char*>(header + 4), 4);
    // A size below the 8 header bytes is invalid, and a 64-bit size of 0 would keep the loop at
    // the same offset for ever.
    if (size < 8) break;
    at += size;
  }
  return boxes;
}

std::string probe_video_codec(const std::filesystem::path& file) {
  const auto result = platform::run_program(
      "/usr/bin/ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=codec_name", "-of",
                           "default=noprint_wrappers=1:nokey=1", file.string()});
  std::string codec = result.stdout_text;
  // For "h264\n" the last character kept is at 3, so erasing starts at 4. For empty output the
  // search gives npos, and npos + 1 wraps to 0, which erases from the start and leaves an empty
  // string.
  codec.erase(codec.find_last_not_of(" \r\n") + 1);
  return codec;
}

bool run_ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> full = {"-hide_banner", "-loglevel", "error", "-y"};
  full.insert(full.end(), args.begin(), args.end());
  const auto result = platform::run_program("/usr/bin/ffmpeg", full);
  EXPECT_TRUE(result.started && result.exit_status == 0) << result.error << result.stderr_text;
  return result.started && result.exit_status == 0;
}

// Has ffmpeg write the numbered files and reads them back as bytes. For "red", "320x240" and 2
// they are red_320x240_001.jpg and red_320x240_002.jpg; ffmpeg counts from 1, and so does the
// loop.
std::vector<std::string> make_jpeg_pictures(const std::filesystem::path& folder, const std::string& colour,
                                            const std::string& size, int count) {
  const std::string name = colour + "_" + size + "_";
  if (!run_ffmpeg({"-f", "lavfi", "-i", "color=c=" + colour + ":s=" + size + ":r=10", "-frames:v",
                   std::to_string(count), (folder / (name + "%03d.jpg")).string()})) {
    return {};
  }
  std::vector<std::string> pictures;
  for (int i = 1; i <= count; ++i) {
    char number[16];
    std::snprintf(number, sizeof number, "%03d", i);
    pictures.push_back(read_file(folder / (name + number + ".jpg")));
  }
  return pictures;
}

namespace {

bool send_all(int socket, const std::string& bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    // send may take fewer bytes than offered, hence the loop. MSG_NOSIGNAL turns a client that has
    // left into an error return; otherwise SIGPIPE would end the whole test program.
    const ssize_t written = send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (written <= 0) return false;
    sent += static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

MjpegServer::MjpegServer(std::vector<std::string> pictures, std::chrono::milliseconds interval)
    : pictures_(std::move(pictures)), interval_(interval) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in the address is still zero, so bind picks a free one and getsockname reads it back.
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 1) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "the MJPEG server cannot listen: " << std::strerror(errno);
    return;
  }
  port_ = ntohs(address.sin_port);
  // Starts the thread after port_ is set. If listening failed there is no thread, which is why the
  // destructor asks joinable().
  server_ = std::thread([this] { serve(); });
}

MjpegServer::~MjpegServer() {
  stopping_ = true;
  // Wakes a thread still blocked in accept4, which then returns an error and lets serve() end. The
  // descriptor is closed after the join, so its number cannot be reused while the thread may still
  // use it.
  shutdown(listener_, SHUT_RDWR);
  if (server_.joinable()) server_.join();
  close(listener_);
}

std::string MjpegServer::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/video.mjpg"; }

// Serves one client, once: the pictures go out in order, then the connection closes and the thread
// ends.
void MjpegServer::serve() {
  const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return;
  std::string request;
  char buffer[4096];
  // Reads up to the blank line that ends the request head. What was asked for is not looked at, so
  // any path gets the stream.
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t got = recv(client, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    request.append(buffer, static_cast<std::size_t>(got));
  }
  // No Content-Length is sent, so the closing of the connection marks the end of the stream.
  bool sending = send_all(client, "HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=frame\r\n\r\n");
  for (const auto& picture : pictures_) {
    if (!sending || stopping_) break;
    sending =
        send_all(client, "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(picture.size()) +
                             "\r\n\r\n" + picture + "\r\n");
    std::this_thread::sleep_for(interval_);
  }
  close(client);
}

namespace {

// Chromium's DevTools protocol over --remote-debugging-pipe: the browser
// reads commands on its descriptor 3 and writes answers and events on 4, each
// message a JSON text ended by a NUL byte.
struct DevToolsPipe {
  // The descriptors are borrowed: evaluate_in_browser opens and closes them.
  int to_browser = -1;
  int from_browser = -1;
  // Bytes received but not yet handed out; one read may bring several messages or a part of one.
  std::string pending;
  int next_id = 1;
  // Events that came while send_command was waiting for an answer, kept for wait_for_event.
  std::vector<nlohmann::json> events;
  // One limit for the whole conversation, not a fresh one for each message.
  std::chrono::steady_clock::time_point deadline = deadline_from_now();
};

// Looks in the pending bytes before it polls, since a message already received would not make the
// descriptor readable again. Throws on timeout, on a closed pipe and on broken JSON.
nlohmann::json read_message(DevToolsPipe& pipe) {
  for (;;) {
    const auto end = pipe.pending.find('\0');
    if (end != std::string::npos) {
      auto message = nlohmann::json::parse(pipe.pending.substr(0, end));
      pipe.pending.erase(0, end + 1);
      return message;
    }
    pollfd ready{pipe.from_browser, POLLIN, 0};
    const int polled = poll(&ready, 1, milliseconds_until(pipe.deadline));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) throw std::runtime_error("the browser did not answer in time");
    std::array<char, 65536> buffer{};
    const ssize_t got = read(pipe.from_browser, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw std::runtime_error("the browser closed its DevTools pipe");
    pipe.pending.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

nlohmann::json send_command(DevToolsPipe& pipe, const std::string& method, const nlohmann::json& params,
                            const std::string& session = "") {
  const int id = pipe.next_id++;
  nlohmann::json command = {{"id", id}, {"method", method}, {"params", params}};
  if (!session.empty()) command["sessionId"] = session;
  // The NUL belongs to the string's size and so is sent along. It cannot occur earlier in the
  // text, because dump() escapes control characters.
  const std::string text = command.dump() + '\0';
  for (std::size_t sent = 0; sent < text.size();) {
    const ssize_t wrote = write(pipe.to_browser, text.data() + sent, text.size() - sent);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) throw std::runtime_error("cannot write to the browser");
    sent += static_cast<std::size_t>(wrote);
  }
  for (;;) {
    auto message = read_message(pipe);
    if (!message.contains("id")) {
      pipe.events.push_back(std::move(message));
      continue;
    }
    // Skips an answer to some other command, such as one whose own wait was broken off.
    if (message["id"] != id) continue;
    if (message.contains("error")) throw std::runtime_error(method + " failed: " + message["error"].dump());
    return message["result"];
  }
}

// Searches the stored events first, because the event may have overtaken the answer to the command
// that caused it. A match stays stored, so a second wait for the same event would return at once.
void wait_for_event(DevToolsPipe& pipe, const std::string& method, const std::string& session) {
  const auto matches = [&](const nlohmann::json& event) {
    return event.value("method", "") == method && event.value("sessionId", "") == session;
  };
  for (const auto& event : pipe.events) {
    if (matches(event)) return;
  }
  for (;;) {
    const auto message = read_message(pipe);
    if (matches(message)) return;
  }
}

}  // namespace

nlohmann::json evaluate_in_browser(const std::string& url, const std::string& expression) {
  // Declared before the browser, so the profile folder outlives the process that writes to it.
  TempDir profile;
  const auto to_browser = make_pipe();
  const auto from_browser = make_pipe();
  std::vector<std::string> args = {"--headless",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profile.path().string(),
                                   "--remote-debugging-pipe"};
  // Chromium's sandbox refuses to run as root; as anyone else it stays on.
  if (geteuid() == 0) args.push_back("--no-sandbox");
  args.push_back("about:blank");

  // Stays null if any step fails; the failure itself is reported through ADD_FAILURE.
  nlohmann::json value;
  {
    ChildProcess browser("/usr/bin/chromium", args, {}, {{3, to_browser[0]}, {4, from_browser[1]}});
    // The child has its own copies of these two ends. Were the write end left open here, the
    // browser's exit would not show as end of file on from_browser.
    close(to_browser[0]);
    close(from_browser[1]);
    DevToolsPipe pipe;
    pipe.to_browser = to_browser[1];
    pipe.from_browser = from_browser[0];
    try {
      const auto target = send_command(pipe, "Target.createTarget", {{"url", "about:blank"}});
      // With "flatten", messages of the page's session travel over the same pipe and are told
      // apart by their sessionId.
      const std::string session = send_command(pipe, "Target.attachToTarget",
                                               {{"targetId", target["targetId"]}, {"flatten", true}})["sessionId"];
      // Has to precede the navigation, since page events are sent only after they are enabled.
      send_command(pipe, "Page.enable", nlohmann::json::object(), session);
      send_command(pipe, "Page.navigate", {{"url", url}}, session);
      wait_for_event(pipe, "Page.loadEventFired", session);
      // A promise is waited for and its result comes as plain JSON, not as a reference to an
      // object in the page. An undefined result has no "value" member and becomes null.
      const auto result =
          send_command(pipe, "Runtime.evaluate",
                       {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}}, session);
      if (result.contains("exceptionDetails")) {
        ADD_FAILURE() << "the page's script failed: " << result["exceptionDetails"].dump();
      } else {
        value = result["result"].value("value", nlohmann::json());
      }
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what() << "\nbrowser output:\n" << browser.output();
    }
    // The browser may go before it answers; whatever is left of it is killed
    // with its process group below.
    try {
      send_command(pipe, "Browser.close", nlohmann::json::object());
    } catch (const std::exception&) {
    }
    close(to_browser[1]);
    close(from_browser[0]);
  }
  return value;
}

// A port nothing listens on now, for the stream to be served on twice.
int free_port() {
  // The socket is bound but never listens, so closing it frees the port at once. The port is not
  // reserved, and another process may take it before the caller does.
  const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  close(probe);
  return ntohs(address.sin_port);
}

// A grey room in which a light square never stops moving, 10 s long.
bool make_room_video(const std::filesystem::path& file) {
  // The square's left edge swings between 20 and 220; being 60 wide, it ends at 280 at most and
  // stays inside the 320 pixels. Its source has no end, so "shortest" stops the video with the
  // grey one, after 100 frames.
  return run_ffmpeg({"-f", "lavfi", "-i", "color=c=0x505050:s=320x240:r=10:d=10", "-f", "lavfi", "-i",
                     "color=c=0xaaaaaa:s=60x60:r=10", "-filter_complex",
                     "[0][1]overlay=x='20+200*abs(sin(t*1.3))':y=90:shortest=1:eval=frame", "-c:v", "libx264",
                     "-pix_fmt", "yuv420p", file.string()});
}

// ffmpeg serving the room over and over as one MJPEG stream to one client.
std::unique_ptr<ChildProcess> serve_stream(const std::filesystem::path& video, int port) {
  // "-re" sends at the video's own pace instead of as fast as it can be encoded. Returning means
  // that ffmpeg has been started, not that it already listens.
  return std::make_unique<ChildProcess>(
      "/usr/bin/ffmpeg", std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-re", "-stream_loop", "-1",
                                                  "-i", video.string(), "-an", "-c:v", "mjpeg", "-f", "mpjpeg",
                                                  "-listen", "1", "http://127.0.0.1:" + std::to_string(port) + "/cam"});
}

// True while a program that `parent` started runs: for the agent, its
// encoder, the only program it starts.
bool child_runs(pid_t parent) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only the entries of /proc whose names are all digits are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (command) state ppid ...": the command may hold anything but ends at the last ')'.
    std::ifstream stat_file(entry.path() / "stat");
    // A process may end between the listing and this read; the line is then empty, has no ')' and
    // is skipped.
    std::string stat;
    std::getline(stat_file, stat);
    const auto command_end = stat.rfind(')');
    if (command_end == std::string::npos) continue;
    std::istringstream rest(stat.substr(command_end + 1));
    char state = 0;
    pid_t ppid = 0;
    // From "812 (a (b) c) S 700" the part after the last ')' gives state S and parent 700. A
    // zombie has finished and does not count as running.
    if (rest >> state >> ppid && ppid == parent && state != 'Z') return true;
  }
  return false;
}

// Waits until `arrived` holds while the agent is on its way there. A clip's
// road runs through the encoder at below normal priority and in the idle I/O
// class, which on a busy machine may wait minutes for the CPU and the disk;
// so the time the encoder runs does not count against PROGRAM_WAIT_LIMIT,
// and only ROAD_LIMIT bounds the whole wait.
bool wait_on_the_road(ChildProcess& agent, const std::function<bool()>& arrived) {
  const auto start = std::chrono::steady_clock::now();
  auto encoder_seen = start;
  while (!arrived()) {
    const auto now = std::chrono::steady_clock::now();
    if (child_runs(agent.pid())) encoder_seen = now;
    // Asks once more before giving up, because the goal may have been reached after the loop's
    // check, for instance just before the agent exited.
    if (now - encoder_seen > PROGRAM_WAIT_LIMIT || now - start > ROAD_LIMIT || !agent.running()) return arrived();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The status file's members, or nothing while it is not there.
std::optional<nlohmann::json> read_status(const std::filesystem::path& file) {
  // Parsing without exceptions turns an empty or half-written text into a discarded value, which
  // is not an object and so gives nothing.
  const nlohmann::json status = nlohmann::json::parse(read_file(file), nullptr, false);
  if (!status.is_object()) return std::nullopt;
  return status;
}

// Counts matches that do not overlap: "aa" is found twice in "aaaa", at 0 and 2. The part must not
// be empty, as the search would then never move on.
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

}  // namespace orvanta_test
