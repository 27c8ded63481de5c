#include "guarded_server.h"

#include <openssl/err.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "receiver_log.h"

namespace orvanta_receiver {

namespace {

using Clock = std::chrono::steady_clock;

// The few socket calls that differ between Winsock and POSIX. Every socket
// here is non-blocking, waited on with poll.
#ifdef _WIN32
int poll_socket(pollfd& waiting, int timeout_ms) { return WSAPoll(&waiting, 1, timeout_ms); }
bool would_block() { return WSAGetLastError() == WSAEWOULDBLOCK; }
void set_nonblocking(socket_t sock) {
  u_long on = 1;
  ioctlsocket(sock, FIONBIO, &on);
}
void shut_down_sending(socket_t sock) { shutdown(sock, SD_SEND); }
void close_socket(socket_t sock) { closesocket(sock); }
constexpr int SEND_FLAGS = 0;
#else
int poll_socket(pollfd& waiting, int timeout_ms) { return poll(&waiting, 1, timeout_ms); }
bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }
void set_nonblocking(socket_t sock) { fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK); }
void shut_down_sending(socket_t sock) { shutdown(sock, SHUT_WR); }
void close_socket(socket_t sock) { close(sock); }
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
#endif

ssize_t receive_from(socket_t sock, char* buffer, std::size_t size, int flags = 0) {
  return recv(sock, buffer, static_cast<int>(std::min<std::size_t>(size, INT_MAX)), flags);
}

ssize_t send_to(socket_t sock, const char* data, std::size_t size) {
  return send(sock, data, static_cast<int>(std::min<std::size_t>(size, INT_MAX)), SEND_FLAGS);
}

// Waits until `sock` is ready for `events` or `until` has come; false then.
bool wait_until(socket_t sock, short events, Clock::time_point until) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd waiting{};
    waiting.fd = sock;
    waiting.events = events;
    const int ready = poll_socket(waiting, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (ready > 0) return true;
    if (ready < 0 && !would_block()) return false;
  }
}

void numeric_address(const sockaddr_storage& address, socklen_t length, std::string& ip, int& port) {
  std::array<char, NI_MAXHOST> host{};
  std::array<char, NI_MAXSERV> service{};
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host.data(), static_cast<int>(host.size()),
                  service.data(), static_cast<int>(service.size()), NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    ip = host.data();
    port = std::atoi(service.data());
  }
}

// One client's connection, read and written for cpp-httplib's request
// handling with the limits applied. A request goes through three phases:
// waiting for it, its headers (under the deadline and the bounds), and its
// body (under the rate floor) until the next one begins.
class Connection : public httplib::Stream {
 public:
  Connection(socket_t sock, SSL* tls, const ConnectionLimits& limits) : sock_(sock), tls_(tls), limits_(limits) {}

  bool is_readable() const override { return buffered() > 0 || (tls_ && SSL_pending(tls_) > 0); }
  bool is_writable() const override { return true; }

  ssize_t read(char* out, std::size_t size) override {
    if (fault_ != ClientFault::none) return -1;
    if (buffered() == 0) {
      const ssize_t got = fill();
      if (got <= 0) return got;
    }
    std::size_t count = std::min(size, buffered());
    if (phase_ == Phase::headers) {
      // The library reads its headers a byte at a time, so the bounds hold
      // to the byte.
      count = std::min(count, limits_.max_header_bytes - std::min(limits_.max_header_bytes, header_bytes_));
      if (count == 0) return fail(ClientFault::header_too_large);
      header_lines_ +=
          static_cast<std::size_t>(std::count(buffer_.data() + start_, buffer_.data() + start_ + count, '\n'));
      header_bytes_ += count;
      // The request line and the blank line that ends the headers are lines too.
      if (header_lines_ > limits_.max_header_lines + 2) return fail(ClientFault::header_too_large);
    } else if (phase_ == Phase::body) {
      window_bytes_ += count;
      body_bytes_ += count;
      if (counting_form_ && body_bytes_ - form_content_bytes_ > limits_.max_form_overhead_bytes) {
        return fail(ClientFault::form_overhead);
      }
    }
    std::copy_n(buffer_.data() + start_, count, out);
    start_ += count;
    return static_cast<ssize_t>(count);
  }

  ssize_t write(const char* data, std::size_t size) override {
    std::size_t done = 0;
    auto silent_until = Clock::now() + limits_.write_silence;
    while (done < size) {
      ssize_t sent = 0;
      short wanted = POLLOUT;
      if (tls_) {
        ERR_clear_error();
        const int result = SSL_write(tls_, data + done, static_cast<int>(std::min<std::size_t>(size - done, INT_MAX)));
        if (result <= 0) {
          const int error = SSL_get_error(tls_, result);
          if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ) return -1;
          if (error == SSL_ERROR_WANT_READ) wanted = POLLIN;
        }
        sent = result;
      } else {
        sent = send_to(sock_, data + done, size - done);
        if (sent < 0 && !would_block()) return -1;
      }
      if (sent > 0) {
        done += static_cast<std::size_t>(sent);
        silent_until = Clock::now() + limits_.write_silence;
      } else if (!wait_until(sock_, wanted, silent_until)) {
        return -1;
      }
    }
    written_ += done;
    return static_cast<ssize_t>(done);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getpeername(sock_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      numeric_address(address, length, ip, port);
    }
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(sock_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      numeric_address(address, length, ip, port);
    }
  }
  socket_t socket() const override { return sock_; }

  // The TLS handshake, within the first request's header deadline.
  bool handshake(Clock::time_point deadline) {
    for (;;) {
      ERR_clear_error();
      const int result = SSL_accept(tls_);
      if (result == 1) {
        handshake_done_ = true;
        return true;
      }
      const int error = SSL_get_error(tls_, result);
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return false;
      const auto until = std::min(deadline, Clock::now() + limits_.read_silence);
      if (!wait_until(sock_, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, until)) return false;
    }
  }

  // Waits, at most the read silence, for a kept-open connection's next
  // request to begin.
  bool next_request_arrives() {
    if (is_readable()) return true;
    return wait_until(sock_, POLLIN, Clock::now() + limits_.read_silence);
  }

  void begin_request(Clock::time_point started) {
    phase_ = Phase::headers;
    header_deadline_ = started + limits_.client_timeout;
    header_bytes_ = header_lines_ = 0;
    written_ = 0;
    counting_form_ = false;
  }

  void headers_read() {
    phase_ = Phase::body;
    window_end_ = Clock::now() + limits_.client_timeout;
    window_bytes_ = body_bytes_ = form_content_bytes_ = 0;
  }

  void count_form_content(std::size_t bytes) {
    counting_form_ = true;
    form_content_bytes_ += bytes;
  }

  void close_after_answer() { close_requested_ = true; }
  bool close_requested() const { return close_requested_; }
  ClientFault fault() const { return fault_; }
  bool answered() const { return written_ > 0; }

  bool client_has_gone() const {
    if (is_readable()) return false;
    pollfd waiting{};
    waiting.fd = sock_;
    waiting.events = POLLIN;
    short gone = POLLHUP | POLLERR;
#ifdef POLLRDHUP
    // Set once the client has sent its end, whatever it sent before.
    waiting.events |= POLLRDHUP;
    gone |= POLLRDHUP;
#endif
    if (poll_socket(waiting, 0) <= 0) return false;
    if (waiting.revents & gone) return true;
    char byte = 0;
    const ssize_t peeked = receive_from(sock_, &byte, 1, MSG_PEEK);
    return peeked == 0 || (peeked < 0 && !would_block());
  }

  // Answers a request that the limits cut short before the library could
  // answer it: it gave up while still reading the request line.
  void answer_fault() {
    const bool deadline = fault_ == ClientFault::header_deadline;
    const std::string status = deadline ? "408 Request Timeout" : "431 Request Header Fields Too Large";
    const std::string text = fault_text(fault_, limits_) + "\n";
    const std::string answer = "HTTP/1.1 " + status + "\r\nConnection: close\r\nContent-Type: text/plain\r\n" +
                               "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
    write(answer.data(), answer.size());
    log_line("unreadable request -> " + status.substr(0, 3) + " (" + fault_text(fault_, limits_) + ")");
  }

  // Ends the connection so that the client reads the whole answer: the
  // sending side is closed first, and what the client still sends (the rest
  // of a body that was refused) is read and dropped for a moment, because a
  // connection closed with bytes unread is reset, and a reset can discard
  // the answer before the client has read it.
  void finish() {
    if (handshake_done_) {
      ERR_clear_error();
      SSL_shutdown(tls_);
    }
    shut_down_sending(sock_);
    const auto until = Clock::now() + limits_.read_silence;
    std::array<char, 16 * 1024> scratch{};
    for (;;) {
      const ssize_t got = receive_from(sock_, scratch.data(), scratch.size());
      if (got == 0 || (got < 0 && !would_block())) return;
      if (got < 0 && !wait_until(sock_, POLLIN, until)) return;
    }
  }

 private:
  enum class Phase { waiting, headers, body };

  std::size_t buffered() const { return end_ - start_; }

  ssize_t fail(ClientFault fault) {
    fault_ = fault;
    return -1;
  }

  // Reads what the client has sent into the buffer: its size, 0 when the
  // client ended the connection, -1 when a limit ran out first.
  ssize_t fill() {
    const auto silent_until = Clock::now() + limits_.read_silence;
    for (;;) {
      const auto now = Clock::now();
      auto until = silent_until;
      if (phase_ == Phase::headers) {
        if (now >= header_deadline_) return fail(ClientFault::header_deadline);
        until = std::min(until, header_deadline_);
      } else if (phase_ == Phase::body) {
        if (now >= window_end_) {
          const auto window_seconds = static_cast<std::size_t>(limits_.client_timeout.count());
          if (window_bytes_ < limits_.min_body_bytes_per_second * window_seconds) {
            return fail(ClientFault::body_too_slow);
          }
          window_end_ = now + limits_.client_timeout;
          window_bytes_ = 0;
        }
        until = std::min(until, window_end_);
      }
      if (now >= silent_until) return -1;

      short wanted = POLLIN;
      ssize_t got = 0;
      if (tls_) {
        ERR_clear_error();
        const int result = SSL_read(tls_, buffer_.data(), static_cast<int>(buffer_.size()));
        if (result <= 0) {
          const int error = SSL_get_error(tls_, result);
          if (error == SSL_ERROR_ZERO_RETURN) return 0;
          if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return -1;
          if (error == SSL_ERROR_WANT_WRITE) wanted = POLLOUT;
        }
        got = result;
      } else {
        got = receive_from(sock_, buffer_.data(), buffer_.size());
        if (got == 0) return 0;
        if (got < 0 && !would_block()) return -1;
      }
      if (got > 0) {
        start_ = 0;
        end_ = static_cast<std::size_t>(got);
        return got;
      }
      wait_until(sock_, wanted, until);
    }
  }

  socket_t sock_;
  SSL* tls_;
  bool handshake_done_ = false;
  const ConnectionLimits& limits_;

  std::array<char, 16 * 1024> buffer_{};
  std::size_t start_ = 0, end_ = 0;

  Phase phase_ = Phase::waiting;
  ClientFault fault_ = ClientFault::none;
  bool close_requested_ = false;
  std::size_t written_ = 0;

  Clock::time_point header_deadline_{};
  std::size_t header_bytes_ = 0, header_lines_ = 0;

  Clock::time_point window_end_{};
  std::size_t window_bytes_ = 0, body_bytes_ = 0;
  bool counting_form_ = false;
  std::size_t form_content_bytes_ = 0;
};

// The connection this thread serves, for the handlers the library calls on
// it; and whether the accepting thread is refusing one.
thread_local Connection* CURRENT_CONNECTION = nullptr;
thread_local bool REFUSING_CONNECTION = false;

// The library's task queue, as a pool that grows a thread for each
// connection up to the limit and keeps it for the next. A connection beyond
// the limit is handed back on the accepting thread, to be refused there.
class ConnectionPool : public httplib::TaskQueue {
 public:
  explicit ConnectionPool(std::size_t max_connections) : max_connections_(max_connections) {}
  ~ConnectionPool() override { shutdown(); }
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  void enqueue(std::function<void()> job) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (busy_ >= max_connections_) {
      lock.unlock();
      refuse(job);
      return;
    }
    ++busy_;
    jobs_.push_back(std::move(job));
    if (idle_ > 0) {
      --idle_;
      wake_.notify_one();
      return;
    }
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // No thread to be had: refused like a connection over the limit.
      auto refused = std::move(jobs_.back());
      jobs_.pop_back();
      --busy_;
      lock.unlock();
      refuse(refused);
    }
  }

  void shutdown() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
    threads_.clear();
  }

 private:
  static void refuse(const std::function<void()>& job) {
    REFUSING_CONNECTION = true;
    job();
    REFUSING_CONNECTION = false;
  }

  void work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return !jobs_.empty() || stopping_; });
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
      --busy_;
      ++idle_;
    }
  }

  const std::size_t max_connections_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t busy_ = 0;  // connections queued or being served
  std::size_t idle_ = 0;  // threads waiting, not yet promised a job
  bool stopping_ = false;
};

}  // namespace

GuardedServer::GuardedServer(const ConnectionLimits& limits, SSL_CTX* tls) : limits_(limits), tls_(tls) {
  new_task_queue = [this] { return new ConnectionPool(limits_.max_connections); };
}

GuardedServer::~GuardedServer() {
  if (tls_) SSL_CTX_free(tls_);
}

void GuardedServer::refuse_connection(socket_t sock) {
  set_nonblocking(sock);
  const std::string limit = std::to_string(limits_.max_connections);
  if (tls_) {
    close_socket(sock);
    log_line("refused a connection: " + limit + " are open already -> closed");
    return;
  }
  // A new connection's send buffer takes this whole at once, so the
  // accepting thread never waits here.
  const std::string text = "The receiver is busy; try again shortly.\n";
  const std::string answer =
      "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nRetry-After: 5\r\n"
      "Content-Type: text/plain\r\nContent-Length: " +
      std::to_string(text.size()) + "\r\n\r\n" + text;
  send_to(sock, answer.data(), answer.size());
  shut_down_sending(sock);
  std::array<char, 16 * 1024> scratch{};
  while (receive_from(sock, scratch.data(), scratch.size()) > 0) {
  }
  close_socket(sock);
  log_line("refused a connection: " + limit + " are open already -> 503");
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  if (REFUSING_CONNECTION) {
    refuse_connection(sock);
    return false;
  }
  const auto accepted = Clock::now();
  set_nonblocking(sock);
  SSL* tls = nullptr;
  if (tls_) {
    tls = SSL_new(tls_);
    if (tls) {
      SSL_set_fd(tls, static_cast<int>(sock));
      SSL_set_mode(tls, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    }
  }
  bool served = false;
  {
    Connection connection(sock, tls, limits_);
    CURRENT_CONNECTION = &connection;
    if (!tls_ || (tls && connection.handshake(accepted + limits_.client_timeout))) {
      for (std::size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
        const bool first = left == keep_alive_max_count_;
        if (!first && !connection.next_request_arrives()) break;
        connection.begin_request(first ? accepted : Clock::now());
        bool client_closes = false;
        served = process_request(connection, left == 1, client_closes, nullptr);
        if (connection.fault() != ClientFault::none && !connection.answered()) connection.answer_fault();
        if (!served || client_closes || connection.fault() != ClientFault::none || connection.close_requested()) {
          break;
        }
      }
    }
    CURRENT_CONNECTION = nullptr;
    connection.finish();
  }
  if (tls) SSL_free(tls);
  close_socket(sock);
  return served;
}

SSL_CTX* make_tls_context(const std::string& cert_file, const std::string& key_file) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (!context) return nullptr;
  SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(context, cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(context) != 1) {
    SSL_CTX_free(context);
    return nullptr;
  }
  return context;
}

void mark_headers_read() {
  if (CURRENT_CONNECTION) CURRENT_CONNECTION->headers_read();
}

void close_after_answer() {
  if (CURRENT_CONNECTION) CURRENT_CONNECTION->close_after_answer();
}

ClientFault current_fault() { return CURRENT_CONNECTION ? CURRENT_CONNECTION->fault() : ClientFault::none; }

void count_form_content(std::size_t bytes) {
  if (CURRENT_CONNECTION) CURRENT_CONNECTION->count_form_content(bytes);
}

bool client_has_gone() { return CURRENT_CONNECTION && CURRENT_CONNECTION->client_has_gone(); }

std::string fault_text(ClientFault fault, const ConnectionLimits& limits) {
  const std::string seconds = std::to_string(limits.client_timeout.count());
  switch (fault) {
    case ClientFault::header_deadline:
      return "the headers took longer than " + seconds + " s";
    case ClientFault::header_too_large:
      return "the headers were longer than " + std::to_string(limits.max_header_bytes) + " bytes or " +
             std::to_string(limits.max_header_lines) + " lines";
    case ClientFault::body_too_slow:
      return "the body came slower than " + std::to_string(limits.min_body_bytes_per_second) + " bytes a second over " +
             seconds + " s";
    case ClientFault::form_overhead:
      return "the form held more than " + std::to_string(limits.max_form_overhead_bytes) +
             " bytes besides its fields and file";
    case ClientFault::none:
      break;
  }
  return "";
}

}  // namespace orvanta_receiver
