// Clients of the upload receiver that no HTTP library plays: a bare TCP
// connection, the same over TLS, and the agent's upload form written out by
// hand, for requests that dribble, stop halfway, lie or never end.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace orvanta_test {

// OpenSSL writes to its socket with write(), which raises SIGPIPE once the
// peer has closed its end, and that ends the test. Held back on this
// thread while the object lives, and dropped at its end, the signal leaves
// the call failing as the plain send with MSG_NOSIGNAL does.
class SigpipeHeldBack {
 public:
  SigpipeHeldBack() {
    sigemptyset(&pipe_signal_);
    sigaddset(&pipe_signal_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal_, &previous_);
  }
  ~SigpipeHeldBack() {
    const timespec no_wait{0, 0};
    while (sigtimedwait(&pipe_signal_, nullptr, &no_wait) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeHeldBack(const SigpipeHeldBack&) = delete;
  SigpipeHeldBack& operator=(const SigpipeHeldBack&) = delete;

 private:
  sigset_t pipe_signal_{};
  sigset_t previous_{};
};

// One connection to 127.0.0.1:port, plain or over TLS (no certificate
// check: the servers under test use throwaway ones), from another address
// of the loopback network (127.0.0.2, ...) when `from_address` names one, as
// though from another machine.
class RawConnection {
 public:
  explicit RawConnection(int port, bool tls = false, const std::string& from_address = "")
      : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    const bool bound = from_address.empty() || (inet_pton(AF_INET, from_address.c_str(), &from.sin_addr) == 1 &&
                                                bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0);
    connected_ = fd_ >= 0 && bound && connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (connected_ && tls) {
      const SigpipeHeldBack held_back;
      static SSL_CTX* const CONTEXT = SSL_CTX_new(TLS_client_method());
      tls_ = SSL_new(CONTEXT);
      SSL_set_fd(tls_, fd_);
      connected_ = SSL_connect(tls_) == 1;
    }
  }
  ~RawConnection() {
    if (tls_) SSL_free(tls_);
    if (fd_ >= 0) close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  bool send_text(const std::string& text) const {
    const SigpipeHeldBack held_back;
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t sent = tls_ ? SSL_write(tls_, text.data() + done, static_cast<int>(text.size() - done))
                                : ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      done += static_cast<std::size_t>(sent);
    }
    return true;
  }

  // Holds what is sent until the connection closes, which then goes out
  // with its end in one segment: the peer finds the request and the close
  // together.
  void hold_until_close() const {
    const int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
  }
  void close_now() {
    if (tls_) {
      SSL_free(tls_);
      tls_ = nullptr;
    }
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  // True when the peer has sent something or closed the connection. Over
  // TLS what the peer sends may be its own records (a session ticket after
  // the handshake), which are not an answer.
  bool readable_now() const {
    if (tls_) {
      const SigpipeHeldBack held_back;
      if (SSL_pending(tls_) > 0) return true;
      const int flags = fcntl(fd_, F_GETFL);
      fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
      char byte = 0;
      const int peeked = SSL_peek(tls_, &byte, 1);
      const bool waiting = peeked <= 0 && SSL_get_error(tls_, peeked) == SSL_ERROR_WANT_READ;
      fcntl(fd_, F_SETFL, flags);
      return !waiting;
    }
    pollfd waiting{fd_, POLLIN, 0};
    return poll(&waiting, 1, 0) > 0;
  }

  // Reads up to `size` bytes, waiting at most `limit` for the first of them
  // to arrive; nothing when none came. (Over TLS, what arrives may be the
  // peer's own records, after which the read waits on for data.)
  std::optional<std::string> read_some(std::size_t size, std::chrono::milliseconds limit) const {
    if (tls_ ? SSL_pending(tls_) == 0 : !readable_now()) {
      pollfd waiting{fd_, POLLIN, 0};
      if (poll(&waiting, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    }
    std::string buffer(size, '\0');
    const SigpipeHeldBack held_back;
    const ssize_t got =
        tls_ ? SSL_read(tls_, buffer.data(), static_cast<int>(size)) : recv(fd_, buffer.data(), size, 0);
    if (got <= 0) return std::string();
    buffer.resize(static_cast<std::size_t>(got));
    return buffer;
  }

  // One whole answer, its headers and the body their Content-Length gives
  // (none without one); nothing when it has not come within `limit`.
  std::optional<std::string> read_answer(std::chrono::seconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string received;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto end = received.find("\r\n\r\n");
      if (end != std::string::npos) {
        const auto length_at = received.find("\r\nContent-Length: ");
        const std::size_t length =
            length_at < end ? std::stoul(received.substr(length_at + std::string("\r\nContent-Length: ").size())) : 0;
        if (received.size() >= end + 4 + length) return received.substr(0, end + 4 + length);
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      const auto part = read_some(64 * 1024, left + std::chrono::milliseconds(1));
      if (part && part->empty()) return std::nullopt;
      if (part) received += *part;
    }
    return std::nullopt;
  }

  // Everything the peer sends until it closes the connection; nothing when
  // it has not closed it within `limit`. A reset after the answer ends it
  // as a close does.
  std::optional<std::string> read_until_closed(std::chrono::seconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string received;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      const auto part = read_some(64 * 1024, left + std::chrono::milliseconds(1));
      if (!part) continue;
      if (part->empty()) return received;
      received += *part;
    }
    return std::nullopt;
  }

 private:
  int fd_;
  SSL* tls_ = nullptr;
  bool connected_ = false;
};

inline constexpr const char* FORM_BOUNDARY = "orvanta-test-boundary";

// The agent's form as it sends it (pc_id, timestamp, api_key, then the file
// `clip`), its body split where the file's bytes begin, so that a test can
// send the file part as slowly, or as far, as it likes.
struct UploadForm {
  std::string before_file;  // the fields and the file part's headers
  std::string file;
  std::string after_file;  // the closing boundary

  std::size_t body_size() const { return before_file.size() + file.size() + after_file.size(); }
  std::string headers(const std::string& extra = "") const {
    return "POST /api/upload.php HTTP/1.1\r\nHost: 127.0.0.1\r\n"
           "Content-Type: multipart/form-data; boundary=" +
           std::string(FORM_BOUNDARY) + "\r\nContent-Length: " + std::to_string(body_size()) + "\r\n" + extra + "\r\n";
  }
  std::string whole_request() const { return headers() + before_file + file + after_file; }
};

inline UploadForm upload_form_text(const std::string& pc_id, const std::string& api_key, const std::string& file_name,
                                   const std::string& content) {
  const std::string dash = std::string("--") + FORM_BOUNDARY;
  const auto field = [&](const std::string& name, const std::string& value) {
    return dash + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  };
  UploadForm form;
  form.before_file = field("pc_id", pc_id) + field("timestamp", "2025-03-14T07:15:02Z") + field("api_key", api_key) +
                     dash + "\r\nContent-Disposition: form-data; name=\"clip\"; filename=\"" + file_name +
                     "\"\r\nContent-Type: video/mp4\r\n\r\n";
  form.file = content;
  form.after_file = "\r\n" + dash + "--\r\n";
  return form;
}

}  // namespace orvanta_test
