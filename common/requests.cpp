// The request files; see requests.h.
#include "requests.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform.h"

namespace orvanta {

namespace {

// The one file of the preview's lease, whose renewals replace it.
constexpr std::string_view PREVIEW_LEASE_NAME = "lease-preview";

// A request is a few dozen bytes; anything much larger is not one.
constexpr std::uintmax_t REQUEST_LIMIT = 4096;

struct RequestWord {
  RequestKind kind;
  std::string_view word;
  bool has_until;
};
constexpr RequestWord REQUEST_WORDS[] = {
    {RequestKind::send_waiting, "send_waiting", false},
    {RequestKind::preview, "preview", true},
    {RequestKind::pause, "pause", true},
    {RequestKind::resume, "resume", false},
};

const RequestWord& entry_of(RequestKind kind) {
  for (const RequestWord& entry : REQUEST_WORDS) {
    if (entry.kind == kind) return entry;
  }
  return REQUEST_WORDS[0];
}

std::filesystem::path requests_folder(const std::filesystem::path& base_dir) {
  return base_dir / names::REQUESTS_FOLDER;
}

}  // namespace

std::string_view request_word(RequestKind kind) { return entry_of(kind).word; }

std::string request_text(const Request& request) {
  nlohmann::json body = {{"request", std::string(request_word(request.kind))}};
  if (entry_of(request.kind).has_until) body["until"] = request.until;
  return body.dump();
}

std::optional<Request> parse_request(std::string_view text) {
  const nlohmann::json body = nlohmann::json::parse(text, nullptr, false);
  if (!body.is_object()) return std::nullopt;
  // Nothing but the word and its time: a member the agent would ignore is
  // not quietly taken as part of a request.
  for (const auto& member : body.items()) {
    if (member.key() != "request" && member.key() != "until") return std::nullopt;
  }
  const auto word = body.find("request");
  if (word == body.end() || !word->is_string()) return std::nullopt;
  for (const RequestWord& entry : REQUEST_WORDS) {
    if (entry.word != word->get<std::string>()) continue;
    Request request{entry.kind, 0};
    const auto until = body.find("until");
    if (entry.has_until) {
      if (until == body.end() || !until->is_number_integer()) return std::nullopt;
      request.until = until->get<std::int64_t>();
      if (request.until < 0) return std::nullopt;
    } else if (until != body.end()) {
      return std::nullopt;
    }
    return request;
  }
  return std::nullopt;
}

bool post_request(const std::filesystem::path& base_dir, const Request& request) {
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path folder = requests_folder(base_dir);
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // Zero-padded, so that names sort as the times do.
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%016lld", static_cast<long long>(now));
  const std::string stem =
      std::string(stamp) + "-" + std::to_string(platform::current_process_id()) + "-" + std::to_string(counter++);
  const std::filesystem::path part = folder / (stem + ".part");
  if (platform::write_new_file(part, request_text(request))) return false;
  // A lease renewed (the preview, every 2 s while a window is open) takes
  // the place of the one before, so that renewals made while no agent reads
  // them never pile up.
  const std::string ready = request.kind == RequestKind::preview ? std::string(PREVIEW_LEASE_NAME) : stem;
  std::filesystem::rename(part, folder / (ready + names::REQUEST_EXTENSION), error);
  if (error) {
    std::filesystem::remove(part, error);
    return false;
  }
  return true;
}

TakenRequests take_requests(const std::filesystem::path& base_dir) {
  TakenRequests taken;
  std::vector<std::filesystem::path> ready;
  std::error_code error;
  for (std::filesystem::directory_iterator entry(requests_folder(base_dir), error), end; !error && entry != end;
       entry.increment(error)) {
    if (entry->path().extension() == names::REQUEST_EXTENSION) ready.push_back(entry->path());
  }
  std::sort(ready.begin(), ready.end());
  for (const std::filesystem::path& path : ready) {
    const platform::RegularFileRead read = platform::read_regular_file(path, REQUEST_LIMIT);
    std::optional<Request> request;
    if (read.read) request = parse_request(read.content);
    std::filesystem::remove(path, error);
    if (request) {
      taken.requests.push_back(*request);
    } else {
      taken.not_understood.push_back(platform::path_to_utf8(path.filename()));
    }
  }
  return taken;
}

}  // namespace orvanta
