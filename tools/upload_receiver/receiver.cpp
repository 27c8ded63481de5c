// The upload receiver: the service's side of the agent's upload, on cpp-httplib.
//
// An upload is streamed to a file in storage/.incoming as it arrives, so a
// clip never has to fit in memory, and only moved to storage/{pc_id}/ once the
// form is complete and the key is right. The move happens under one lock, so
// two uploads of the same name can never pick the same free name. The key is
// compared through its SHA-256 digest, which takes the same time whatever the
// bytes and whatever the length of what was sent, and is never written out.
#include "receiver.h"

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

namespace orvanta_receiver {

namespace {

using Json = nlohmann::ordered_json;
using KeyDigest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

constexpr const char* UPLOAD_PATH = "/api/upload.php";
constexpr const char* INCOMING_FOLDER = ".incoming";
constexpr std::size_t MAX_NAME_BYTES = 120;
constexpr std::size_t MAX_FIELD_BYTES = 4096;
const std::array<const char*, 3> TEXT_FIELDS = {"pc_id", "timestamp", "api_key"};

// Set once by run_receiver before the server takes its first request.
std::filesystem::path STORAGE_DIR;
KeyDigest KEY_DIGEST{};
std::size_t MAX_UPLOAD_BYTES = DEFAULT_MAX_UPLOAD_BYTES;

std::mutex LOG_MUTEX;
std::mutex STORE_MUTEX;
std::atomic<unsigned long long> INCOMING_COUNTER{0};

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
  if (suffix == "K" || suffix == "k") unit = 1024;
  else if (suffix == "M" || suffix == "m") unit = 1024 * 1024;
  else if (suffix == "G" || suffix == "g") unit = std::size_t{1024} * 1024 * 1024;
  else if (!suffix.empty()) return std::nullopt;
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

// The first name of the form "name", "stem_2.ext", "stem_3.ext", ... that no
// file in `folder` has yet.
std::filesystem::path first_free_path(const std::filesystem::path& folder, const std::string& name) {
  const std::filesystem::path plain = folder / name;
  std::error_code ignored;
  if (!std::filesystem::exists(std::filesystem::symlink_status(plain, ignored))) return plain;
  const std::string stem = std::filesystem::path(name).stem().string();
  const std::string extension = std::filesystem::path(name).extension().string();
  for (unsigned counter = 2;; ++counter) {
    auto candidate = folder / (stem + "_" + std::to_string(counter) + extension);
    if (!std::filesystem::exists(std::filesystem::symlink_status(candidate, ignored))) return candidate;
  }
}

std::filesystem::path new_incoming_path() {
  static const unsigned long long RUN_ID = std::random_device{}();
  return STORAGE_DIR / INCOMING_FOLDER /
         ("upload-" + std::to_string(RUN_ID) + "-" + std::to_string(INCOMING_COUNTER++) + ".part");
}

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
  std::filesystem::path stored;
  {
    std::lock_guard<std::mutex> lock(STORE_MUTEX);
    std::filesystem::create_directories(STORAGE_DIR / pc_folder, error);
    if (!error) {
      stored = first_free_path(STORAGE_DIR / pc_folder, name);
      std::filesystem::rename(incoming, stored, error);
    }
  }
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
  const std::filesystem::path incoming = new_incoming_path();
  ReceivedForm form;
  const bool read = receive_form(read_content, incoming, form);
  if (!read) {
    // The rest of the body may still be on its way; it must not be read as
    // the next request.
    res.set_header("Connection", "close");
  }
  if (form.too_large || res.status == 413) {
    refuse(res, 413, "the upload is larger than " + std::to_string(MAX_UPLOAD_BYTES) + " bytes");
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

// A name as it may stand in a clip's address: one plain file or folder name,
// nothing that climbs out of the storage or into the receiver's own folder.
bool is_servable_name(const std::string& name) {
  return !name.empty() && name.front() != '.' && name.find_first_of("/\\:") == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::string content_type_for(const std::filesystem::path& file) {
  static const std::map<std::string, std::string> TYPES = {
      {".mp4", "video/mp4"},        {".m4v", "video/mp4"},       {".webm", "video/webm"},
      {".mov", "video/quicktime"},  {".avi", "video/x-msvideo"}, {".mkv", "video/x-matroska"},
  };
  std::string extension = file.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto found = TYPES.find(extension);
  return found == TYPES.end() ? "application/octet-stream" : found->second;
}

// Served through a content provider with a known length, which makes the
// server answer Range requests with the asked-for bytes (206), so the browser
// reads a clip's metadata and seeks without loading it whole.
void on_clip(const httplib::Request& req, httplib::Response& res) {
  const std::string pc_folder = req.matches[1];
  const std::string name = req.matches[2];
  std::error_code error;
  const std::filesystem::path file = STORAGE_DIR / pc_folder / name;
  if (!is_servable_name(pc_folder) || !is_servable_name(name) ||
      !std::filesystem::is_regular_file(std::filesystem::symlink_status(file, error))) {
    res.status = 404;
    return;
  }
  const auto size = std::filesystem::file_size(file, error);
  auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
  if (error || !*in) {
    res.status = 404;
    return;
  }
  res.set_header("Accept-Ranges", "bytes");
  res.set_content_provider(
      static_cast<std::size_t>(size), content_type_for(file),
      [in](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        std::array<char, 64 * 1024> buffer{};
        in->clear();
        in->seekg(static_cast<std::streamoff>(offset));
        in->read(buffer.data(), static_cast<std::streamsize>(std::min(length, buffer.size())));
        const auto got = in->gcount();
        if (got <= 0) return false;
        return sink.write(buffer.data(), static_cast<std::size_t>(got));
      });
}

std::string escape_html(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string escape_url_part(std::string_view text) {
  static const char* HEX = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += HEX[byte >> 4];
      out += HEX[byte & 15];
    }
  }
  return out;
}

std::string describe_size(std::uintmax_t bytes) {
  char text[32];
  if (bytes < 1024) std::snprintf(text, sizeof text, "%ju bytes", bytes);
  else if (bytes < 1024 * 1024) std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024);
  else std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024 * 1024));
  return text;
}

struct StoredClip {
  std::string name;
  std::uintmax_t size = 0;
  std::filesystem::file_time_type modified;
};

std::vector<StoredClip> list_clips(const std::filesystem::path& folder) {
  std::vector<StoredClip> clips;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (!is_servable_name(name) || !entry.is_regular_file(error) || entry.is_symlink(error)) continue;
    clips.push_back({name, entry.file_size(error), entry.last_write_time(error)});
  }
  std::sort(clips.begin(), clips.end(), [](const StoredClip& a, const StoredClip& b) {
    return a.modified != b.modified ? a.modified > b.modified : a.name > b.name;
  });
  return clips;
}

std::vector<std::string> list_pc_folders() {
  std::vector<std::string> folders;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(STORAGE_DIR, error)) {
    const std::string name = entry.path().filename().string();
    if (is_servable_name(name) && entry.is_directory(error) && !entry.is_symlink(error)) folders.push_back(name);
  }
  std::sort(folders.begin(), folders.end());
  return folders;
}

// The duration comes from the browser itself: it is what the browser read
// from the file's metadata, and a file it cannot play says so instead. The
// handlers sit in the <video> element's own attributes, so they are in place
// before the browser can fire either event.
constexpr const char* GALLERY_HEAD = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Orvanta upload receiver</title>
<style>
body { font-family: sans-serif; margin: 1.5em; }
.clips { display: flex; flex-wrap: wrap; gap: 1em; }
figure.clip { margin: 0; padding: 0.5em; border: 1px solid #ccc; width: 320px; overflow-wrap: anywhere; }
figure.clip video { width: 320px; display: block; background: #000; }
figure.clip[data-state="unplayable"] .duration { color: #b00; }
</style>
<script>
function on_metadata(video) { const clip = video.closest('figure'); clip.dataset.state = 'playable'; clip.dataset.duration = video.duration; clip.querySelector('.duration').textContent = video.duration.toFixed(1) + ' s'; }
function on_video_error(video) { const clip = video.closest('figure'); clip.dataset.state = 'unplayable'; clip.querySelector('.duration').textContent = 'cannot be played in this browser'; }
</script>
</head>
<body>
<h1>Received clips</h1>
)";

std::string render_gallery() {
  std::ostringstream page;
  page << GALLERY_HEAD;
  const auto folders = list_pc_folders();
  if (folders.empty()) page << "<p>No clips yet.</p>\n";
  for (const auto& folder : folders) {
    page << "<section class=\"pc\" data-pc=\"" << escape_html(folder) << "\">\n<h2>" << escape_html(folder)
         << "</h2>\n<div class=\"clips\">\n";
    for (const auto& clip : list_clips(STORAGE_DIR / folder)) {
      const std::string address = "/clips/" + escape_url_part(folder) + "/" + escape_url_part(clip.name);
      page << "<figure class=\"clip\" data-name=\"" << escape_html(clip.name) << "\" data-size=\"" << clip.size
           << "\">\n<video controls preload=\"metadata\" src=\"" << escape_html(address)
           << "\" onloadedmetadata=\"on_metadata(this)\" onerror=\"on_video_error(this)\"></video>\n"
           << "<figcaption><a class=\"name\" href=\"" << escape_html(address) << "\">" << escape_html(clip.name)
           << "</a> · <span class=\"size\">" << describe_size(clip.size)
           << "</span> · <span class=\"duration\">reading…</span></figcaption>\n</figure>\n";
    }
    page << "</div>\n</section>\n";
  }
  page << "</body>\n</html>\n";
  return page.str();
}

void on_gallery(const httplib::Request&, httplib::Response& res) {
  res.set_header("Cache-Control", "no-store");
  res.set_content(render_gallery(), "text/html; charset=utf-8");
}

// Answers that the server makes by itself (an unknown address, a body over
// the limit) get a body too; the upload address always answers in JSON.
httplib::Server::HandlerResponse on_error(const httplib::Request& req, httplib::Response& res) {
  if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
  if (req.path == UPLOAD_PATH) {
    refuse(res, res.status,
           res.status == 413 ? "the upload is larger than " + std::to_string(MAX_UPLOAD_BYTES) + " bytes"
                             : "refused with status " + std::to_string(res.status));
  } else {
    res.set_content(res.status == 404 ? "Not found\n" : "Error " + std::to_string(res.status) + "\n", "text/plain");
  }
  return httplib::Server::HandlerResponse::Handled;
}

// One line per request. The body is written only for JSON answers, which
// never hold the key; the address is written without its query.
void on_request_done(const httplib::Request& req, const httplib::Response& res) {
  if (req.method.empty()) {
    log_line("unreadable request -> " + std::to_string(res.status));
    return;
  }
  std::string line = req.remote_addr + " " + req.method + " " + req.path + " -> " + std::to_string(res.status);
  if (req.has_header("Range")) line += " (range " + req.get_header_value("Range") + ")";
  if (res.get_header_value("Content-Type") == "application/json") line += " " + res.body;
  log_line(line);
}

// Refuses a body over the limit before the client sends it, when the client
// asks first (curl does for large bodies).
int on_expect_continue(const httplib::Request& req, httplib::Response&) {
  const auto declared = req.get_header_value<std::uint64_t>("Content-Length");
  return declared > MAX_UPLOAD_BYTES ? 413 : 100;
}

}  // namespace

std::string make_safe_name(std::string_view text, std::string_view fallback) {
  std::string name;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    name += (std::isalnum(byte) && byte < 0x80) || c == '.' || c == '_' || c == '-' ? c : '_';
  }
  name.erase(0, name.find_first_not_of('.'));
  if (name.size() > MAX_NAME_BYTES) {
    const std::string extension = std::filesystem::path(name).extension().string();
    const std::size_t keep = extension.size() <= 16 ? extension.size() : 0;
    name = name.substr(0, MAX_NAME_BYTES - keep) + name.substr(name.size() - keep);
  }
  return name.empty() ? std::string(fallback) : name;
}

std::string stored_file_name(std::string_view client_file_name) {
  const auto folder_end = client_file_name.find_last_of("/\\");
  if (folder_end != std::string_view::npos) client_file_name.remove_prefix(folder_end + 1);
  return make_safe_name(client_file_name, "clip.mp4");
}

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

std::optional<ReceiverOptions> parse_options(const std::vector<std::string>& args,
                                             const char* key_from_environment, std::string& error) {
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
      options.storage_dir = value;
    } else if (option == "--key") {
      options.api_key = value;
    } else if (option == "--cert") {
      options.cert_file = value;
    } else if (option == "--cert-key") {
      options.cert_key_file = value;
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
  std::filesystem::create_directories(options.storage_dir / INCOMING_FOLDER, error);
  if (error) {
    std::cerr << "Cannot create the storage folder " << options.storage_dir.string() << ": " << error.message()
              << "\n";
    return 1;
  }
  STORAGE_DIR = std::filesystem::absolute(options.storage_dir);
  KEY_DIGEST = digest_of(options.api_key);
  MAX_UPLOAD_BYTES = options.max_upload_bytes;
  // Parts of uploads that an earlier run did not finish.
  for (const auto& entry : std::filesystem::directory_iterator(STORAGE_DIR / INCOMING_FOLDER, error)) {
    std::error_code ignored;
    std::filesystem::remove(entry.path(), ignored);
  }

  const bool secure = options.cert_file.has_value();
  std::unique_ptr<httplib::Server> server;
  if (secure) {
    server = std::make_unique<httplib::SSLServer>(options.cert_file->string().c_str(),
                                                  options.cert_key_file->string().c_str());
  } else {
    server = std::make_unique<httplib::Server>();
  }
  if (!server->is_valid()) {
    std::cerr << "Cannot use the certificate " << options.cert_file->string() << " with the key "
              << options.cert_key_file->string() << "\n";
    return 1;
  }

  server->set_payload_max_length(options.max_upload_bytes);
  server->set_expect_100_continue_handler(on_expect_continue);
  server->Post(UPLOAD_PATH, on_upload);
  server->Get("/", on_gallery);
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
  const bool bracketed = options.listen_address.find(':') != std::string::npos;
  const std::string host = bracketed ? "[" + options.listen_address + "]" : options.listen_address;
  log_line("Storing clips in " + STORAGE_DIR.string());
  if (!secure && options.listen_address != "127.0.0.1" && options.listen_address != "::1" &&
      options.listen_address != "localhost") {
    log_line("WARNING: plain HTTP on an address other machines reach: the API key travels unencrypted.");
  }
  log_line(std::string("Listening on ") + (secure ? "https" : "http") + "://" + host + ":" + std::to_string(port) +
           "/");
  return server->listen_after_bind() ? 0 : 1;
}

}  // namespace orvanta_receiver
