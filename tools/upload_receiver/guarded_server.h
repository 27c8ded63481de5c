// The receiver's HTTP server: cpp-httplib's parsing and routing, over
// connections that this file reads and writes itself.
//
// The library gives every connection a thread for as long as it is open and
// times each read on its own, so a client sending a byte now and then holds
// its thread for as long as it likes, and its pool queues everyone else
// behind such clients without end. Here each request is held to limits of
// its own instead: its headers must be whole within one deadline and within
// a bound on their size and number of lines, and its body must keep up a
// floor of bytes a second; connections beyond a limit are refused at once
// with 503 (plain HTTP) or closed (HTTPS, whose answer would first need a
// handshake), never queued. The handlers learn what happened on their own
// connection through the functions below, which act on the connection of
// the calling thread.
#pragma once

#include <httplib.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace orvanta_receiver {

struct ConnectionLimits {
  std::size_t max_connections = 400;
  // The whole time a request's headers may take, the TLS handshake included
  // for a connection's first request; also the span over which a body's
  // rate is measured.
  std::chrono::seconds client_timeout{10};
  // The least a body must bring per second, over each such span.
  std::size_t min_body_bytes_per_second = 1024;
  // The longest wait for a client's next bytes, and for its next request on
  // a connection kept open.
  std::chrono::seconds read_silence{2};
  // The longest a reader may leave the answer unread (a paused video).
  std::chrono::seconds write_silence{60};
  std::size_t max_header_bytes = 64 * 1024;  // the request line included
  std::size_t max_header_lines = 100;
  // What a multipart body may hold besides the content of its parts:
  // boundaries, part headers, an epilogue. The library's form parser keeps
  // such bytes in memory, so they are bounded here.
  std::size_t max_form_overhead_bytes = 64 * 1024;
};

// Why the limits cut a request short.
enum class ClientFault {
  none,
  header_deadline,   // the headers took longer than the client time-out
  header_too_large,  // over the bound on their size or number of lines
  body_too_slow,     // under the body's rate floor
  form_overhead,     // more than the bound besides the parts' content
};

class GuardedServer : public httplib::Server {
 public:
  // With `tls` (which the server then owns), HTTPS; without it, plain HTTP.
  GuardedServer(const ConnectionLimits& limits, SSL_CTX* tls);
  ~GuardedServer() override;
  GuardedServer(const GuardedServer&) = delete;
  GuardedServer& operator=(const GuardedServer&) = delete;

  const ConnectionLimits& limits() const { return limits_; }

 private:
  bool process_and_close_socket(socket_t sock) override;
  void refuse_connection(socket_t sock);

  ConnectionLimits limits_;
  SSL_CTX* tls_;
};

// An SSL context serving `cert_file` with `key_file`, as the library's own
// HTTPS server makes it; null when they cannot be used.
SSL_CTX* make_tls_context(const std::string& cert_file, const std::string& key_file);

// The request on this thread's connection has been read up to its body: the
// header limits end here, and the body's rate floor begins.
void mark_headers_read();

// The connection is closed after this request's answer, so that what the
// client still sends of a body that was not read is never taken for its
// next request.
void close_after_answer();

// What the limits cut short on this thread's connection, if anything.
ClientFault current_fault();

// The form being read on this thread's connection has brought `bytes` more
// of its parts' content: what it brings besides is bounded by
// max_form_overhead_bytes from the first call on.
void count_form_content(std::size_t bytes);

// True when this thread's client has closed its end of the connection: it
// no longer waits for the answer, so nothing it sent is to be kept.
bool client_has_gone();

// Why a fault cut a request short, as a log line says it.
std::string fault_text(ClientFault fault, const ConnectionLimits& limits);

}  // namespace orvanta_receiver
