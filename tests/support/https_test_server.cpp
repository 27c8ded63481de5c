// The test upload service. The certificate is made in memory with OpenSSL for
// each server: an EC P-256 key, self-signed, valid for 127.0.0.1 and localhost,
// so that a client that checks certificates refuses it for the right reason and
// a client told to trust certificate_pem() accepts it.
#include "https_test_server.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <random>
#include <stdexcept>

namespace orvanta_test {
namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateDeleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Certificate = std::unique_ptr<X509, CertificateDeleter>;

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test server: ") + what);
}

Certificate make_self_signed_certificate(EVP_PKEY* key) {
  Certificate certificate(X509_new());
  require(certificate != nullptr, "X509_new failed");
  X509* cert = certificate.get();
  require(X509_set_version(cert, 2) == 1, "cannot set the certificate version");
  std::random_device seed;
  require(ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(seed() & 0x7fffffff)) == 1,
          "cannot set the serial number");
  require(X509_gmtime_adj(X509_getm_notBefore(cert), -3600) != nullptr, "cannot set notBefore");
  require(X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600) != nullptr, "cannot set notAfter");
  require(X509_set_pubkey(cert, key) == 1, "cannot set the public key");
  X509_NAME* name = X509_get_subject_name(cert);
  require(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                                     -1, 0) == 1,
          "cannot set the subject");
  require(X509_set_issuer_name(cert, name) == 1, "cannot set the issuer");

  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* alt_names =
      X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  require(alt_names != nullptr, "cannot make subjectAltName");
  const int added = X509_add_ext(cert, alt_names, -1);
  X509_EXTENSION_free(alt_names);
  require(added == 1, "cannot add subjectAltName");

  require(X509_sign(cert, key, EVP_sha256()) > 0, "cannot sign the certificate");
  return certificate;
}

std::string to_pem(X509* certificate) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
  require(bio && PEM_write_bio_X509(bio.get(), certificate) == 1, "cannot write the certificate as PEM");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// Holds the ClientHello until the test lets it go, so the client waits in the
// middle of its TLS handshake.
int on_client_hello(SSL*, int*, void* server) {
  static_cast<TestServer*>(server)->wait_while_stalled();
  return SSL_CLIENT_HELLO_SUCCESS;
}

// The server's thread pool, counting every connection it is handed.
class CountingThreadPool : public httplib::ThreadPool {
 public:
  explicit CountingThreadPool(std::atomic<std::size_t>& count) : httplib::ThreadPool(4), count_(count) {}
  void enqueue(std::function<void()> task) override {
    ++count_;
    httplib::ThreadPool::enqueue(std::move(task));
  }

 private:
  std::atomic<std::size_t>& count_;
};

void keep_bytes(std::string& kept, const char* data, std::size_t size, std::uint64_t limit) {
  if (kept.size() < limit)
    kept.append(data, static_cast<std::size_t>(std::min<std::uint64_t>(size, limit - kept.size())));
}

}  // namespace

TestServer::TestServer(TestServerOptions options) : options_(options) {
  if (options_.tls) {
    Key key(EVP_EC_gen("P-256"));
    require(key != nullptr, "cannot make a key");
    Certificate certificate = make_self_signed_certificate(key.get());
    certificate_pem_ = to_pem(certificate.get());
    const bool stall_handshake = options_.stall == Stall::during_handshake;
    // SSL_CTX_use_* take references of their own, so ours may go at the end
    // of this block.
    server_ = std::make_unique<httplib::SSLServer>([&](SSL_CTX& context) {
      if (SSL_CTX_use_certificate(&context, certificate.get()) != 1) return false;
      if (SSL_CTX_use_PrivateKey(&context, key.get()) != 1) return false;
      if (stall_handshake) SSL_CTX_set_client_hello_cb(&context, on_client_hello, this);
      return true;
    });
  } else {
    require(options_.stall != Stall::during_handshake, "a plain HTTP server has no handshake to stall");
    server_ = std::make_unique<httplib::Server>();
  }
  require(server_->is_valid(), "the server could not be set up");

  // Without it, the reply head and body wait out the client's delayed ACK.
  server_->set_tcp_nodelay(true);
  server_->new_task_queue = [this] { return new CountingThreadPool(connection_count_); };
  server_->set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
    ++request_count_;
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server_->Post(".*",
                [this](const httplib::Request& request, httplib::Response& response,
                       const httplib::ContentReader& content_reader) { on_post(request, response, content_reader); });

  port_ = server_->bind_to_any_port("127.0.0.1");
  require(port_ > 0, "cannot bind to 127.0.0.1");
  // The socket listens from here on: a client that connects before the accept
  // loop runs waits in the backlog.
  listener_ = std::thread([this] {
    server_->listen_after_bind();
    listener_done_ = true;
  });
  // stop() is only heard by a running loop, and the loop gives no signal of
  // its start to wait on; it takes a few microseconds.
  while (!server_->is_running() && !listener_done_) std::this_thread::yield();
  if (listener_done_) {
    listener_.join();
    require(false, "the server stopped at once");
  }
}

TestServer::~TestServer() {
  release_stall();
  server_->stop();
  listener_.join();
}

std::string TestServer::url(const std::string& path) const {
  return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

void TestServer::set_reply(TestReply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  reply_ = std::move(reply);
}

void TestServer::on_request(std::function<void(const ReceivedRequest&)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  hook_ = std::move(hook);
}

void TestServer::release_stall() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stall_released_ = true;
  }
  changed_.notify_all();
}

void TestServer::wait_while_stalled() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return stall_released_; });
}

bool TestServer::pause_unless_released(std::chrono::milliseconds pause) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, pause, [this] { return stall_released_; });
}

std::vector<ReceivedRequest> TestServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

bool TestServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void TestServer::on_post(const httplib::Request& request, httplib::Response& response,
                         const httplib::ContentReader& content_reader) {
  ReceivedRequest received;
  received.method = request.method;
  received.path = request.path;
  received.content_type = request.get_header_value("Content-Type");
  received.multipart = request.is_multipart_form_data();
  const std::uint64_t limit = options_.kept_bytes;
  if (received.multipart) {
    received.complete = content_reader(
        [&](const httplib::MultipartFormData& header) {
          received.parts.push_back({header.name, header.filename, header.content_type, 0, {}});
          return true;
        },
        [&](const char* data, std::size_t size) {
          ReceivedPart& part = received.parts.back();
          part.size += size;
          keep_bytes(part.content, data, size, limit);
          return true;
        });
  } else {
    received.complete = content_reader([&](const char* data, std::size_t size) {
      keep_bytes(received.body, data, size, limit);
      return true;
    });
  }

  std::function<void(const ReceivedRequest&)> hook;
  TestReply reply;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(received);
    hook = hook_;
    reply = reply_;
  }
  changed_.notify_all();
  if (hook) hook(received);
  if (options_.stall == Stall::before_reply) wait_while_stalled();

  response.status = reply.status;
  for (const auto& [name, value] : reply.headers) response.set_header(name, value);
  if (options_.reply_byte_interval.count() <= 0) {
    response.set_content(reply.body, reply.content_type);
    return;
  }
  const auto body = std::make_shared<const std::string>(std::move(reply.body));
  const auto interval = options_.reply_byte_interval;
  response.set_content_provider(body->size(), reply.content_type,
                                [this, body, interval](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                  if (pause_unless_released(interval)) return false;
                                  return sink.write(body->data() + offset, 1);
                                });
}

int unused_local_port() {
  TestServerOptions plain;
  plain.tls = false;
  TestServer probe(plain);
  return probe.port();  // the probe closes its socket as it goes
}

}  // namespace orvanta_test
