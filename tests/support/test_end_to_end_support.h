// Pieces the receiver and end-to-end tests share: a child process whose
// output is read as it comes, the upload receiver started as its own program,
// a throwaway certificate, the boxes of an MP4 file, and a headless chromium
// driven over its DevTools pipe.
//
// These tests run on POSIX only; they start real programs and wait on what
// those programs say, never on the clock.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orvanta_test {

// How long a test waits for a program to say something before it fails.
inline constexpr std::chrono::seconds PROGRAM_WAIT_LIMIT{60};

// A program started with arguments and extra environment variables, in a
// process group of its own, its standard output and standard error read into
// memory as they come. Extra descriptors can be handed to it at given numbers.
// The whole group is killed and reaped when the object goes.
class ChildProcess {
 public:
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& extra_environment = {},
               const std::map<int, int>& descriptors_for_child = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits until the output so far satisfies `ready`; false after the wait
  // limit or when the program ended first.
  bool wait_for_output(const std::function<bool(const std::string& output)>& ready);
  std::string output() const;
  pid_t pid() const { return pid_; }
  // True while the program has not ended. Never waits.
  bool running();
  // Waits for the program to end and gives its exit status, then the rest of
  // its output is in output(); -1 when it was ended by a signal, or was still
  // running after the wait limit (it is then killed).
  int wait_for_exit();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int exit_status_ = -1;
  int output_fd_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  bool output_closed_ = false;
};

// A folder in which nothing can be made while the object lives, as Program
// Files is for a user: read-only by its permissions, or, for root, whom
// permissions do not stop, by the immutable flag. What is in it already
// stays writable (a clips folder, a log file). `made` says whether it could
// be done here, `error` why not.
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(std::filesystem::path folder);
  ~ReadOnlyFolder();
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;
  bool made() const { return made_; }
  const std::string& error() const { return error_; }

 private:
  std::filesystem::path folder_;
  bool made_ = false;
  bool immutable_ = false;
  std::string error_;
};

// Each of `expected` begins some line of `lines`, each after the one before.
::testing::AssertionResult lines_in_order(const std::vector<std::string>& lines,
                                          const std::vector<std::string>& expected);

// The receiver program on 127.0.0.1, on a port it picks itself.
struct Receiver {
  std::unique_ptr<ChildProcess> process;
  int port = 0;
  std::string base_url;  // "http://127.0.0.1:{port}" or https
  std::string upload_url;
};

// Starts the receiver on `storage` with `extra_args` (--cert and --cert-key
// for HTTPS, --max-upload), the key passed in its environment; fails the test
// (and gives a receiver without a process) when it does not come up.
Receiver start_receiver(const std::filesystem::path& storage, const std::string& api_key,
                        const std::vector<std::string>& extra_args = {});

// A self-signed certificate for 127.0.0.1 and its key, made with openssl.
struct Certificate {
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
};
Certificate make_throwaway_certificate(const std::filesystem::path& folder);

// The types of an MP4 file's top-level boxes, in file order.
std::vector<std::string> top_level_boxes(const std::filesystem::path& file);

// The first video stream's codec name as ffprobe reads it.
std::string probe_video_codec(const std::filesystem::path& file);

// Runs ffmpeg with `args` after "-hide_banner -loglevel error -y"; true when it succeeded.
bool run_ffmpeg(const std::vector<std::string>& args);

// `count` JPEG pictures of one colour at one size ("640x480"), made by ffmpeg
// in `folder`; none when ffmpeg fails.
std::vector<std::string> make_jpeg_pictures(const std::filesystem::path& folder, const std::string& colour,
                                            const std::string& size, int count);

// A network camera as simple as they come: `pictures` sent once as one
// multipart MJPEG stream over HTTP, `interval` apart, to the first client on
// 127.0.0.1, on a port of its own; the stream ends after the last picture.
class MjpegServer {
 public:
  MjpegServer(std::vector<std::string> pictures, std::chrono::milliseconds interval);
  ~MjpegServer();
  MjpegServer(const MjpegServer&) = delete;
  MjpegServer& operator=(const MjpegServer&) = delete;
  std::string url() const;

 private:
  void serve();

  std::vector<std::string> pictures_;
  std::chrono::milliseconds interval_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread server_;
};

// A port nothing listens on now, for a server to be started on twice.
int free_port();

// A grey room in which a light square never stops moving, 10 s long.
bool make_room_video(const std::filesystem::path& file);

// ffmpeg serving `video` over and over as one MJPEG stream to one client,
// at "http://127.0.0.1:{port}/cam".
std::unique_ptr<ChildProcess> serve_stream(const std::filesystem::path& video, int port);

// How often `part` stands in `text`.
std::size_t count_of(const std::string& text, const std::string& part);

// True while a program that `parent` started runs: for the agent, its
// encoder, the only program it starts.
bool child_runs(pid_t parent);

// Waits until `arrived` holds while the agent is on its way there. A clip's
// road runs through the encoder at below normal priority and in the idle I/O
// class, which on a busy machine may wait minutes for the CPU and the disk;
// so the time the encoder runs does not count against PROGRAM_WAIT_LIMIT,
// and only ROAD_LIMIT bounds the whole wait.
inline constexpr std::chrono::minutes ROAD_LIMIT{3};
bool wait_on_the_road(ChildProcess& agent, const std::function<bool()>& arrived);

// The status file's members, or nothing while it is not there.
std::optional<nlohmann::json> read_status(const std::filesystem::path& file);

// Opens `url` in a fresh headless chromium, waits for its load event, then
// evaluates `expression` (which may give a promise) and gives its value.
nlohmann::json evaluate_in_browser(const std::string& url, const std::string& expression);

}  // namespace orvanta_test
