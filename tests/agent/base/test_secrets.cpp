// Hiding the upload key and the address's secrets, as tables: the forms an
// echoed key takes (broken across lines, trimmed, as HTML entities, encoded),
// the secrets an address carries, and the address as it may be shown.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "secrets.h"

namespace {

constexpr const char* KEY = "MySecretKey123";
constexpr const char* NO_URL = "https://clips.example/api/upload.php";

TEST(Secrets, KeyIsHiddenInEveryFormAnEchoGivesIt) {
  const std::string odd_key = "Ab/cd\xC3\xA9 +&=key";  // a slash, a non-ASCII letter, a blank, form characters
  struct Case {
    const char* name;
    std::string api_key;
    std::string text;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"as sent", KEY, R"({"api_key": "MySecretKey123"})", R"({"api_key": "***"})"},
      {"split by a line break", KEY, "key: MySecret\nKey123.", "key: ***."},
      {"split by CRLF after every character", KEY, "M\r\ny\r\nS\r\ne\r\nc\r\nr\r\ne\r\nt\r\nK\r\ne\r\ny\r\n1\r\n2\r\n3",
       "***"},
      {"split by a JSON-escaped line break", KEY, R"({"echo": "MySecret\nKey123"})", R"({"echo": "***"})"},
      {"split and the next line indented", KEY, "key: MySecret\n        Key123", "key: ***"},
      {"quoted-printable soft breaks", KEY, "api_key=3DMySec=\r\nretKe=\ny123", "api_key=3D***"},
      {"quoted-printable escapes", odd_key, "api_key=3DAb/cd=C3=A9 +&=3Dkey", "api_key=3D***"},
      {"configured with blanks, echoed trimmed", "  MySecretKey123\t ", R"({"api_key": "MySecretKey123"})",
       R"({"api_key": "***"})"},
      {"decimal entities", KEY, "<td>&#77;&#121;SecretKey&#49;&#050;&#0051;</td>", "<td>***</td>"},
      {"hex entities", KEY, "<td>&#x4d;&#X79;SecretKey12&#x0033;</td>", "<td>***</td>"},
      {"named entities", "a&b<c\"d>e'f/g", "<td>a&amp;b&lt;c&quot;d&gt;e&apos;f&sol;g</td>", "<td>***</td>"},
      {"named Latin-1 entity", "caf\xC3\xA9-key-42", "<b>caf&eacute;-key-42</b>", "<b>***</b>"},
      {"entities split by a line break", KEY, "&#77;ySecret\n&#x4B;ey123", "***"},
      {"JSON-escaped", odd_key, R"({"api_key": "Ab\/cd\u00e9 +&=key"})", R"({"api_key": "***"})"},
      {"percent-encoded", odd_key, "denied: api_key=Ab%2Fcd%C3%A9%20%2B%26%3Dkey", "denied: api_key=***"},
      {"form-encoded", odd_key, "api_key=Ab%2fcd%c3%a9+%2B%26%3Dkey&pc_id=x", "api_key=***&pc_id=x"},
      {"short key only where it stands whole", "k1", "k1 and xk1 and k1x, k\n1", "*** and xk1 and k1x, ***"},
      {"a part of the key is no key", KEY, "MySecretKey12 and ySecretKey123", "MySecretKey12 and ySecretKey123"},
      {"a line break not between its characters", KEY, "MySecretKey\n\n-123", "MySecretKey\n\n-123"},
      {"an empty key hides nothing", "", "api_key= ", "api_key= "},
      {"a blank key hides nothing", "   ", "api_key=   ", "api_key=   "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(orvanta::hide_secrets(c.text, c.api_key, NO_URL), c.shown) << c.name;
  }
}

TEST(Secrets, SecretsOfTheAddressAreHiddenInTexts) {
  struct Case {
    const char* name;
    std::string url;
    std::string text;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"user and password", "https://user:pa55w0rd@clips.example/up", "login user:pa55w0rd failed", "login *** failed"},
      {"the password alone", "https://user:pa55w0rd@clips.example/up", "wrong password pa55w0rd", "wrong password ***"},
      {"the password percent-encoded in the address", "https://user:pa%2455@clips.example/up",
       "wrong password pa$55 for user", "wrong password *** for user"},
      {"the credentials as curl sends them", "https://user:pa55w0rd@clips.example/up",
       "Authorization: Basic dXNlcjpwYTU1dzByZA==", "Authorization: Basic ***"},
      {"a user name that is a token", "https://tok3n-only-user@clips.example/up",
       "token tok3n-only-user, Basic dG9rM24tb25seS11c2Vy", "token ***, Basic ***"},
      {"a key in the query", "https://clips.example/up?pc=1&api_key=q-7e1f0c9a", "bad api_key q-7e1f0c9a",
       "bad api_key ***"},
      {"a token in the fragment", "https://clips.example/up#access_token=frag-5ecret", "token frag-5ecret",
       "token ***"},
      {"a value that is no secret", "https://clips.example/up?pc_id=office_pc_1", "pc office_pc_1", "pc office_pc_1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(orvanta::hide_secrets(c.text, KEY, c.url), c.shown) << c.name;
  }
}

TEST(Secrets, AddressIsShownWithoutItsSecrets) {
  struct Case {
    const char* name;
    std::string api_key;
    std::string url;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"nothing secret", KEY, "https://clips.example/api/upload.php?pc=1", "https://clips.example/api/upload.php?pc=1"},
      {"user and password", KEY, "https://user:pa55w0rd@clips.example/api", "https://***@clips.example/api"},
      {"user only", KEY, "http://tok3n@127.0.0.1:8080", "http://***@127.0.0.1:8080"},
      {"an at sign in the path", KEY, "https://clips.example/users/@me/upload",
       "https://clips.example/users/@me/upload"},
      {"api_key in the query", KEY, "https://clips.example/api?api_key=abc123&pc=1",
       "https://clips.example/api?api_key=***&pc=1"},
      {"names that speak of secrets", KEY, "https://h/a?Token=t&password=p&X-Amz-Signature=s&apikey=k&x=1",
       "https://h/a?Token=***&password=***&X-Amz-Signature=***&apikey=***&x=1"},
      {"the key under another name", KEY, "https://clips.example/api?k=MySecretKey123",
       "https://clips.example/api?k=***"},
      {"the key percent-encoded", KEY, "https://clips.example/api?k=MySecret%4Bey123",
       "https://clips.example/api?k=***"},
      {"the trimmed key", " MySecretKey123 ", "https://clips.example/api?k=MySecretKey123",
       "https://clips.example/api?k=***"},
      {"the key in the path", KEY, "https://clips.example/MySecretKey123/upload", "https://clips.example/***/upload"},
      {"a secret in the fragment", KEY, "https://clips.example/api?x=1#access_token=yy",
       "https://clips.example/api?x=1#access_token=***"},
      {"everything at once", KEY, "https://u:p@clips.example/api?api_key=a&pc=2#token=b",
       "https://***@clips.example/api?api_key=***&pc=2#token=***"},
      {"an empty value", KEY, "https://clips.example/api?api_key=", "https://clips.example/api?api_key="},
      {"no scheme", KEY, "user:pw@clips.example/api?token=t", "***@clips.example/api?token=***"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(orvanta::url_for_log(c.url, c.api_key), c.shown) << c.name;
  }
}

}  // namespace
