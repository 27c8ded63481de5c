// The upload receiver's HTTP side, on cpp-httplib: the upload, the clips'
// addresses, the gallery, and the log line of every request.
//
// An upload is streamed to a file in storage/.incoming as it arrives, so a
// clip never has to fit in memory, and only moved to storage/{pc_id}/ once the
// form is complete and the key is right. The key is compared through its
// SHA-256 digest, which takes the same time whatever the bytes and whatever
// the length of what was sent, and is never written out.
//
// The server gives each connection a thread of its pool for as long as it is
// open, so what holds a connection open without using it takes capacity from
// everyone: a client that stops sending for READ_TIMEOUT_SECONDS is dropped,
// an idle kept-alive connection is closed as soon, and the pool is large
// enough that many slow clients at once still leave room for the rest.
#include "receiver.h"

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "gallery.h"
#include "platform.h"
#include "storage.h"

namespace orvanta_receiver {

namespace {

using Json = nlohmann::ordered_json;
using KeyDigest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

constexpr const char* UPLOAD_PATH = "/api/upload.php";
constexpr std::size_t MAX_FIELD_BYTES = 4096;
constexpr std::size_t CONNECTION_THREADS = 128;
constexpr int READ_TIMEOUT_SECONDS = 2;
const std::array<const char*, 3> TEXT_FIELDS = {"pc_id", "timestamp", "api_key"};

// Set once by run_receiver before the server takes its first request.
std::filesystem::path STORAGE_DIR;
KeyDigest KEY_DIGEST{};
std::size_t MAX_UPLOAD_BYTES = DEFAULT_MAX_UPLOAD_BYTES;

std::mutex LOG_MUTEX;

void log_line(const std::string& line) {
  std::lock_guard<std::mutex> lock(LOG_MUTEX);
  std::fputs(("[RECEIVER] " + line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

KeyDigest digest_of(std::string_view text) {
  KeyDigest digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

bool key_matches(std::string_view given) {
  const KeyDigest given_digest = digest_of(given);
  return CRYPTO_memcmp(given_digest.data(), KEY_DIGEST.data(), KEY_DIGEST.size()) == 0;
}

std::optional<std::size_t> parse_size(const std::string& text) {
  std::size_t value = 0;
  const char* end = text.data() + text.size();
  const auto [rest, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || rest == text.data()) return std::nullopt;
  std::size_t unit = 1;
  const std::string suffix(rest, end);
  if (suffix == "K" || suffix == "k")
    unit = 1024;
  else if (suffix == "M" || suffix == "m")
    unit = 1024 * 1024;
  else if (suffix == "G" || suffix == "g")
    unit = std::size_t{1024} * 1024 * 1024;
  else if (!suffix.empty())
    return std::nullopt;
  if (value > SIZE_MAX / unit) return std::nullopt;
  return value * unit;
}

void set_json_reply(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void refuse(httplib::Response& res, int status, const std::string& error) {
  set_json_reply(res, status, Json{{"ok", false}, {"error", error}});
}

std::string too_large_error() { return "the upload is larger than " + std::to_string(MAX_UPLOAD_BYTES) + " bytes"; }

// What one upload brought: its text fields and where its clip's bytes went.
struct ReceivedForm {
  std::map<std::string, std::string> fields;
  std::optional<std::string> clip_file_name;
  std::size_t bytes = 0;
  bool too_large = false;
  bool field_too_long = false;
  bool write_failed = false;
};

// Streams the multipart body: text fields into memory (they are small), the
// first "clip" file part into `incoming`. Later parts named "clip" and fields
// the service does not know are read and dropped.
bool receive_form(const httplib::ContentReader& read_content, const std::filesystem::path& incoming,
                  ReceivedForm& form) {
  std::ofstream clip_out;
  std::string* field = nullptr;
  bool in_clip = false;
  const bool read = read_content(
      [&](const httplib::MultipartFormData& part) {
        field = nullptr;
        in_clip = false;
        if (part.name == "clip" && !part.filename.empty()) {
          if (form.clip_file_name) return true;
          form.clip_file_name = part.filename;
          clip_out.open(incoming, std::ios::binary | std::ios::trunc);
          if (!clip_out) {
            form.write_failed = true;
            return false;
          }
          in_clip = true;
        } else if (std::find(TEXT_FIELDS.begin(), TEXT_FIELDS.end(), part.name) != TEXT_FIELDS.end() &&
                   !form.fields.count(part.name)) {
          field = &form.fields[part.name];
        }
        return true;
      },
      [&](const char* data, std::size_t length) {
        // Counted here as well as by the server, which checks a declared
        // length only: a chunked body declares none.
        form.bytes += length;
        if (form.bytes > MAX_UPLOAD_BYTES) {
          form.too_large = true;
          return false;
        }
        if (in_clip) {
          clip_out.write(data, static_cast<std::streamsize>(length));
          if (!clip_out) {
            form.write_failed = true;
            return false;
          }
        } else if (field) {
          if (field->size() + length > MAX_FIELD_BYTES) {
            form.field_too_long = true;
            return false;
          }
          field->append(data, length);
        }
        return true;
      });
  if (clip_out.is_open()) {
    clip_out.close();
    if (!clip_out) form.write_failed = true;
  }
  return read;
}

// Decides and, when accepted, stores one received form. The clip is still at
// `incoming`; whatever is left there afterwards is removed by the caller.
void answer_upload(const ReceivedForm& form, const std::filesystem::path& incoming, httplib::Response& res) {
  std::vector<std::string> missing;
  for (const char* name : TEXT_FIELDS) {
    const auto found = form.fields.find(name);
    if (found == form.fields.end() || found->second.empty()) missing.push_back(name);
  }
  if (!form.clip_file_name) missing.push_back("clip (a file)");
  if (!missing.empty()) {
    std::string list;
    for (const auto& name : missing) list += (list.empty() ? "" : ", ") + name;
    refuse(res, 400, "missing form field: " + list);
    return;
  }
  if (!key_matches(form.fields.at("api_key"))) {
    refuse(res, 401, "wrong api_key");
    return;
  }

  const std::string pc_folder = make_safe_name(form.fields.at("pc_id"), "pc");
  const std::string name = stored_file_name(*form.clip_file_name);
  std::error_code error;
  const auto stored = store_clip(STORAGE_DIR, pc_folder, name, incoming, error);
  if (error) {
    log_line("Could not store " + pc_folder + "/" + name + ": " + error.message());
    refuse(res, 500, "the clip could not be stored");
    return;
  }
  set_json_reply(res, 200, Json{{"ok", true}, {"stored", pc_folder + "/" + stored.filename().string()}});
}

void on_upload(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read_content) {
  if (!req.is_multipart_form_data()) {
    refuse(res, 400, "expected a multipart/form-data body");
    return;
  }
  const std::filesystem::path incoming = new_incoming_path(STORAGE_DIR);
  ReceivedForm form;
  const bool read = receive_form(read_content, incoming, form);
  if (!read) {
    // The rest of the body may still be on its way; it must not be read as
    // the next request.
    res.set_header("Connection", "close");
  }
  if (form.too_large || res.status == 413) {
    refuse(res, 413, too_large_error());
  } else if (form.write_failed) {
    refuse(res, 500, "the clip could not be stored");
  } else if (form.field_too_long) {
    refuse(res, 400, "a form field is longer than " + std::to_string(MAX_FIELD_BYTES) + " bytes");
  } else if (!read) {
    refuse(res, 400, "the form could not be read");
  } else {
    answer_upload(form, incoming, res);
  }
  std::error_code ignored;
  std::filesystem::remove(incoming, ignored);
}

std::string content_type_for(const std::filesystem::path& file) {
  static const std::map<std::string, std::string> TYPES = {
      {".mp4", "video/mp4"},       {".m4v", "video/mp4"},       {".webm", "video/webm"},
      {".mov", "video/quicktime"}, {".avi", "video/x-msvideo"}, {".mkv", "video/x-matroska"},
  };
  std::string extension = file.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto found = TYPES.find(extension);
  return found == TYPES.end() ? "application/octet-stream" : found->second;
}

// What a Range header asks of a file: all of it (no header, or one that
// cannot be read, which a server may ignore), the one span to send, or
// nothing it holds.
struct RangeChoice {
  enum Kind { WHOLE, SPAN, UNSATISFIABLE } kind = WHOLE;
  std::uintmax_t first = 0, last = 0;
};

std::optional<std::uintmax_t> parse_position(std::string_view text) {
  std::uintmax_t value = 0;
  const auto [rest, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || rest != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::string_view without_blanks(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

// One range of a Range header ("first-last", "first-" or "-suffix_length")
// against a file of `size` bytes; WHOLE when it cannot be read.
RangeChoice span_of(std::string_view range, std::uintmax_t size) {
  const auto dash = range.find('-');
  if (dash == std::string_view::npos) return {};
  const auto from = parse_position(range.substr(0, dash));
  const bool open_ended = dash + 1 == range.size();
  const auto to = parse_position(range.substr(dash + 1));
  if (from) {
    if (!open_ended && (!to || *to < *from)) return {};
    if (*from >= size) return {RangeChoice::UNSATISFIABLE};
    return {RangeChoice::SPAN, *from, open_ended ? size - 1 : std::min(*to, size - 1)};
  }
  if (dash != 0 || !to) return {};
  if (*to == 0 || size == 0) return {RangeChoice::UNSATISFIABLE};
  return {RangeChoice::SPAN, size > *to ? size - *to : 0, size - 1};
}

// Several ranges are answered with the one span that covers them all: it is
// never longer than the file, however many ranges are asked for and however
// they overlap, where a part per range could multiply a short request into
// any size of answer.
RangeChoice choose_range(const std::string& header, std::uintmax_t size) {
  constexpr std::string_view UNIT = "bytes=";
  if (header.rfind(UNIT, 0) != 0) return {};
  std::optional<RangeChoice> choice;
  std::string_view rest = std::string_view(header).substr(UNIT.size());
  for (bool more = true; more;) {
    const auto comma = rest.find(',');
    const std::string_view range = without_blanks(rest.substr(0, comma));
    more = comma != std::string_view::npos;
    if (more) rest.remove_prefix(comma + 1);
    if (range.empty()) continue;
    const RangeChoice span = span_of(range, size);
    if (span.kind == RangeChoice::WHOLE) return {};
    if (!choice || choice->kind == RangeChoice::UNSATISFIABLE) {
      choice = span;
    } else if (span.kind == RangeChoice::SPAN) {
      choice->first = std::min(choice->first, span.first);
      choice->last = std::max(choice->last, span.last);
    }
  }
  return choice.value_or(RangeChoice{});
}

// The server's own range handling sends a part for every range asked, so the
// handlers answer ranges themselves and the server's reading of the header
// is dropped before it can act on it. The request is the server's own
// non-const object; only its handlers see it as const.
void forget_parsed_ranges(const httplib::Request& req) { const_cast<httplib::Request&>(req).ranges.clear(); }

// Served through a content provider of a known length, so the browser reads
// a clip's metadata and seeks without loading it whole.
void on_clip(const httplib::Request& req, httplib::Response& res) {
  const auto file = clip_to_serve(STORAGE_DIR, req.matches[1], req.matches[2]);
  std::error_code error;
  const auto size = file ? std::filesystem::file_size(*file, error) : 0;
  auto in = file && !error ? std::make_shared<std::ifstream>(*file, std::ios::binary) : nullptr;
  if (!in || !*in) {
    res.status = 404;
    return;
  }
  res.set_header("Accept-Ranges", "bytes");
  const RangeChoice range = choose_range(req.get_header_value("Range"), size);
  if (range.kind == RangeChoice::UNSATISFIABLE) {
    res.status = 416;
    res.set_header("Content-Range", "bytes */" + std::to_string(size));
    return;
  }
  std::uintmax_t first = 0, sent_bytes = size;
  if (range.kind == RangeChoice::SPAN) {
    first = range.first;
    sent_bytes = range.last - range.first + 1;
    res.status = 206;
    res.set_header("Content-Range", "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
                                        std::to_string(size));
  }
  res.set_content_provider(static_cast<std::size_t>(sent_bytes), content_type_for(*file),
                           [in, first](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             std::array<char, 64 * 1024> buffer{};
                             in->clear();
                             in->seekg(static_cast<std::streamoff>(first + offset));
                             in->read(buffer.data(), static_cast<std::streamsize>(std::min(length, buffer.size())));
                             const auto got = in->gcount();
                             if (got <= 0) return false;
                             return sink.write(buffer.data(), static_cast<std::size_t>(got));
                           });
}

void on_gallery(const httplib::Request&, httplib::Response& res) {
  res.set_header("Cache-Control", "no-store");
  res.set_content(render_gallery(STORAGE_DIR), "text/html; charset=utf-8");
}

void on_gallery_version(const httplib::Request&, httplib::Response& res) {
  res.set_header("Cache-Control", "no-store");
  set_json_reply(res, 200, Json{{"version", gallery_version(STORAGE_DIR)}});
}

// Answers that the server makes by itself (an unknown address, a body over
// the limit) get a body too; the upload address always answers in JSON. Each
// is taken as handled even when it has its body already, as the refusal of
// an Expect has: only then does the server write its Content-Length, without
// which the client cannot tell where the answer ends.
httplib::Server::HandlerResponse on_error(const httplib::Request& req, httplib::Response& res) {
  forget_parsed_ranges(req);
  if (!res.body.empty()) return httplib::Server::HandlerResponse::Handled;
  if (req.path == UPLOAD_PATH) {
    refuse(res, res.status,
           res.status == 413 ? too_large_error() : "refused with status " + std::to_string(res.status));
  } else {
    res.set_content(res.status == 404 ? "Not found\n" : "Error " + std::to_string(res.status) + "\n", "text/plain");
  }
  return httplib::Server::HandlerResponse::Handled;
}

// What the client sent, as it may stand in one log line: control characters
// (a decoded %0A among them) and backslashes written as escapes, so a request
// can neither end the line nor forge another.
std::string escape_for_log(std::string_view text) {
  static const char* HEX = "0123456789abcdef";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += "\\x";
      out += HEX[byte >> 4];
      out += HEX[byte & 15];
    } else {
      out += c;
    }
  }
  return out;
}

// One line per request. The body is written only for JSON answers, which
// never hold the key; the address is written without its query.
void on_request_done(const httplib::Request& req, const httplib::Response& res) {
  // The server fills in the client's address once it has read the headers.
  if (req.method.empty() || req.remote_addr.empty()) {
    log_line("unreadable request -> " + std::to_string(res.status));
    return;
  }
  std::string line =
      req.remote_addr + " " + req.method + " " + escape_for_log(req.path) + " -> " + std::to_string(res.status);
  if (req.has_header("Range")) line += " (range " + escape_for_log(req.get_header_value("Range")) + ")";
  if (res.get_header_value("Content-Type") == "application/json") line += " " + res.body;
  log_line(line);
}

// Refuses a body over the limit before the client sends it, when the client
// asks first (curl does for every body over 1 MB). The server sends the
// refusal as it stands in `res`, and then the client sends no body, so the
// connection is closed rather than left waiting for one.
int on_expect_continue(const httplib::Request& req, httplib::Response& res) {
  const auto declared = req.get_header_value<std::uint64_t>("Content-Length");
  if (declared <= MAX_UPLOAD_BYTES) return 100;
  refuse(res, 413, too_large_error());
  res.set_header("Connection", "close");
  return 413;
}
// The server listens with room for only 5 connections not yet accepted,
// which a browser opening its connections at once nearly fills; connections
// beyond it are dropped before the server sees them. Listening again on the
// same socket gives it the system's largest room where the system allows
// that (POSIX systems do; Windows keeps the first value).
void widen_listen_backlog(socket_t listening_socket) { ::listen(listening_socket, SOMAXCONN); }

}  // namespace

std::string usage_text() {
  return "Usage: orvanta_upload_receiver [options]\n"
         "  --listen ADDRESS    address to listen on (default 127.0.0.1)\n"
         "  --port PORT         port to listen on; 0 picks a free one (default 0)\n"
         "  --storage FOLDER    where received clips are stored (default received_clips)\n"
         "  --key KEY           the API key to accept; better given in the environment\n"
         "                      variable " +
         std::string(KEY_ENVIRONMENT_VARIABLE) +
         ", which stays out of process listings\n"
         "  --cert FILE         certificate (PEM) for HTTPS; needs --cert-key\n"
         "  --cert-key FILE     the certificate's private key (PEM)\n"
         "  --max-upload SIZE   largest upload in bytes, or with K, M or G (default 512M)\n";
}

std::optional<ReceiverOptions> parse_options(const std::vector<std::string>& args, const char* key_from_environment,
                                             std::string& error) {
  ReceiverOptions options;
  if (key_from_environment) options.api_key = key_from_environment;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& option = args[i];
    if (option == "--help" || option == "-h") {
      error.clear();
      return std::nullopt;
    }
    if (i + 1 >= args.size()) {
      error = "unknown option or missing value: " + option;
      return std::nullopt;
    }
    const std::string& value = args[++i];
    if (option == "--listen") {
      options.listen_address = value;
    } else if (option == "--port") {
      int port = -1;
      const auto [rest, failure] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (failure != std::errc() || rest != value.data() + value.size() || port < 0 || port > 65535) {
        error = "not a port number: " + value;
        return std::nullopt;
      }
      options.port = port;
    } else if (option == "--storage") {
      options.storage_dir = platform::utf8_to_path(value);
    } else if (option == "--key") {
      options.api_key = value;
    } else if (option == "--cert") {
      options.cert_file = platform::utf8_to_path(value);
    } else if (option == "--cert-key") {
      options.cert_key_file = platform::utf8_to_path(value);
    } else if (option == "--max-upload") {
      const auto size = parse_size(value);
      if (!size || *size == 0) {
        error = "not a size: " + value;
        return std::nullopt;
      }
      options.max_upload_bytes = *size;
    } else {
      error = "unknown option: " + option;
      return std::nullopt;
    }
  }
  if (options.api_key.empty()) {
    error = std::string("no API key: give --key or set ") + KEY_ENVIRONMENT_VARIABLE;
    return std::nullopt;
  }
  if (options.cert_file.has_value() != options.cert_key_file.has_value()) {
    error = "--cert and --cert-key go together";
    return std::nullopt;
  }
  return options;
}

int run_receiver(const ReceiverOptions& options) {
  std::error_code error;
  if (!prepare_storage(options.storage_dir, error)) {
    std::cerr << "Cannot create the storage folder " << platform::path_to_utf8(options.storage_dir) << ": "
              << error.message() << "\n";
    return 1;
  }
  STORAGE_DIR = std::filesystem::absolute(options.storage_dir);
  KEY_DIGEST = digest_of(options.api_key);
  MAX_UPLOAD_BYTES = options.max_upload_bytes;

  const bool secure = options.cert_file.has_value();
  std::unique_ptr<httplib::Server> server;
  if (secure) {
    // OpenSSL opens a UTF-8 file name as such on Windows too.
    server = std::make_unique<httplib::SSLServer>(platform::path_to_utf8(*options.cert_file).c_str(),
                                                  platform::path_to_utf8(*options.cert_key_file).c_str());
  } else {
    server = std::make_unique<httplib::Server>();
  }
  if (!server->is_valid()) {
    std::cerr << "Cannot use the certificate " << platform::path_to_utf8(*options.cert_file) << " with the key "
              << platform::path_to_utf8(*options.cert_key_file) << "\n";
    return 1;
  }

  socket_t listening_socket = INVALID_SOCKET;
  server->set_socket_options([&listening_socket](socket_t sock) {
    httplib::default_socket_options(sock);
    listening_socket = sock;
  });
  server->new_task_queue = [] { return new httplib::ThreadPool(CONNECTION_THREADS); };
  server->set_read_timeout(READ_TIMEOUT_SECONDS, 0);
  server->set_keep_alive_timeout(READ_TIMEOUT_SECONDS);
  server->set_payload_max_length(options.max_upload_bytes);
  server->set_expect_100_continue_handler(on_expect_continue);
  server->set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    forget_parsed_ranges(req);
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server->Post(UPLOAD_PATH, on_upload);
  server->Get("/", on_gallery);
  server->Get(GALLERY_VERSION_PATH, on_gallery_version);
  server->Get(R"(/clips/([^/]+)/([^/]+))", on_clip);
  server->set_error_handler(httplib::Server::HandlerWithResponse(on_error));
  server->set_logger(on_request_done);

  int port = options.port;
  if (port == 0) {
    port = server->bind_to_any_port(options.listen_address);
  } else if (!server->bind_to_port(options.listen_address, port)) {
    port = -1;
  }
  if (port < 0) {
    std::cerr << "Cannot listen on " << options.listen_address << " port " << options.port << "\n";
    return 1;
  }
  widen_listen_backlog(listening_socket);
  const bool bracketed = options.listen_address.find(':') != std::string::npos;
  const std::string host = bracketed ? "[" + options.listen_address + "]" : options.listen_address;
  log_line("Storing clips in " + platform::path_to_utf8(STORAGE_DIR));
  if (!secure && options.listen_address != "127.0.0.1" && options.listen_address != "::1" &&
      options.listen_address != "localhost") {
    log_line("WARNING: plain HTTP on an address other machines reach: the API key travels unencrypted.");
  }
  log_line(std::string("Listening on ") + (secure ? "https" : "http") + "://" + host + ":" + std::to_string(port) +
           "/");
  return server->listen_after_bind() ? 0 : 1;
}

}  // namespace orvanta_receiver
