// A real upload service for the tests: cpp-httplib on 127.0.0.1, on a port the
// OS picks, speaking HTTPS with a self-signed certificate made for this run (or
// plain HTTP). Its own multipart parser takes every form apart as it streams in,
// so a test sees what truly crossed the wire: each part's name, file name,
// content type and bytes, in order. Large bodies are counted rather than kept,
// so a benchmark can push hundreds of megabytes through it.
//
// It answers every POST with one configurable reply, and can be told to stall
// in the TLS handshake or after reading a request, or to trickle its reply a
// byte at a time, to exercise time limits.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
class ContentReader;
struct Request;
struct Response;
}  // namespace httplib

namespace orvanta_test {

struct ReceivedPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::uint64_t size = 0;  // every byte that arrived
  std::string content;     // the first `kept_bytes` of them
};

struct ReceivedRequest {
  std::string method;
  std::string path;
  std::string content_type;  // the request's Content-Type header
  bool multipart = false;
  bool complete = false;            // the body was read to its end and, if multipart, parsed
  std::vector<ReceivedPart> parts;  // multipart only, in the order they came
  std::string body;                 // the first `kept_bytes` of a body that is not multipart
};

struct TestReply {
  int status = 200;
  std::string body = R"({"ok": true})";
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
};

enum class Stall {
  none,
  during_handshake,  // TLS only: the connection is taken, the handshake never finishes
  before_reply,      // the whole request is read and recorded, then no answer comes
};

struct TestServerOptions {
  bool tls = true;
  Stall stall = Stall::none;
  std::uint64_t kept_bytes = 16u << 20;
  // Above zero: the reply's body goes out one byte at a time, this long
  // apart, until it is all sent, the client leaves or the server stops.
  std::chrono::milliseconds reply_byte_interval{0};
};

class TestServer {
 public:
  explicit TestServer(TestServerOptions options = {});
  ~TestServer();  // releases any stall, stops the server and joins its threads
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:{port}{path}" (http for a plain server).
  std::string url(const std::string& path = "/api/upload.php") const;
  // The certificate in PEM, for a client that wants to trust it; empty for HTTP.
  const std::string& certificate_pem() const { return certificate_pem_; }

  // The answer to every later POST.
  void set_reply(TestReply reply);
  // Runs on the server's thread after a POST has been read and recorded, before
  // the answer goes out.
  void on_request(std::function<void(const ReceivedRequest&)> hook);
  // Lets stalled connections go on.
  void release_stall();

  std::vector<ReceivedRequest> requests() const;
  // Requests of any method whose head arrived, and connections taken.
  std::size_t request_count() const { return request_count_; }
  std::size_t connection_count() const { return connection_count_; }
  // Waits until `count` POSTs have been recorded; false on timeout.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

  // Blocks the calling thread until the stall is released; the server's own
  // threads call it at the point where they stall.
  void wait_while_stalled();
  // Waits `pause` unless the stall is released first; true when it was.
  bool pause_unless_released(std::chrono::milliseconds pause);

 private:
  void on_post(const httplib::Request& request, httplib::Response& response,
               const httplib::ContentReader& content_reader);

  TestServerOptions options_;
  std::string certificate_pem_;
  std::unique_ptr<httplib::Server> server_;
  std::thread listener_;
  std::atomic<bool> listener_done_{false};
  int port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  TestReply reply_;
  std::function<void(const ReceivedRequest&)> hook_;
  std::vector<ReceivedRequest> requests_;
  bool stall_released_ = false;
  std::atomic<std::size_t> request_count_{0};
  std::atomic<std::size_t> connection_count_{0};
};

// A port on 127.0.0.1 that was free a moment ago and has nobody listening.
int unused_local_port();

}  // namespace orvanta_test
