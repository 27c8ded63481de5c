// The verdict on the upload service's reply: did it keep the clip?
//
// A JSON object speaks through its "ok", whatever the status; any other body
// leaves the verdict to the status code. Services do not always answer in
// clean JSON: PHP prints its notices and warnings before or after the object,
// and an error page may carry the object inside its HTML. Such a body is
// judged by the one object it holds. Deleting the clip is the one step that
// cannot be undone, so a reply that cannot be read with certainty (cut short,
// two objects, too tangled to take apart) counts as refused: the clip stays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvanta {

// A reply is judged on its first 64 KiB: a verdict is a few bytes, and memory
// stays flat whatever a service sends.
inline constexpr std::size_t REPLY_BYTES_KEPT = 64 * 1024;

// The reply body as the upload stage receives it: its first REPLY_BYTES_KEPT
// bytes, and how many came in all.
struct ReplyBody {
  std::string kept;
  std::uint64_t total = 0;
  bool cut() const { return total > kept.size(); }
};

// Whether the service accepted the clip:
// - a body that is a JSON object: by the truth value of its "ok", a missing
//   member counting as false;
// - a body that is not JSON as a whole but holds exactly one JSON object among
//   other text (white space, HTML, a PHP notice): by that object's "ok"; two
//   or more objects: refused;
// - a body cut at REPLY_BYTES_KEPT whose first non-blank character is "{", or
//   whose kept part holds a JSON object: refused, since the rest is unseen;
// - any other body (none, HTML, text, a JSON array or other JSON value): by
//   the status, below 400 accepted. Redirects are not followed, so a 3xx says
//   nothing of whether the clip arrived: refused.
bool is_accepted(long status, const ReplyBody& body);

// Whether the service gave a verdict of its own: the body is a JSON object
// with an "ok" member, or holds exactly one among other text. A busy or
// failing service (a 5xx) that says so tells a passing trouble; one that
// answers with its "ok" has judged the clip.
bool reply_has_ok(const ReplyBody& body);

}  // namespace orvanta
