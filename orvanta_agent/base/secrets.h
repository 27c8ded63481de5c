// What no log line and no program's output may show: the upload key, and the
// secrets an upload address carries (a user name and password written into
// it, a key in its query).
//
// The key travels in the form, and a service (or a proxy in front of it) may
// echo the form back in its reply or its error page; an error text is not
// ours to vouch for either. So the key is looked for in every form such an
// echo may take: as sent, and trimmed of the blanks around it; percent-, form-
// or quoted-printable-encoded; escaped as JSON; written as HTML entities
// ("&#77;", "&#x4d;", "&amp;"); and broken across lines, with line breaks
// (raw, JSON-escaped, or the "=" soft breaks of quoted-printable) between its
// characters. A short key would also match inside ordinary words ("k" in
// "ok"): a key, or any secret, of fewer than 8 characters is hidden only where
// it stands whole, between characters that are not letters or digits.
#pragma once

#include <string>
#include <string_view>

namespace orvanta {

// What a secret is shown as.
inline constexpr std::string_view HIDDEN_SECRET = "***";

// The text with the key and every secret of the address replaced by "***".
std::string hide_secrets(const std::string& text, const std::string& api_key, const std::string& upload_url);

// The address as it may be shown, in the log and in every program's output:
// a user name and password ("https://user:pass@host/") become "***@"; a query
// or fragment value whose name speaks of a secret ("api_key", "token",
// "password", "sig", ...) or that is the key becomes "***"; and the key is
// hidden wherever else it stands in the address.
std::string url_for_log(const std::string& url, const std::string& api_key);

}  // namespace orvanta
