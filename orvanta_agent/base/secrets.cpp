// Hiding secrets. A secret is found by walking the text with every way each of
// its characters may be written there, keeping the set of places where the
// characters matched so far may end (a small nondeterministic match: "%2F"
// and "/" are both a slash, "\r\n" between two characters is a wrapped line).
// The longest match from a place wins, and the walk goes on after it.
#include "secrets.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <vector>

#include "text.h"

namespace orvanta {
namespace {

// A secret of fewer characters is hidden only where it stands whole.
constexpr std::size_t SHORTEST_SECRET_HIDDEN_ANYWHERE = 8;

// HTML's names for the characters that have one: the ASCII signs (HTML5) and
// Latin-1's upper half (HTML 4, the names encoders write).
struct NamedEntity {
  char32_t code_point;
  std::string_view name;
};
constexpr NamedEntity ASCII_ENTITIES[] = {
    {U'\t', "&Tab;"},         {U'\n', "&NewLine;"},
    {U'!', "&excl;"},         {U'"', "&quot;"},
    {U'"', "&QUOT;"},         {U'#', "&num;"},
    {U'$', "&dollar;"},       {U'%', "&percnt;"},
    {U'&', "&amp;"},          {U'&', "&AMP;"},
    {U'\'', "&apos;"},        {U'(', "&lpar;"},
    {U')', "&rpar;"},         {U'*', "&ast;"},
    {U'*', "&midast;"},       {U'+', "&plus;"},
    {U',', "&comma;"},        {U'.', "&period;"},
    {U'/', "&sol;"},          {U':', "&colon;"},
    {U';', "&semi;"},         {U'<', "&lt;"},
    {U'<', "&LT;"},           {U'=', "&equals;"},
    {U'>', "&gt;"},           {U'>', "&GT;"},
    {U'?', "&quest;"},        {U'@', "&commat;"},
    {U'[', "&lsqb;"},         {U'[', "&lbrack;"},
    {U'\\', "&bsol;"},        {U']', "&rsqb;"},
    {U']', "&rbrack;"},       {U'^', "&Hat;"},
    {U'_', "&lowbar;"},       {U'_', "&UnderBar;"},
    {U'`', "&grave;"},        {U'`', "&DiacriticalGrave;"},
    {U'{', "&lcub;"},         {U'{', "&lbrace;"},
    {U'|', "&verbar;"},       {U'|', "&vert;"},
    {U'|', "&VerticalLine;"}, {U'}', "&rcub;"},
    {U'}', "&rbrace;"},
};
// U+00A0 to U+00FF, in order.
constexpr std::string_view LATIN1_ENTITIES[] = {
    "&nbsp;",   "&iexcl;",  "&cent;",   "&pound;",  "&curren;", "&yen;",    "&brvbar;", "&sect;",   "&uml;",
    "&copy;",   "&ordf;",   "&laquo;",  "&not;",    "&shy;",    "&reg;",    "&macr;",   "&deg;",    "&plusmn;",
    "&sup2;",   "&sup3;",   "&acute;",  "&micro;",  "&para;",   "&middot;", "&cedil;",  "&sup1;",   "&ordm;",
    "&raquo;",  "&frac14;", "&frac12;", "&frac34;", "&iquest;", "&Agrave;", "&Aacute;", "&Acirc;",  "&Atilde;",
    "&Auml;",   "&Aring;",  "&AElig;",  "&Ccedil;", "&Egrave;", "&Eacute;", "&Ecirc;",  "&Euml;",   "&Igrave;",
    "&Iacute;", "&Icirc;",  "&Iuml;",   "&ETH;",    "&Ntilde;", "&Ograve;", "&Oacute;", "&Ocirc;",  "&Otilde;",
    "&Ouml;",   "&times;",  "&Oslash;", "&Ugrave;", "&Uacute;", "&Ucirc;",  "&Uuml;",   "&Yacute;", "&THORN;",
    "&szlig;",  "&agrave;", "&aacute;", "&acirc;",  "&atilde;", "&auml;",   "&aring;",  "&aelig;",  "&ccedil;",
    "&egrave;", "&eacute;", "&ecirc;",  "&euml;",   "&igrave;", "&iacute;", "&icirc;",  "&iuml;",   "&eth;",
    "&ntilde;", "&ograve;", "&oacute;", "&ocirc;",  "&otilde;", "&ouml;",   "&divide;", "&oslash;", "&ugrave;",
    "&uacute;", "&ucirc;",  "&uuml;",   "&yacute;", "&thorn;",  "&yuml;",
};

// A query or fragment member whose name holds one of these carries a secret.
constexpr std::string_view SECRET_NAME_PARTS[] = {"key",  "token", "secret",  "pass",      "pwd",
                                                  "auth", "sig",   "session", "credential"};

// One character of a secret: its UTF-8 bytes, its code point, and its HTML names.
struct SecretCharacter {
  std::string raw;
  char32_t code_point;
  std::vector<std::string_view> entity_names;
};

std::vector<std::string_view> entity_names_of(char32_t code_point) {
  std::vector<std::string_view> names;
  for (const auto& entity : ASCII_ENTITIES) {
    if (entity.code_point == code_point) names.push_back(entity.name);
  }
  if (code_point >= 0xA0 && code_point <= 0xFF) names.push_back(LATIN1_ENTITIES[code_point - 0xA0]);
  return names;
}

std::vector<SecretCharacter> secret_characters(const std::string& secret) {
  std::vector<SecretCharacter> characters;
  const std::string text = to_valid_utf8(secret);
  for (std::size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t code_point = length == 1 ? lead : lead & (0x3F >> (length - 1));
    for (std::size_t i = 1; i < length; ++i) code_point = (code_point << 6) | (text[at + i] & 0x3F);
    characters.push_back({text.substr(at, length), code_point, entity_names_of(code_point)});
    at += length;
  }
  return characters;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of the `count` hex digits at `at`, or -1.
long hex_digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return -1;
  long value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const int digit = hex_value(text[at + i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// How long the escapes of the character's bytes are at `at`, each written as
// `escape` and two hex digits ("%2F" in a URL, "=2F" in quoted-printable);
// 0 when they are not there.
std::size_t escaped_bytes_length(const SecretCharacter& character, std::string_view text, std::size_t at, char escape) {
  std::size_t length = 0;
  for (const char byte : character.raw) {
    const std::size_t from = at + length;
    if (from >= text.size() || text[from] != escape ||
        hex_digits(text, from + 1, 2) != static_cast<long>(static_cast<unsigned char>(byte))) {
      return 0;
    }
    length += 3;
  }
  return length;
}

// How long a numeric character reference ("&#77;", "&#x4D;", "&#0077;") to
// the character is at `at`; 0 when there is none.
std::size_t numeric_entity_length(const SecretCharacter& character, std::string_view text, std::size_t at) {
  if (text.compare(at, 2, "&#") != 0) return 0;
  std::size_t digits_at = at + 2;
  const bool hex = digits_at < text.size() && (text[digits_at] == 'x' || text[digits_at] == 'X');
  if (hex) ++digits_at;
  std::uint32_t value = 0;
  std::size_t end = digits_at;
  // Eight digits hold every code point, leading zeros included, without overflow.
  for (; end < text.size() && end - digits_at < 8; ++end) {
    const int digit = hex ? hex_value(text[end]) : (text[end] >= '0' && text[end] <= '9' ? text[end] - '0' : -1);
    if (digit < 0) break;
    value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
  }
  if (end == digits_at || end >= text.size() || text[end] != ';' || value != character.code_point) return 0;
  return end + 1 - at;
}

void add_end(std::vector<std::size_t>& ends, std::size_t end) {
  if (std::find(ends.begin(), ends.end(), end) == ends.end()) ends.push_back(end);
}

// Every place where the character, written in one of its ways, ends when it
// starts at `at`: its bytes; percent or quoted-printable escapes of its bytes,
// or "+" for a blank (form encoding); a JSON escape ("\/", "\"", "\u00e9", a
// surrogate pair); an HTML entity.
void add_character_ends(const SecretCharacter& character, std::string_view text, std::size_t at,
                        std::vector<std::size_t>& ends) {
  if (at >= text.size()) return;
  if (text.compare(at, character.raw.size(), character.raw) == 0) add_end(ends, at + character.raw.size());
  for (const char escape : {'%', '='}) {
    if (const std::size_t length = escaped_bytes_length(character, text, at, escape)) add_end(ends, at + length);
  }
  if (character.code_point == U' ' && text[at] == '+') add_end(ends, at + 1);
  if (at + 1 < text.size() && text[at] == '\\') {
    // Pairs of a character and the letter of its short escape.
    static constexpr std::string_view SHORT_ESCAPES = "\"\"\\\\//\bb\ff\nn\rr\tt";
    for (std::size_t i = 0; i < SHORT_ESCAPES.size(); i += 2) {
      const bool escaped = text[at + 1] == SHORT_ESCAPES[i + 1];
      if (escaped && character.code_point == static_cast<unsigned char>(SHORT_ESCAPES[i])) add_end(ends, at + 2);
    }
    if (text[at + 1] == 'u') {
      const long unit = hex_digits(text, at + 2, 4);
      if (unit >= 0 && static_cast<char32_t>(unit) == character.code_point) add_end(ends, at + 6);
      if (character.code_point > 0xFFFF && at + 12 <= text.size() && text[at + 6] == '\\' && text[at + 7] == 'u') {
        const char32_t offset = character.code_point - 0x10000;
        const bool pair_matches = unit == static_cast<long>(0xD800 + (offset >> 10)) &&
                                  hex_digits(text, at + 8, 4) == static_cast<long>(0xDC00 + (offset & 0x3FF));
        if (pair_matches) add_end(ends, at + 12);
      }
    }
  }
  if (text[at] == '&') {
    if (const std::size_t length = numeric_entity_length(character, text, at)) add_end(ends, at + length);
    for (const std::string_view name : character.entity_names) {
      if (text.compare(at, name.size(), name) == 0) add_end(ends, at + name.size());
    }
  }
}

// How long the line break at `at` is: a raw one ("\r\n", "\n", "\r"), a JSON
// escape of one ("\n", "\r"), or a quoted-printable soft break ("=" and a raw
// one); 0 when there is none.
std::size_t line_break_length(std::string_view text, std::size_t at) {
  for (const std::string_view line_break : {"=\r\n", "=\n", "\r\n", "\n", "\r", "\\n", "\\r"}) {
    if (text.compare(at, line_break.size(), line_break) == 0) return line_break.size();
  }
  return 0;
}

// The places after `ends` once line breaks, and the indentation of the line
// after each, are passed over: a wrapped secret goes on there.
void add_ends_after_line_breaks(std::string_view text, std::vector<std::size_t>& ends) {
  for (std::size_t i = 0; i < ends.size(); ++i) {  // ends grows as breaks are passed
    std::size_t at = ends[i];
    const std::size_t line_break = line_break_length(text, at);
    if (line_break == 0) continue;
    at += line_break;
    add_end(ends, at);
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) add_end(ends, ++at);
  }
}

bool is_ascii_alphanumeric(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string hide_secret(const std::string& text, const std::string& secret) {
  if (secret.empty()) return text;
  const std::vector<SecretCharacter> characters = secret_characters(secret);
  const bool whole_only = characters.size() < SHORTEST_SECRET_HIDDEN_ANYWHERE;
  std::string shown;
  std::vector<std::size_t> ends, next_ends;
  std::size_t copied = 0;
  for (std::size_t start = 0; start < text.size();) {
    ends.assign(1, start);
    for (std::size_t i = 0; i < characters.size() && !ends.empty(); ++i) {
      if (i > 0) add_ends_after_line_breaks(text, ends);
      next_ends.clear();
      for (const std::size_t end : ends) add_character_ends(characters[i], text, end, next_ends);
      ends.swap(next_ends);
    }
    if (whole_only) {
      const bool free_before = start == 0 || !is_ascii_alphanumeric(text[start - 1]);
      ends.erase(std::remove_if(ends.begin(), ends.end(),
                                [&](std::size_t end) {
                                  return !free_before || (end < text.size() && is_ascii_alphanumeric(text[end]));
                                }),
                 ends.end());
    }
    if (ends.empty()) {
      ++start;
      continue;
    }
    const std::size_t end = *std::max_element(ends.begin(), ends.end());
    shown.append(text, copied, start - copied);
    shown += HIDDEN_SECRET;
    copied = start = end;
  }
  shown.append(text, copied, std::string::npos);
  return shown;
}

std::string percent_decoded(std::string_view text) {
  std::string decoded;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const long byte = text[at] == '%' ? hex_digits(text, at + 1, 2) : -1;
    if (byte >= 0) {
      decoded += static_cast<char>(byte);
      at += 2;
    } else {
      decoded += text[at];
    }
  }
  return decoded;
}

std::string base64(std::string_view bytes) {
  static constexpr std::string_view DIGITS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string encoded;
  for (std::size_t at = 0; at < bytes.size(); at += 3) {
    std::uint32_t group = 0;
    const std::size_t count = std::min<std::size_t>(3, bytes.size() - at);
    for (std::size_t i = 0; i < 3; ++i) {
      group = (group << 8) | (i < count ? static_cast<unsigned char>(bytes[at + i]) : 0u);
    }
    for (std::size_t i = 0; i < 4; ++i) encoded += i <= count ? DIGITS[(group >> (18 - 6 * i)) & 0x3F] : '=';
  }
  return encoded;
}

// The parts of an address that may carry secrets, as places in it.
struct UrlParts {
  std::size_t user_info_begin = 0, user_info_end = 0;  // empty when there is none
  std::size_t query_begin = 0, query_end = 0;          // after "?", up to "#"
  std::size_t fragment_begin = 0, fragment_end = 0;    // after "#"
};

UrlParts split_url(std::string_view url) {
  UrlParts parts;
  const std::size_t scheme_end = url.find("://");
  const std::size_t authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const std::size_t authority_end = std::min(url.find_first_of("/?#", authority), url.size());
  const std::size_t at = url.substr(0, authority_end).rfind('@');
  if (at != std::string_view::npos && at >= authority) {
    parts.user_info_begin = authority;
    parts.user_info_end = at;
  }
  const std::size_t hash = std::min(url.find('#', authority_end), url.size());
  const std::size_t question = std::min(url.find('?', authority_end), hash);
  if (question < hash) {
    parts.query_begin = question + 1;
    parts.query_end = hash;
  }
  if (hash < url.size()) {
    parts.fragment_begin = hash + 1;
    parts.fragment_end = url.size();
  }
  return parts;
}

bool is_secret_name(std::string_view name) {
  std::string lower = percent_decoded(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return std::any_of(std::begin(SECRET_NAME_PARTS), std::end(SECRET_NAME_PARTS),
                     [&](std::string_view part) { return lower.find(part) != std::string::npos; });
}

// Calls `on_value(begin, end)` for each member value of "a=1&b=2" that is a secret.
template <typename OnValue>
void for_each_secret_value(std::string_view url, std::size_t begin, std::size_t end, const std::string& key,
                           OnValue on_value) {
  while (begin < end) {
    const std::size_t member_end = std::min(url.find('&', begin), end);
    const std::size_t equals = url.find('=', begin);
    if (equals < member_end && equals + 1 < member_end) {
      const std::string_view name = url.substr(begin, equals - begin);
      const std::string_view value = url.substr(equals + 1, member_end - equals - 1);
      if (is_secret_name(name) || (!key.empty() && percent_decoded(value) == key)) on_value(equals + 1, member_end);
    }
    begin = member_end + 1;
  }
}

// The key as the service may echo it: trimmed of the blanks around it.
std::string key_to_hide(const std::string& api_key) { return std::string(trim_white_space(api_key)); }

}  // namespace

std::string hide_secrets(const std::string& text, const std::string& api_key, const std::string& upload_url) {
  const std::string key = key_to_hide(api_key);
  std::vector<std::string> secrets = {key};
  const UrlParts parts = split_url(upload_url);
  if (parts.user_info_end > parts.user_info_begin) {
    const std::string user_info = upload_url.substr(parts.user_info_begin, parts.user_info_end - parts.user_info_begin);
    // As written, decoded, and as curl sends it: "Authorization: Basic" and
    // the decoded "user:password" in base64.
    const std::size_t colon = user_info.find(':');
    const std::string user = percent_decoded(user_info.substr(0, colon));
    const std::string password = colon == std::string::npos ? "" : percent_decoded(user_info.substr(colon + 1));
    secrets.push_back(user_info);
    secrets.push_back(colon == std::string::npos ? user : password);
    secrets.push_back(base64(colon == std::string::npos ? user : user + ':' + password));
  }
  const auto add_value = [&](std::size_t begin, std::size_t end) {
    secrets.push_back(upload_url.substr(begin, end - begin));
    secrets.push_back(percent_decoded(secrets.back()));
  };
  for_each_secret_value(upload_url, parts.query_begin, parts.query_end, key, add_value);
  for_each_secret_value(upload_url, parts.fragment_begin, parts.fragment_end, key, add_value);
  // The longest first, so that a secret that holds another is hidden whole.
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string shown = text;
  for (const std::string& secret : secrets) shown = hide_secret(shown, secret);
  return shown;
}

std::string url_for_log(const std::string& url, const std::string& api_key) {
  const std::string key = key_to_hide(api_key);
  const UrlParts parts = split_url(url);
  // The places to hide, back to front, so that earlier places stay valid.
  std::vector<std::pair<std::size_t, std::size_t>> hidden;
  if (parts.user_info_end > parts.user_info_begin) hidden.emplace_back(parts.user_info_begin, parts.user_info_end);
  const auto add_value = [&](std::size_t begin, std::size_t end) { hidden.emplace_back(begin, end); };
  for_each_secret_value(url, parts.query_begin, parts.query_end, key, add_value);
  for_each_secret_value(url, parts.fragment_begin, parts.fragment_end, key, add_value);
  std::string shown = url;
  for (auto place = hidden.rbegin(); place != hidden.rend(); ++place) {
    shown.replace(place->first, place->second - place->first, HIDDEN_SECRET);
  }
  return hide_secret(shown, key);
}

}  // namespace orvanta
