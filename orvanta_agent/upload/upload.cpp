// The upload stage: one clip, one multipart POST through libcurl, one verdict.
//
// The clip is streamed from its own open file through a read callback rather
// than handed to curl by name, so that the path is opened as the OS spells it
// (UTF-16 on Windows), memory stays flat however long the clip is, and the file
// is closed the moment the request is over, before any attempt to delete it.
// The path is opened only when it is itself a regular file, never through a
// link put in the clip's place, and exactly the file opened is what is sent;
// it is deleted afterwards only while the path still names that file.
// Redirects are not followed: a redirect says nothing about whether the clip
// arrived, and posting the form again would hand the key to wherever it points.
// The reply's verdict and the hiding of secrets live in rooms of their own
// (reply_verdict.h, secrets.h); this file holds the transfer and its limits.
// Everything that can fail is caught here; the worker never sees a failure.
#include "upload.h"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <system_error>

#include "log.h"
#include "platform.h"
#include "reply_verdict.h"
#include "secrets.h"
#include "text.h"
#include "upload_limits.h"
#include "upload_retry.h"

namespace orvanta {
namespace {

constexpr const char* PREFIX = "UPLOAD";
constexpr const char* CLIP_CONTENT_TYPE = "video/mp4";
// At most the first 2,000 characters of a reply are logged.
constexpr std::size_t REPLY_CHARACTERS_LOGGED = 2000;
// How many samples of the bytes moved the speed floor keeps over its window.
constexpr int FLOOR_SAMPLES_PER_WINDOW = 32;

struct CurlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlMimeDeleter {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};

// The open clip as curl reads it, and what went wrong while reading it.
struct ClipSource {
  platform::OwnedHandle file;
  std::string error;
};

// Which limit ended a transfer.
enum class TransferStop { none, silent, too_slow, overdue };

// The transfer as the limits see it. curl's own low-speed check averages over
// several seconds and so overshoots a short wait; these count from the bytes
// themselves: when the last one moved, and how many moved over the floor's
// window (samples at least a 32nd of the window apart, the oldest at or
// before the window's start).
struct TransferWatch {
  using Clock = std::chrono::steady_clock;
  struct Sample {
    Clock::time_point when;
    curl_off_t bytes_moved;
  };

  UploadLimits limits;
  Clock::time_point deadline;
  Clock::time_point last_moved;
  curl_off_t bytes_moved = 0;
  std::deque<Sample> samples;
  TransferStop stop = TransferStop::none;
};

// How long the whole upload of `file_size` bytes may take.
std::chrono::milliseconds time_allowed(const UploadLimits& limits, curl_off_t file_size) {
  const double sending_ms =
      limits.slowest_bytes_per_second == 0
          ? 0.0
          : static_cast<double>(file_size) * 1000.0 / static_cast<double>(limits.slowest_bytes_per_second);
  return std::chrono::milliseconds(std::llround(sending_ms)) + limits.deadline_margin;
}

TransferWatch start_watch(const UploadLimits& limits, curl_off_t file_size) {
  const auto now = TransferWatch::Clock::now();
  TransferWatch watch;
  watch.limits = limits;
  watch.deadline = now + time_allowed(limits, file_size);
  watch.last_moved = now;
  watch.samples.push_back({now, 0});
  return watch;
}

TransferStop check_limits(TransferWatch& watch, TransferWatch::Clock::time_point now) {
  const UploadLimits& limits = watch.limits;
  if (now - watch.last_moved >= limits.silent_wait) return TransferStop::silent;
  if (now >= watch.deadline) return TransferStop::overdue;
  if (now - watch.samples.back().when >= limits.floor_window / FLOOR_SAMPLES_PER_WINDOW) {
    watch.samples.push_back({now, watch.bytes_moved});
  }
  const auto window_start = now - limits.floor_window;
  while (watch.samples.size() >= 2 && watch.samples[1].when <= window_start) watch.samples.pop_front();
  const TransferWatch::Sample& oldest = watch.samples.front();
  if (oldest.when > window_start) return TransferStop::none;  // not a whole window yet
  const double seconds = std::chrono::duration<double>(now - oldest.when).count();
  const auto moved = static_cast<double>(watch.bytes_moved - oldest.bytes_moved);
  return moved < static_cast<double>(limits.floor_bytes_per_second) * seconds ? TransferStop::too_slow
                                                                              : TransferStop::none;
}

// "60 s", "0.5 s": whole seconds as they are, others to a tenth.
std::string seconds_text(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(duration.count()) / 1000.0);
  return text;
}

std::string rate_text(std::uint64_t bytes_per_second) {
  if (bytes_per_second % 1024 == 0) return std::to_string(bytes_per_second / 1024) + " KiB/s";
  return std::to_string(bytes_per_second) + " bytes/s";
}

// The {error} of a transfer that a limit ended.
std::string stop_reason(TransferStop stop, const UploadLimits& limits, curl_off_t file_size) {
  const std::string timed_out = std::string(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)) + ": ";
  switch (stop) {
    case TransferStop::silent:
      return timed_out + "nothing sent or received for " + seconds_text(limits.silent_wait);
    case TransferStop::too_slow:
      return timed_out + "the transfer stayed under " + rate_text(limits.floor_bytes_per_second) + " for " +
             seconds_text(limits.floor_window);
    case TransferStop::overdue:
    case TransferStop::none:
      break;
  }
  return timed_out + "not finished within " + seconds_text(time_allowed(limits, file_size)) +
         ", the time allowed for " + std::to_string(file_size) + " bytes";
}

// curl must be set up once per process before any thread uses it; a
// function-local static is initialised exactly once even when two threads
// arrive together.
CURLcode init_curl_once() {
  static const CURLcode RESULT = curl_global_init(CURL_GLOBAL_DEFAULT);
  return RESULT;
}

// "2025-03-14T07:15:02Z": UTC, whole seconds.
std::string format_utc_timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto second = floor<seconds>(when);
  const auto day = floor<days>(second);
  const year_month_day date{day};
  const hh_mm_ss time{second - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

// The body as the log shows it: valid UTF-8, trimmed, the secrets cut out,
// and at most its first 2,000 characters, with how long it was when cut.
std::string shown_reply(const ReplyBody& body, const std::string& api_key, const std::string& upload_url) {
  const std::string text = hide_secrets(std::string(trim_white_space(to_valid_utf8(body.kept))), api_key, upload_url);
  std::size_t characters = 0;
  std::size_t cut = 0;
  while (cut < text.size() && characters < REPLY_CHARACTERS_LOGGED) {
    ++cut;
    while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
    ++characters;
  }
  if (cut == text.size() && !body.cut()) return text;
  return text.substr(0, cut) + " ... (" + std::to_string(body.total) + " bytes in all)";
}

std::size_t on_read_clip(char* buffer, std::size_t size, std::size_t count, void* source_data) {
  auto* source = static_cast<ClipSource*>(source_data);
  std::error_code error;
  const std::size_t got = platform::read_file(source->file.get(), buffer, size * count, error);
  if (error) {
    source->error = "OS error: the clip could not be read: " + error.message();
    return CURL_READFUNC_ABORT;
  }
  return got;
}

// curl rewinds the body when it has to send it again on the same request,
// always from its start.
int on_seek_clip(void* source_data, curl_off_t offset, int origin) {
  auto* source = static_cast<ClipSource*>(source_data);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  return platform::seek_file(source->file.get(), static_cast<std::uint64_t>(offset)) ? CURL_SEEKFUNC_OK
                                                                                     : CURL_SEEKFUNC_FAIL;
}

int on_progress(void* watch_data, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  auto* watch = static_cast<TransferWatch*>(watch_data);
  const auto now = TransferWatch::Clock::now();
  if (received + sent != watch->bytes_moved) {
    watch->bytes_moved = received + sent;
    watch->last_moved = now;
  }
  watch->stop = check_limits(*watch, now);
  return watch->stop == TransferStop::none ? 0 : 1;  // anything else ends the request
}

std::size_t on_reply_data(char* data, std::size_t size, std::size_t count, void* body_data) {
  auto* body = static_cast<ReplyBody*>(body_data);
  const std::size_t bytes = size * count;
  body->total += bytes;
  if (body->kept.size() < REPLY_BYTES_KEPT) {
    body->kept.append(data, std::min(bytes, REPLY_BYTES_KEPT - body->kept.size()));
  }
  return bytes;
}

void add_text_part(curl_mime* form, const char* name, const std::string& value) {
  curl_mimepart* part = curl_mime_addpart(form);
  curl_mime_name(part, name);
  curl_mime_data(part, value.data(), value.size());
}

// The four parts, in the order the service reads them.
std::unique_ptr<curl_mime, CurlMimeDeleter> build_form(CURL* curl, const std::string& pc_id,
                                                       const std::string& timestamp, const std::string& api_key,
                                                       const std::string& file_name, curl_off_t file_size,
                                                       ClipSource& source) {
  std::unique_ptr<curl_mime, CurlMimeDeleter> form(curl_mime_init(curl));
  if (!form) throw std::bad_alloc();
  add_text_part(form.get(), "pc_id", pc_id);
  add_text_part(form.get(), "timestamp", timestamp);
  add_text_part(form.get(), "api_key", api_key);
  curl_mimepart* clip = curl_mime_addpart(form.get());
  curl_mime_name(clip, "clip");
  curl_mime_filename(clip, file_name.c_str());
  curl_mime_type(clip, CLIP_CONTENT_TYPE);
  curl_mime_data_cb(clip, file_size, on_read_clip, on_seek_clip, nullptr, &source);
  return form;
}

std::string describe_curl_error(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  if (detail[0] != '\0' && text != detail) text += std::string(": ") + detail;
  return text;
}

// What the user must mend when curl gives up.
UploadOutcome outcome_of(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return UploadOutcome::wrong_address;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return UploadOutcome::tls;
    case CURLE_OPERATION_TIMEDOUT:
      return UploadOutcome::time_out;
    default:
      return UploadOutcome::failed;
  }
}

std::string describe_os_error(const std::filesystem::path& path, std::error_code code) {
  return describe_error(std::filesystem::filesystem_error("", path, code));
}

// Deletes the clip that was sent, open as `sent`, and closes it: only while
// `path` still names that file, so that whatever was put in its place during
// the upload (another file, a link) stays.
bool delete_clip(const std::filesystem::path& path, const std::string& shown_path, platform::OwnedHandle sent) {
  const bool same_file = platform::names_file(path, sent.get());
  // Windows deletes no file that is open here.
  sent.reset();
  if (!same_file) {
    log(PREFIX, "Could not delete local file " + shown_path + ": it is no longer the file that was sent");
    return false;
  }
  std::error_code error;
  if (std::filesystem::remove(path, error)) {
    log(PREFIX, "Deleted local file after success: " + shown_path);
    return true;
  }
  if (!error) error = std::make_error_code(std::errc::no_such_file_or_directory);
  log(PREFIX, "Could not delete local file " + shown_path + ": " + describe_os_error(path, error));
  return false;
}

UploadResult send_clip(const std::filesystem::path& path, const std::string& shown_path, const std::string& pc_id,
                       const std::string& upload_url, const std::string& api_key, bool verify_tls, bool delete_after,
                       const UploadLimits& limits, UploadLogging logging) {
  const bool every_step = logging == UploadLogging::every_step;
  ClipSource source;
  platform::OpenedFile opened = platform::open_regular_file(path);
  const bool link = opened.not_regular == "a symbolic link";
  if (link || !opened.not_regular.empty() || opened.error == std::errc::no_such_file_or_directory) {
    // A link is never followed: what it leads to is not this agent's clip.
    log(PREFIX, (link ? "Not a file but a symbolic link, skipping upload: " : "File not found, skipping upload: ") +
                    shown_path);
    UploadResult nothing_sent;
    nothing_sent.outcome = UploadOutcome::no_file;
    return nothing_sent;
  }
  source.file = std::move(opened.file);
  const std::string timestamp = format_utc_timestamp(std::chrono::system_clock::now());
  if (every_step) {
    log(PREFIX, shown_path + " -> " + url_for_log(upload_url, api_key) + " (verify_tls=" + flag_text(verify_tls) + ")");
  }

  const auto fail = [&](const std::string& error, UploadOutcome outcome = UploadOutcome::failed) {
    UploadResult result;
    result.outcome = outcome;
    result.error = hide_secrets(error, api_key, upload_url);
    if (every_step) log(PREFIX, "Exception while uploading " + shown_path + ": " + result.error);
    return result;
  };

  if (const CURLcode init = init_curl_once(); init != CURLE_OK) {
    return fail(describe_curl_error(init, ""));
  }

  if (opened.error) return fail(describe_os_error(path, opened.error));
  const curl_off_t file_size = static_cast<curl_off_t>(opened.size);

  // Everything curl writes into is declared before the handle, so it outlives it.
  ReplyBody reply_body;
  char error_detail[CURL_ERROR_SIZE] = {};
  TransferWatch watch = start_watch(limits, file_size);
  std::unique_ptr<CURL, CurlEasyDeleter> curl(curl_easy_init());
  if (!curl) {
    return fail("curl error: no transfer handle could be made");
  }
  CURL* handle = curl.get();
  const auto form =
      build_form(handle, pc_id, timestamp, api_key, platform::path_to_utf8(path.filename()), file_size, source);
  curl_easy_setopt(handle, CURLOPT_URL, upload_url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_MIMEPOST, form.get());
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, verify_tls ? 1L : 0L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, verify_tls ? 2L : 0L);
  // Schannel (Windows) also checks that the certificate was not revoked, and
  // fails the upload when the revocation servers cannot be reached, as behind
  // many offices' TLS proxies: a revocation it can learn of still fails it.
  // The other TLS back ends check no revocation and ignore the option.
  curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
  // Connecting (TLS handshake included) may take the silent wait; after that
  // the transfer watch ends the request on whichever limit comes first.
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.silent_wait.count()));
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &watch);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  // Signals cannot tell threads apart; time limits must not rely on them.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_reply_data);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &reply_body);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_detail);

  const CURLcode result = curl_easy_perform(handle);
  platform::OwnedHandle sent = std::move(source.file);
  if (result != CURLE_OK) {
    if (!source.error.empty()) return fail(source.error);
    if (watch.stop != TransferStop::none) {
      return fail(stop_reason(watch.stop, limits, file_size), UploadOutcome::time_out);
    }
    return fail(describe_curl_error(result, error_detail), outcome_of(result));
  }

  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  UploadResult reply;
  reply.status = status;
  reply.reply = shown_reply(reply_body, api_key, upload_url);
  reply.reply_has_ok = reply_has_ok(reply_body);
  curl_off_t retry_after = 0;
  if (curl_easy_getinfo(handle, CURLINFO_RETRY_AFTER, &retry_after) == CURLE_OK && retry_after > 0) {
    reply.retry_after_seconds = static_cast<long long>(retry_after);
  }
  reply.outcome = is_accepted(status, reply_body) ? UploadOutcome::accepted : UploadOutcome::refused;
  if (every_step || reply.outcome == UploadOutcome::accepted || !is_passing_status(status, reply.reply_has_ok)) {
    log(PREFIX, shown_path + " -> " + std::to_string(status) + " " + reply.reply);
  }

  if (reply.outcome == UploadOutcome::accepted && delete_after) {
    reply.deleted = delete_clip(path, shown_path, std::move(sent));
  }
  return reply;
}

}  // namespace

UploadResult upload_clip_within(const std::filesystem::path& path, const UploadTarget& target,
                                const UploadLimits& limits, UploadLogging logging) {
  std::string shown_path;
  UploadResult failure;
  try {
    shown_path = platform::path_to_utf8(path);
    return send_clip(path, shown_path, target.pc_id, target.upload_url, target.api_key, target.verify_tls,
                     target.delete_after_upload, limits, logging);
  } catch (const std::exception& error) {
    failure.error = hide_secrets(describe_error(error), target.api_key, target.upload_url);
  } catch (...) {
    failure.error = "unknown error";
  }
  if (logging == UploadLogging::every_step)
    log(PREFIX, "Exception while uploading " + shown_path + ": " + failure.error);
  return failure;
}

UploadResult upload_clip(const std::filesystem::path& path, const UploadTarget& target, std::chrono::seconds time_limit,
                         UploadLogging logging) {
  UploadLimits limits;
  limits.silent_wait = time_limit;
  return upload_clip_within(path, target, limits, logging);
}

}  // namespace orvanta
