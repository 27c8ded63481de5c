// The upload receiver's HTTP side, on cpp-httplib: the upload, the clips'
// addresses, the gallery, and the log line of every request.
//
// An upload is streamed to a file in storage/.incoming as it arrives, so a
// clip never has to fit in memory, and only moved to storage/{pc_id}/ once the
// form is complete, the key is right and the client still waits for the
// answer. The key is compared through its SHA-256 digest, which takes the
// same time whatever the bytes and whatever the length of what was sent, and
// is never written out. It must come before the file, as the agent sends
// it: a form whose file begins with no key, or a wrong one, is refused
// there, and what comes before the file is bounded, so that a client
// without the key can make the receiver read a few KiB of its body at most
// and write none of it.
//
// What a client may make the receiver hold is bounded: the connections it
// serves and how long and how much each request may take (guarded_server.h),
// and what a body may be. The upload takes a form of declared length only:
// a chunked body, or one with a Content-Encoding, would have the library
// buffer or inflate what no declared length bounds. No other address takes
// a body at all.
#include "receiver.h"

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <regex>
#include <system_error>

#include <nlohmann/json.hpp>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

#include "gallery.h"
#include "guarded_server.h"
#include "platform.h"
#include "receiver_log.h"
#include "storage.h"

namespace orvanta_receiver {

namespace {

using Json = nlohmann::ordered_json;
using KeyDigest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

constexpr const char* UPLOAD_PATH = "/api/upload.php";
constexpr std::size_t MAX_FIELD_BYTES = 4096;
// What the parts before the file may hold in all, the ones the service does
// not know and drops among them.
constexpr std::size_t MAX_BYTES_BEFORE_FILE = 64 * 1024;
const std::array<const char*, 3> TEXT_FIELDS = {"pc_id", "timestamp", "api_key"};
// Connections are served on threads of their own, and the library waits on
// their sockets with select(), which takes descriptors below 1024 only: with
// a file open for each upload besides its socket, this many leaves room.
constexpr std::size_t MOST_CONNECTIONS = 480;

// Set once by run_receiver before the server takes its first request.
std::filesystem::path STORAGE_DIR;
KeyDigest KEY_DIGEST{};
std::size_t MAX_UPLOAD_BYTES = DEFAULT_MAX_UPLOAD_BYTES;
ConnectionLimits LIMITS;
std::vector<std::string> TRUSTED_PROXIES;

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

// A whole number from `lowest` to `highest`, and nothing else.
std::optional<long long> parse_count(const std::string& text, long long lowest, long long highest) {
  long long value = 0;
  const auto [rest, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (failure != std::errc() || rest != text.data() + text.size() || value < lowest || value > highest) {
    return std::nullopt;
  }
  return value;
}

void set_json_reply(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void refuse(httplib::Response& res, int status, const std::string& error) {
  set_json_reply(res, status, Json{{"ok", false}, {"error", error}});
}

// The connection ends with this answer: what the client still sends of a
// body that was not read to its end must not be taken for its next request.
void close_after(httplib::Response& res) {
  close_after_answer();
  res.set_header("Connection", "close");
}

std::string too_large_error() { return "the upload is larger than " + std::to_string(MAX_UPLOAD_BYTES) + " bytes"; }

// What one upload brought: its text fields and where its clip's bytes went.
struct ReceivedForm {
  std::map<std::string, std::string> fields;
  std::optional<std::string> clip_file_name;
  bool field_too_long = false;
  bool too_much_before_file = false;
  bool file_before_key = false;  // the file began with no key before it, and was not read
  bool write_failed = false;
  bool wrong_key = false;  // found before the file, which was then not read
};

// Streams the multipart body: text fields into memory (they are small), the
// first "clip" file part into `incoming`. Later parts named "clip" and fields
// the service does not know are read and dropped. The key must have come
// before the file, and is checked before the file is opened.
bool receive_form(const httplib::ContentReader& read_content, const std::filesystem::path& incoming,
                  ReceivedForm& form) {
  std::ofstream clip_out;
  std::string* field = nullptr;
  bool in_clip = false;
  std::size_t bytes_before_file = 0;
  count_form_content(0);
  const bool read = read_content(
      [&](const httplib::MultipartFormData& part) {
        field = nullptr;
        in_clip = false;
        if (part.name == "clip" && !part.filename.empty()) {
          if (form.clip_file_name) return true;
          form.clip_file_name = part.filename;
          const auto key = form.fields.find("api_key");
          if (key == form.fields.end() || key->second.empty()) {
            form.file_before_key = true;
            return false;
          }
          if (!key_matches(key->second)) {
            form.wrong_key = true;
            return false;
          }
          clip_out.open(incoming, std::ios::binary | std::ios::trunc);
          if (!clip_out) {
            const int open_error = errno;
            log_line("Could not write an upload into " + incoming.parent_path().string() + ": " +
                     std::generic_category().message(open_error));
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
        count_form_content(length);
        if (!form.clip_file_name) {
          bytes_before_file += length;
          if (bytes_before_file > MAX_BYTES_BEFORE_FILE) {
            form.too_much_before_file = true;
            return false;
          }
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

  // A client that closed its end has given up on the answer (its time ran
  // out): kept, the clip would come again with its resend, and be stored
  // twice.
  if (client_has_gone()) {
    refuse(res, 499, "the client closed the connection before the clip was stored");
    return;
  }

  const std::string pc_folder = pc_folder_name(form.fields.at("pc_id"));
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
    close_after(res);
    refuse(res, 400, "expected a multipart/form-data body");
    return;
  }
  std::string storage_error;
  if (!ensure_storage(STORAGE_DIR, storage_error)) {
    log_line("Cannot store uploads: " + storage_error);
    close_after(res);
    refuse(res, 500, "the clip could not be stored");
    return;
  }
  const std::filesystem::path incoming = new_incoming_path(STORAGE_DIR);
  ReceivedForm form;
  const bool read = receive_form(read_content, incoming, form);
  // The rest of a body not read to its end may still be on its way; it must
  // not be read as the next request.
  if (!read) close_after(res);
  const ClientFault fault = current_fault();
  if (form.write_failed) {
    refuse(res, 500, "the clip could not be stored");
  } else if (form.field_too_long) {
    refuse(res, 400, "a form field is longer than " + std::to_string(MAX_FIELD_BYTES) + " bytes");
  } else if (form.too_much_before_file) {
    refuse(res, 400, "the parts before the clip hold more than " + std::to_string(MAX_BYTES_BEFORE_FILE) + " bytes");
  } else if (form.file_before_key) {
    refuse(res, 400, "missing form field: api_key, which comes before the clip");
  } else if (form.wrong_key) {
    refuse(res, 401, "wrong api_key");
  } else if (fault != ClientFault::none) {
    refuse(res, fault == ClientFault::body_too_slow ? 408 : 400, fault_text(fault, LIMITS));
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

// What a Range header asks of a file: all of it (no header, or ranges in
// a unit other than bytes, which HTTP has a server ignore), the one span to
// send, or nothing it holds (no range of it within the file, or a header
// that cannot be read).
struct RangeChoice {
  enum Kind { WHOLE, SPAN, UNSATISFIABLE } kind = WHOLE;
  std::uintmax_t first = 0, last = 0;
};

// A position in a range: its digits' value, and for more than any number
// here holds, the largest, which lies past the end of every file.
std::optional<std::uintmax_t> parse_position(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uintmax_t value = 0;
  const auto [rest, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc::result_out_of_range) return UINTMAX_MAX;
  if (error != std::errc() || rest != text.data() + text.size()) return std::nullopt;
  return value;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view without_blanks(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

// One range of a Range header ("first-last", "first-" or "-suffix_length")
// against a file of `size` bytes; nothing when it cannot be read.
std::optional<RangeChoice> span_of(std::string_view range, std::uintmax_t size) {
  const auto dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto from = parse_position(range.substr(0, dash));
  const bool open_ended = dash + 1 == range.size();
  const auto to = parse_position(range.substr(dash + 1));
  if (from) {
    if (!open_ended && (!to || *to < *from)) return std::nullopt;
    if (*from >= size) return RangeChoice{RangeChoice::UNSATISFIABLE};
    return RangeChoice{RangeChoice::SPAN, *from, open_ended ? size - 1 : std::min(*to, size - 1)};
  }
  if (dash != 0 || !to) return std::nullopt;
  if (*to == 0 || size == 0) return RangeChoice{RangeChoice::UNSATISFIABLE};
  return RangeChoice{RangeChoice::SPAN, size > *to ? size - *to : 0, size - 1};
}

// Several ranges are answered with the one span that covers them all: it is
// never longer than the file, however many ranges are asked for and however
// they overlap, where a part per range could multiply a short request into
// any size of answer. A last position past the end is the end. A header in
// bytes that cannot be read is answered as one that asks for nothing the
// file holds, as the server itself answers the headers it cannot read
// before they reach a handler; one in another unit (its name is what comes
// before '=', in any case) as no header at all.
RangeChoice choose_range(const std::optional<std::string>& header, std::uintmax_t size) {
  if (!header) return {};
  const RangeChoice unreadable{RangeChoice::UNSATISFIABLE};
  const auto equals = header->find('=');
  if (!equals_ignoring_case(std::string_view(*header).substr(0, equals), "bytes")) return {};
  if (equals == std::string::npos) return unreadable;
  std::optional<RangeChoice> choice;
  std::string_view rest = std::string_view(*header).substr(equals + 1);
  for (bool more = true; more;) {
    const auto comma = rest.find(',');
    const std::string_view range = without_blanks(rest.substr(0, comma));
    more = comma != std::string_view::npos;
    if (more) rest.remove_prefix(comma + 1);
    const auto span = span_of(range, size);
    if (!span) return unreadable;
    if (!choice || choice->kind == RangeChoice::UNSATISFIABLE) {
      choice = span;
    } else if (span->kind == RangeChoice::SPAN) {
      choice->first = std::min(choice->first, span->first);
      choice->last = std::max(choice->last, span->last);
    }
  }
  return choice.value_or(unreadable);
}

// The server's own range handling sends a part for every range asked, so the
// handlers answer ranges themselves and the server's reading of the header
// is dropped before it can act on it. The request is the server's own
// non-const object; only its handlers see it as const.
void forget_parsed_ranges(const httplib::Request& req) { const_cast<httplib::Request&>(req).ranges.clear(); }

// Served through a content provider of a known length, so the browser reads
// a clip's metadata and seeks without loading it whole.
void serve_clip(const httplib::Request& req, httplib::Response& res, const std::string& pc_folder,
                const std::string& name) {
  const auto file = clip_to_serve(STORAGE_DIR, pc_folder, name);
  std::error_code error;
  const auto size = file ? std::filesystem::file_size(*file, error) : 0;
  auto in = file && !error ? std::make_shared<std::ifstream>(*file, std::ios::binary) : nullptr;
  if (!in || !*in) {
    res.status = 404;
    return;
  }
  res.set_header("Accept-Ranges", "bytes");
  const RangeChoice range =
      choose_range(req.has_header("Range") ? std::optional(req.get_header_value("Range")) : std::nullopt, size);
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

const std::regex CLIP_ADDRESS(R"(/clips/([^/]+)/([^/]+))");

void on_clip(const httplib::Request& req, httplib::Response& res) {
  serve_clip(req, res, req.matches[1], req.matches[2]);
}

// "/?page=N&pc=FOLDER"; a page number that cannot be read is the first.
void on_gallery(const httplib::Request& req, httplib::Response& res) {
  GalleryPage asked;
  asked.number = static_cast<std::size_t>(
      parse_count(req.get_param_value("page"), 1, std::numeric_limits<long long>::max()).value_or(1));
  asked.pc_folder = req.get_param_value("pc");
  res.set_header("Cache-Control", "no-store");
  res.set_content(render_gallery(STORAGE_DIR, asked), "text/html; charset=utf-8");
}

void on_gallery_version(const httplib::Request&, httplib::Response& res) {
  res.set_header("Cache-Control", "no-store");
  set_json_reply(res, 200, Json{{"version", gallery_version(STORAGE_DIR)}});
}

// The page or clip a GET asks for, answered again after the server turned
// it down for a Range header it could not read: a clip answers that as it
// answers a range beyond it (416 with its size), a page as though no Range
// had come, since no page is served in ranges.
void answer_get_despite_range(const httplib::Request& req, httplib::Response& res) {
  res.status = 200;
  std::smatch clip;
  if (std::regex_match(req.path, clip, CLIP_ADDRESS)) {
    serve_clip(req, res, clip[1], clip[2]);
  } else if (req.path == "/") {
    on_gallery(req, res);
  } else if (req.path == GALLERY_VERSION_PATH) {
    on_gallery_version(req, res);
  } else {
    res.status = 404;
    res.set_content("Not found\n", "text/plain");
  }
}

int fault_status(ClientFault fault) {
  switch (fault) {
    case ClientFault::header_deadline:
    case ClientFault::body_too_slow:
      return 408;
    case ClientFault::header_too_large:
      return 431;
    case ClientFault::form_overhead:
      return 400;
    case ClientFault::none:
      break;
  }
  return 400;
}

// Answers that the server makes by itself (an unknown address, headers cut
// short by the limits) get a body too; the upload address always answers in
// JSON. Each is taken as handled even when it has its body already, as the
// refusal of an Expect has: only then does the server write its
// Content-Length, without which the client cannot tell where the answer
// ends.
httplib::Server::HandlerResponse on_error(const httplib::Request& req, httplib::Response& res) {
  forget_parsed_ranges(req);
  if (!res.body.empty()) return httplib::Server::HandlerResponse::Handled;
  const ClientFault fault = current_fault();
  if (fault != ClientFault::none) {
    res.status = fault_status(fault);
    close_after(res);
  } else if (res.status == 416 && !res.has_header("Content-Range")) {
    if (req.method == "GET" || req.method == "HEAD") {
      answer_get_despite_range(req, res);
      if (!res.body.empty() || res.status < 400) return httplib::Server::HandlerResponse::Handled;
    } else {
      close_after(res);
    }
  }
  if (req.path == UPLOAD_PATH) {
    refuse(
        res, res.status,
        fault != ClientFault::none ? fault_text(fault, LIMITS) : "refused with status " + std::to_string(res.status));
  } else {
    const std::string text = fault != ClientFault::none ? fault_text(fault, LIMITS)
                             : res.status == 404        ? "Not found"
                                                        : "Error " + std::to_string(res.status);
    res.set_content(text + "\n", "text/plain");
  }
  return httplib::Server::HandlerResponse::Handled;
}

// An IPv4 or IPv6 address as inet_ntop writes it, so that one address has
// one spelling; an IPv4 address mapped into IPv6 (as a receiver listening
// on "::" sees IPv4 peers) as the IPv4 address. Nothing for anything else.
std::optional<std::string> canonical_address(const std::string& text) {
  in_addr ipv4{};
  in6_addr ipv6{};
  std::array<char, INET6_ADDRSTRLEN> written{};
  if (inet_pton(AF_INET, text.c_str(), &ipv4) == 1) {
    return inet_ntop(AF_INET, &ipv4, written.data(), written.size()) ? std::optional<std::string>(written.data())
                                                                     : std::nullopt;
  }
  if (inet_pton(AF_INET6, text.c_str(), &ipv6) != 1) return std::nullopt;
  static constexpr unsigned char MAPPED_PREFIX[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(std::begin(MAPPED_PREFIX), std::end(MAPPED_PREFIX), ipv6.s6_addr)) {
    std::memcpy(&ipv4, ipv6.s6_addr + 12, sizeof ipv4);
    return inet_ntop(AF_INET, &ipv4, written.data(), written.size()) ? std::optional<std::string>(written.data())
                                                                     : std::nullopt;
  }
  return inet_ntop(AF_INET6, &ipv6, written.data(), written.size()) ? std::optional<std::string>(written.data())
                                                                    : std::nullopt;
}

bool is_trusted_proxy(const std::string& address) {
  return std::find(TRUSTED_PROXIES.begin(), TRUSTED_PROXIES.end(), address) != TRUSTED_PROXIES.end();
}

// Who sent the request, as the log names it: the peer; or, when the peer is
// a trusted proxy, the client its X-Forwarded-For names, "{client} via
// {peer}". Each proxy adds the address it was reached from at the end of
// that header, so it is read from the end: past the trusted proxies, the
// first address is the client. Anything before that, or an entry that is
// no address, may be the client's own making and is not taken.
std::string client_address(const httplib::Request& req) {
  const std::string peer = canonical_address(req.remote_addr).value_or(req.remote_addr);
  if (!is_trusted_proxy(peer) || !req.has_header("X-Forwarded-For")) return escape_for_log(peer);
  std::string client = peer;
  const std::string header = req.get_header_value("X-Forwarded-For");
  std::string_view forwarded = header;
  while (!forwarded.empty()) {
    const auto comma = forwarded.rfind(',');
    const auto entry = canonical_address(
        std::string(without_blanks(forwarded.substr(comma == std::string_view::npos ? 0 : comma + 1))));
    if (!entry) break;
    client = *entry;
    if (!is_trusted_proxy(client)) break;
    forwarded = forwarded.substr(0, comma == std::string_view::npos ? 0 : comma);
  }
  return client == peer ? escape_for_log(peer) : client + " via " + escape_for_log(peer);
}

// One line per request. The body is written only for JSON answers, which
// never hold the key; the address is written without its query.
void on_request_done(const httplib::Request& req, const httplib::Response& res) {
  const ClientFault fault = current_fault();
  const std::string why = fault == ClientFault::none ? "" : " (" + fault_text(fault, LIMITS) + ")";
  // The server fills in the client's address once it has read the headers.
  if (req.method.empty() || req.remote_addr.empty()) {
    log_line("unreadable request -> " + std::to_string(res.status) + why);
    return;
  }
  std::string line = client_address(req) + " " + escape_for_log(req.method) + " " + escape_for_log(req.path) + " -> " +
                     std::to_string(res.status);
  if (req.has_header("Range")) line += " (range " + escape_for_log(req.get_header_value("Range")) + ")";
  if (res.get_header_value("Content-Type") == "application/json") line += " " + res.body;
  log_line(line + why);
}

// Why a request may not bring the body it announces, before any of it is
// read: the upload takes a form of declared length within the limit, with no
// encoding; a page or clip takes no body; other methods are not served.
std::optional<std::pair<int, std::string>> refusal_before_body(const httplib::Request& req) {
  const bool announces_body =
      req.has_header("Transfer-Encoding") || req.get_header_value<std::uint64_t>("Content-Length") > 0;
  if (req.method == "GET" || req.method == "HEAD") {
    if (announces_body) return std::pair(413, std::string("this address takes no body"));
    return std::nullopt;
  }
  if (req.method != "POST" || req.path != UPLOAD_PATH) return std::pair(405, std::string("not served here"));
  if (req.has_header("Transfer-Encoding")) {
    return std::pair(411, std::string("a chunked body is not taken: send the form with a Content-Length"));
  }
  if (req.has_header("Content-Encoding")) {
    return std::pair(415, std::string("a Content-Encoding is not taken: send the form as it is"));
  }
  if (!req.has_header("Content-Length")) return std::pair(411, std::string("the upload needs a Content-Length"));
  if (req.get_header_value<std::uint64_t>("Content-Length") > MAX_UPLOAD_BYTES) {
    return std::pair(413, too_large_error());
  }
  return std::nullopt;
}

// A refusal as the address answers: JSON on the upload address, text
// elsewhere; the connection closes after it, since the body it announced is
// not read.
void refuse_before_body(const httplib::Request& req, httplib::Response& res, const std::pair<int, std::string>& why) {
  close_after(res);
  if (req.path == UPLOAD_PATH) {
    refuse(res, why.first, why.second);
  } else {
    res.status = why.first;
    res.set_content(why.second + "\n", "text/plain");
  }
}

// Runs once the headers are read, before the server reads any body: ranges
// are the handlers' own, and a body that may not come is refused here.
httplib::Server::HandlerResponse on_headers_read(const httplib::Request& req, httplib::Response& res) {
  mark_headers_read();
  forget_parsed_ranges(req);
  const auto refusal = refusal_before_body(req);
  if (!refusal) return httplib::Server::HandlerResponse::Unhandled;
  refuse_before_body(req, res, *refusal);
  return httplib::Server::HandlerResponse::Handled;
}

// Refuses a body before the client sends it, when the client asks first
// (curl does for every body over 1 MB). The server sends the refusal as it
// stands in `res`, and then the client sends no body, so the connection is
// closed rather than left waiting for one.
int on_expect_continue(const httplib::Request& req, httplib::Response& res) {
  const auto refusal = refusal_before_body(req);
  if (!refusal) return 100;
  refuse_before_body(req, res, *refusal);
  return refusal->first;
}

// The server listens with room for only 5 connections not yet accepted,
// which a browser opening its connections at once nearly fills; connections
// beyond it are dropped before the server sees them. Listening again on the
// same socket gives it the system's largest room where the system allows
// that (POSIX systems do; Windows keeps the first value).
void widen_listen_backlog(socket_t listening_socket) { ::listen(listening_socket, SOMAXCONN); }

// The address a user pastes into the agent's settings: the upload's path on
// this host and port. A receiver listening on every address is reached
// through this computer's name.
std::string upload_url(const std::string& listen_address, int port, bool secure) {
  std::string host = listen_address;
  if (host == "0.0.0.0" || host == "::" || host.empty()) {
    host = platform::computer_name();
    if (host.empty()) host = "THIS-COMPUTER";
  } else if (host.find(':') != std::string::npos) {
    host = "[" + host + "]";
  }
  return std::string(secure ? "https" : "http") + "://" + host + ":" + std::to_string(port) + UPLOAD_PATH;
}

}  // namespace

std::string usage_text() {
  return "Usage: orvanta_upload_receiver [options]\n"
         "  --listen ADDRESS    address to listen on (default 127.0.0.1)\n"
         "  --port PORT         port to listen on; 0 picks a free one (default " +
         std::to_string(DEFAULT_PORT) +
         ")\n"
         "  --storage FOLDER    where received clips are stored (default received_clips)\n"
         "  --key KEY           the API key to accept; better given in the environment\n"
         "                      variable " +
         std::string(KEY_ENVIRONMENT_VARIABLE) +
         ", which stays out of process listings\n"
         "  --cert FILE         certificate (PEM) for HTTPS; needs --cert-key\n"
         "  --cert-key FILE     the certificate's private key (PEM)\n"
         "  --max-upload SIZE   largest upload in bytes, or with K, M or G (default 512M)\n"
         "  --max-connections N connections served at once, more are refused (default " +
         std::to_string(DEFAULT_MAX_CONNECTIONS) + ", at most " + std::to_string(MOST_CONNECTIONS) +
         ")\n"
         "  --client-timeout S  seconds a request's headers may take, and over which its\n"
         "                      body must bring 1 KiB a second (default " +
         std::to_string(DEFAULT_CLIENT_TIMEOUT_SECONDS) +
         ")\n"
         "  --trusted-proxy A   a proxy's address (or several, with commas; the option may\n"
         "                      come again) whose X-Forwarded-For names the client in the\n"
         "                      log (default: none, the log names the peer)\n";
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
      const auto port = parse_count(value, 0, 65535);
      if (!port) {
        error = "not a port number: " + value;
        return std::nullopt;
      }
      options.port = static_cast<int>(*port);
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
    } else if (option == "--max-connections") {
      const auto count = parse_count(value, 1, static_cast<long long>(MOST_CONNECTIONS));
      if (!count) {
        error = "not a number of connections from 1 to " + std::to_string(MOST_CONNECTIONS) + ": " + value;
        return std::nullopt;
      }
      options.max_connections = static_cast<std::size_t>(*count);
    } else if (option == "--client-timeout") {
      const auto seconds = parse_count(value, 1, 3600);
      if (!seconds) {
        error = "not a number of seconds from 1 to 3600: " + value;
        return std::nullopt;
      }
      options.client_timeout_seconds = static_cast<int>(*seconds);
    } else if (option == "--trusted-proxy") {
      for (std::size_t start = 0; start <= value.size();) {
        const auto comma = std::min(value.find(',', start), value.size());
        const std::string address(without_blanks(std::string_view(value).substr(start, comma - start)));
        const auto canonical = canonical_address(address);
        if (!canonical) {
          error = "not an IP address: " + address;
          return std::nullopt;
        }
        options.trusted_proxies.push_back(*canonical);
        start = comma + 1;
      }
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
  std::string storage_error;
  if (!take_storage(options.storage_dir, storage_error)) {
    std::cerr << "orvanta_upload_receiver: " << storage_error << "\n";
    return 1;
  }
  STORAGE_DIR = std::filesystem::absolute(options.storage_dir);
  KEY_DIGEST = digest_of(options.api_key);
  MAX_UPLOAD_BYTES = options.max_upload_bytes;
  LIMITS.max_connections = options.max_connections;
  LIMITS.client_timeout = std::chrono::seconds(options.client_timeout_seconds);
  TRUSTED_PROXIES = options.trusted_proxies;
#ifdef SIGPIPE
  // A client gone mid-answer must end its own connection, not the process:
  // the TLS layer writes without MSG_NOSIGNAL.
  std::signal(SIGPIPE, SIG_IGN);
#endif

  const bool secure = options.cert_file.has_value();
  SSL_CTX* tls = nullptr;
  if (secure) {
    // OpenSSL opens a UTF-8 file name as such on Windows too.
    tls = make_tls_context(platform::path_to_utf8(*options.cert_file), platform::path_to_utf8(*options.cert_key_file));
    if (!tls) {
      std::cerr << "Cannot use the certificate " << platform::path_to_utf8(*options.cert_file) << " with the key "
                << platform::path_to_utf8(*options.cert_key_file) << "\n";
      return 1;
    }
  }
  auto server = std::make_unique<GuardedServer>(LIMITS, tls);

  socket_t listening_socket = INVALID_SOCKET;
  server->set_socket_options([&listening_socket](socket_t sock) {
    httplib::default_socket_options(sock);
    listening_socket = sock;
  });
  server->set_keep_alive_timeout(LIMITS.read_silence.count());
  server->set_payload_max_length(options.max_upload_bytes);
  server->set_expect_100_continue_handler(on_expect_continue);
  server->set_pre_routing_handler(on_headers_read);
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
    std::cerr << "Cannot listen on " << options.listen_address << " port " << options.port
              << (options.port == DEFAULT_PORT ? " (is another receiver running? --port 0 picks a free port)" : "")
              << "\n";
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
  log_line("Upload address for the agent's config.json: \"upload_url\": \"" +
           upload_url(options.listen_address, port, secure) + "\"");
  return server->listen_after_bind() ? 0 : 1;
}

}  // namespace orvanta_receiver
