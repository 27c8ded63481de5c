// What clients can make the upload receiver hold: its threads (slow
// clients, and the limit past which connections are refused) and its memory
// (requests that never end, or that end far beyond anything it takes).
// The receiver runs as its own program on 127.0.0.1.
#include <httplib.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "receiver_clients.h"
#include "test_end_to_end_support.h"
#include "test_support.h"
#include "upload.h"

namespace {

using namespace orvanta_test;
using ::testing::HasSubstr;

const std::string KEY = "receiver-limits-key-71c2";
const std::string CLIP_NAME = "office_pc_1_20250314_081502_h264.mp4";

int status_of(const std::string& answer) {
  return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : 0;
}

// Sends to every connection in `connections` a byte now and then, each in
// time to keep it (the receiver drops a client silent for 2 s) and all far
// below any rate a real client sends at, until it is stopped.
class Dribbler {
 public:
  explicit Dribbler(const std::vector<std::unique_ptr<RawConnection>>& connections)
      : thread_([this, &connections] {
          while (!stopped_) {
            for (const auto& connection : connections) connection->send_text("x");
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait_for(lock, std::chrono::milliseconds(500), [this] { return stopped_.load(); });
          }
        }) {}
  ~Dribbler() { stop(); }
  Dribbler(const Dribbler&) = delete;
  Dribbler& operator=(const Dribbler&) = delete;

  void stop() {
    stopped_ = true;
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread thread_;
};

std::vector<std::string> stored_files(const std::filesystem::path& storage) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(storage)) {
    const auto relative = entry.path().lexically_relative(storage);
    if (entry.is_regular_file() && relative.begin()->string().front() != '.') {
      files.push_back(relative.generic_string());
    }
  }
  return files;
}

// 300 clients sending a byte a second, half of them on their headers, half
// on an upload's body: each takes a thread for as long as the receiver lets
// it, and the library's own pool of 128 once made everyone else wait behind
// them. With the receiver's own limits, the gallery and an agent's upload
// are answered while all 300 are still held, and each of the 300 is then
// cut off at its limit.
TEST(ReceiverLimits, ThreeHundredSlowClientsLeaveTheGalleryAndUploadsAnswering) {
  TempDir root;
  const auto storage = root.path() / "storage";
  const Receiver receiver = start_receiver(storage, KEY);
  ASSERT_TRUE(receiver.process);
  constexpr int EACH = 150;
  const UploadForm slow_form = upload_form_text("slow_pc", KEY, "slow.mp4", std::string(100000, 's'));
  std::vector<std::unique_ptr<RawConnection>> slow_headers, slow_bodies;
  for (int i = 0; i < EACH; ++i) {
    slow_headers.push_back(std::make_unique<RawConnection>(receiver.port));
    ASSERT_TRUE(slow_headers.back()->connected());
    ASSERT_TRUE(slow_headers.back()->send_text("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "));
    slow_bodies.push_back(std::make_unique<RawConnection>(receiver.port));
    ASSERT_TRUE(slow_bodies.back()->connected());
    ASSERT_TRUE(slow_bodies.back()->send_text(slow_form.headers() + slow_form.before_file));
  }
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (auto& connection : slow_headers) slow.push_back(std::move(connection));
  for (auto& connection : slow_bodies) slow.push_back(std::move(connection));
  Dribbler dribbling(slow);

  httplib::Client client(receiver.base_url);
  client.set_connection_timeout(std::chrono::seconds(30));
  client.set_read_timeout(std::chrono::seconds(30));
  const auto page = client.Get("/");
  TempDir clips;
  write_file(clips.path() / CLIP_NAME, "recorded bytes");
  LogCapture log;
  orvanta::upload_clip(clips.path() / CLIP_NAME, {receiver.upload_url, KEY, false, true, "office_pc_1"},
                       std::chrono::seconds(30));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_THAT(log.text(), HasSubstr(" -> 200 {\"ok\":true"));
  int answered_already = 0;
  for (const auto& connection : slow) answered_already += connection->readable_now() ? 1 : 0;
  EXPECT_EQ(answered_already, 0) << "the gallery and the upload answered only once slow clients had gone";

  for (std::size_t i = 0; i < slow.size(); ++i) {
    SCOPED_TRACE(i < EACH ? "slow headers" : "slow body");
    const auto answer = slow[i]->read_until_closed(PROGRAM_WAIT_LIMIT);
    ASSERT_TRUE(answer);
    EXPECT_EQ(status_of(*answer), 408) << *answer;
    EXPECT_THAT(*answer, HasSubstr(i < EACH ? "the headers took longer than 10 s"
                                            : "the body came slower than 1024 bytes a second over 10 s"));
  }
  dribbling.stop();
  EXPECT_EQ(stored_files(storage), std::vector<std::string>{"office_pc_1/" + CLIP_NAME});
}

// Past its limit the receiver answers at once that it is busy, rather than
// keeping the client waiting behind the others; the places come back as
// the connections holding them end.
TEST(ReceiverLimits, RefusesConnectionsPastItsLimitWith503) {
  TempDir root;
  const Receiver receiver =
      start_receiver(root.path() / "storage", KEY, {"--max-connections", "3", "--client-timeout", "60"});
  ASSERT_TRUE(receiver.process);
  std::vector<std::unique_ptr<RawConnection>> holding;
  for (int i = 0; i < 3; ++i) {
    holding.push_back(std::make_unique<RawConnection>(receiver.port));
    ASSERT_TRUE(holding.back()->connected());
    ASSERT_TRUE(holding.back()->send_text("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "));
  }
  Dribbler dribbling(holding);

  RawConnection refused(receiver.port);
  ASSERT_TRUE(refused.connected());
  ASSERT_TRUE(refused.send_text("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  const auto answer = refused.read_until_closed(PROGRAM_WAIT_LIMIT);
  ASSERT_TRUE(answer);
  EXPECT_EQ(status_of(*answer), 503) << *answer;
  EXPECT_THAT(*answer, HasSubstr("\r\nRetry-After: 5\r\n"));
  EXPECT_THAT(*answer, ::testing::EndsWith("\r\n\r\nThe receiver is busy; try again shortly.\n"));
  httplib::Client client(receiver.base_url);
  const auto busy = client.Get("/");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_TRUE(receiver.process->wait_for_output([](const std::string& output) {
    return output.find("refused a connection: 3 are open already -> 503") != std::string::npos;
  })) << receiver.process->output();

  dribbling.stop();
  for (auto& connection : holding) connection->close_now();
  // A place is free again once the thread that served its connection is
  // done, a moment after the client saw the connection end: a client told
  // it is busy tries again, as this one does.
  int status = 503;
  const auto give_up = std::chrono::steady_clock::now() + PROGRAM_WAIT_LIMIT;
  while (status == 503 && std::chrono::steady_clock::now() < give_up) {
    const auto reply = client.Get("/");
    status = reply ? reply->status : 0;
    if (status == 503) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(status, 200);
}

// A gzip stream of `size` zero bytes: a few kilobytes that inflate to all of
// them.
std::string gzip_of_zeros(std::size_t size) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string zeros(1024 * 1024, '\0'), out, buffer(64 * 1024, '\0');
  for (std::size_t done = 0; done < size; done += zeros.size()) {
    stream.next_in = reinterpret_cast<Bytef*>(zeros.data());
    stream.avail_in = static_cast<uInt>(zeros.size());
    const int flush = done + zeros.size() >= size ? Z_FINISH : Z_NO_FLUSH;
    do {
      stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
      stream.avail_out = static_cast<uInt>(buffer.size());
      deflate(&stream, flush);
      out.append(buffer.data(), buffer.size() - stream.avail_out);
    } while (stream.avail_out == 0);
  }
  deflateEnd(&stream);
  return out;
}

// The peak of the process's resident memory, in KiB, and its reset to what
// the process holds now.
long peak_memory_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}
void reset_peak_memory(int pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// Requests that would each have the receiver hold what they send, in the
// sizes once seen to take gigabytes, here 64 MiB each: none raises the
// receiver's peak memory by more than 8 MiB. Each is cut short, its answer
// logged, and the receiver goes on serving.
TEST(ReceiverLimits, NoRequestGrowsItsMemoryBeyondABound) {
  TempDir root;
  const Receiver receiver = start_receiver(root.path() / "storage", KEY);
  ASSERT_TRUE(receiver.process);
  constexpr std::size_t SENT = 64 * 1024 * 1024;
  constexpr long BOUND_KIB = 8 * 1024;
  const std::string upload_headers =
      "POST /api/upload.php HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; "
      "boundary=" +
      std::string(FORM_BOUNDARY) + "\r\n";
  const UploadForm form = upload_form_text("pc1", KEY, "clip.mp4", "bytes");
  const std::string whole_form = form.before_file + form.file + form.after_file;
  const std::string bomb = gzip_of_zeros(SENT);
  // After a boundary comes either another part or the form's end; the
  // library's parser once kept whatever came instead, to the end.
  const std::string after_boundary = form.before_file + form.file + "\r\n--" + FORM_BOUNDARY + std::string(SENT, 'j');
  const auto chunk = [](const std::string& data) {
    std::ostringstream text;
    text << std::hex << data.size() << "\r\n" << data << "\r\n";
    return text.str();
  };
  struct Case {
    std::string what;
    std::string start;  // sent first
    std::string piece;  // then sent over and over up to SENT bytes, unless empty
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"a header line of 64 MiB", "GET / HTTP/1.1\r\nHost: x\r\nX-Long: ", std::string(64 * 1024, 'a'),
       "unreadable request -> 431 (the headers were longer than 65536 bytes or 100 lines)"},
      {"millions of headers", "GET / HTTP/1.1\r\nHost: x\r\n", "a: b\r\nc: d\r\n",
       "unreadable request -> 431 (the headers were longer than 65536 bytes or 100 lines)"},
      {"a chunk-size line of 64 MiB", upload_headers + "Transfer-Encoding: chunked\r\n\r\n", std::string(4096, 'f'),
       "POST /api/upload.php -> 411"},
      {"a chunked body after the closing boundary",
       upload_headers + "Transfer-Encoding: chunked\r\n\r\n" + chunk(whole_form), chunk(std::string(64 * 1024, 'j')),
       "POST /api/upload.php -> 411"},
      {"a gzip bomb",
       upload_headers + "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(bomb.size()) + "\r\n\r\n" + bomb,
       "", "POST /api/upload.php -> 415"},
      {"64 MiB after a boundary, in a body of declared length",
       upload_headers + "Content-Length: " + std::to_string(after_boundary.size()) + "\r\n\r\n" + after_boundary, "",
       "POST /api/upload.php -> 400 {\"ok\":false,\"error\":\"the form held more than 65536 bytes besides"},
  };
  const int pid = receiver.process->pid();
  for (const auto& item : cases) {
    SCOPED_TRACE(item.what);
    reset_peak_memory(pid);
    const long before = peak_memory_kib(pid);
    const std::size_t lines_before = split_lines(receiver.process->output()).size();
    {
      RawConnection connection(receiver.port);
      ASSERT_TRUE(connection.connected());
      // The receiver stops reading, answers and closes partway; sending
      // then fails, which ends the request as it would any client's.
      bool sending = connection.send_text(item.start);
      for (std::size_t sent = item.start.size(); sending && !item.piece.empty() && sent < SENT;
           sent += item.piece.size()) {
        sending = connection.send_text(item.piece);
      }
      connection.read_until_closed(PROGRAM_WAIT_LIMIT);
    }
    EXPECT_TRUE(receiver.process->wait_for_output([&](const std::string& output) {
      const auto lines = split_lines(output);
      for (std::size_t i = lines_before; i < lines.size(); ++i) {
        if (lines[i].find(item.logged) != std::string::npos) return true;
      }
      return false;
    })) << receiver.process->output();
    const long rise = peak_memory_kib(pid) - before;
    EXPECT_LT(rise, BOUND_KIB) << "peak memory rose by " << rise << " KiB";
    std::cout << item.what << ": peak memory rose by " << rise << " KiB\n";
  }
  httplib::Client client(receiver.base_url);
  const auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
}

}  // namespace
