// The requests a user's programs (the tray, the settings window) make of the
// running agent: one small file per request in the folder "requests" beside
// the programs, which the agent looks at twice a second, acts on and removes.
//
// A request is a word from a fixed list and, for some, a time; it never
// carries a path, a command or a setting, so whatever writes into the folder
// can only ask for what the agent would do anyway at the user's word (send
// the clips waiting in its own clips/ folder, show a preview, pause). A file
// that is not one of them is removed and said once in the log.
//
// The file is a JSON object, {"request": "send_waiting"} or
// {"request": "pause", "until": 1767225600}, written under a temporary name
// and renamed, so that the agent never reads half of one. Its name starts
// with the time it was made in milliseconds, so that the agent takes
// requests in the order they were made; a preview's lease, renewed every few
// seconds while a window is open, has one name, each renewal replacing the
// one before.
//
// Errors: nothing here throws or logs; a request not posted is `false`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta {

namespace names {
inline constexpr const char* REQUESTS_FOLDER = "requests";
// The extension of a request ready to be read; a file being written has
// another one.
inline constexpr const char* REQUEST_EXTENSION = ".request";
}  // namespace names

enum class RequestKind {
  send_waiting,  // send every clip that waits in clips/, oldest first, now
  preview,       // publish a preview of the camera until `until`
  pause,         // release the camera until `until` (0: until resumed)
  resume,        // end a pause
};

struct Request {
  RequestKind kind = RequestKind::send_waiting;
  // Seconds since 1970 (UTC); 0 where the request has no end.
  std::int64_t until = 0;
};

// The request's word in its file: "send_waiting", "preview", "pause", "resume".
std::string_view request_word(RequestKind kind);

// The file's text for `request`, and the request a file's text holds
// (nothing for anything else: unknown words, members of the wrong kind, a
// time that is not a whole number of seconds, text that is not JSON).
std::string request_text(const Request& request);
std::optional<Request> parse_request(std::string_view text);

// Puts `request` into `base_dir`/requests, made when missing. False when the
// file could not be written.
bool post_request(const std::filesystem::path& base_dir, const Request& request);

// What the agent found in the folder: the requests in the order they were
// made, and the names of the files that held none.
struct TakenRequests {
  std::vector<Request> requests;
  std::vector<std::string> not_understood;
};

// Reads and removes every request ready in `base_dir`/requests. A folder
// that is not there holds no request.
TakenRequests take_requests(const std::filesystem::path& base_dir);

}  // namespace orvanta
