// The verdict on the upload service's reply, as a table of replies real and
// hostile services give: clean JSON, PHP's notices around it, HTML around it,
// bodies cut at the cap, and text made to defeat the search for an object.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reply_verdict.h"

namespace {

// The body as the upload stage keeps it.
orvanta::ReplyBody received(const std::string& body) {
  return {body.substr(0, orvanta::REPLY_BYTES_KEPT), body.size()};
}

const std::string PHP_WARNING =
    "<br />\n<b>Warning</b>:  Undefined variable $size in <b>/var/www/html/api/upload.php</b> "
    "on line <b>41</b><br />\n";
const std::string PADDING(100 * 1024, 'p');

TEST(ReplyVerdict, JudgesEveryKindOfReply) {
  struct Case {
    const char* name;
    long status;
    std::string body;
    bool accepted;
  };
  const std::vector<Case> cases = {
      // A JSON object speaks through its "ok", whatever the status.
      {"ok true", 200, R"({"ok": true})", true},
      {"ok false", 200, R"({"ok": false, "error": "storage full"})", false},
      {"ok true at 500", 500, R"({"ok": true})", true},
      {"no ok", 200, R"({"saved": true})", false},
      {"ok as a text", 200, R"({"ok": "yes"})", true},
      {"byte-order mark before the object", 200, "\xEF\xBB\xBF{\"ok\": false}", false},
      {"Latin-1 in a refusal", 200, "{\"ok\": false, \"error\": \"caf\xe9 ferm\xe9\"}", false},
      // Anything else is judged by its status.
      {"empty at 201", 201, "", true},
      {"HTML at 201", 201, "<html><body>Stored</body></html>", true},
      {"HTML at 404", 404, "<html><body>Not found</body></html>", false},
      {"redirect", 302, "", false},
      {"array at 200", 200, "[]", true},
      {"array holding ok at 500", 500, R"([{"ok": true}])", false},
      {"JSON text at 200", 200, R"("stored")", true},
      {"braces of style and script, no JSON", 201,
       "<style>body { margin: 0 }</style><script>function f() { return {a: 1}; }</script>Stored", true},
      {"array inside HTML at 500", 500, R"(<pre>[{"ok": true}]</pre>)", false},
      {"array inside HTML at 200", 200, R"(<pre>[{"ok": false}]</pre>)", true},
      // One object among other text is judged by its "ok".
      {"PHP warning after a refusal", 200, R"({"ok": false, "error": "storage full"})" + PHP_WARNING, false},
      {"PHP warning before a refusal", 200, PHP_WARNING + R"({"ok": false})", false},
      {"PHP notice before an acceptance", 200, "\nNotice: session started\n" + std::string(R"({"ok": true})"), true},
      {"PHP warning before an acceptance at 500", 500, PHP_WARNING + R"({"ok": true})", true},
      {"object inside HTML", 200, R"(<html><body><pre>{"ok": false}</pre></body></html>)", false},
      {"object without ok inside HTML", 200, R"(<p>{"stored": 1}</p>)", false},
      {"object inside an object, with a warning", 200, R"({"result": {"ok": true}})" + PHP_WARNING, false},
      {"braces inside a string", 200, R"({"ok": false, "msg": "a } b { c"} trailing)", false},
      {"an object written inside a string", 200, R"({"ok": true, "msg": "}{\"ok\": false}"} trailing)", true},
      {"escaped quotes and backslashes", 200, R"({"ok": false, "msg": "say \"}\" \\"} trailing)", false},
      {"an escaped brace", 200, R"({"ok": false, "msg": "\u007d"} trailing)", false},
      {"an object that never closes, then one that does", 200, R"({"ok": true, <b>{"ok": false})", false},
      // When in doubt, keep.
      {"two objects", 200, R"({"ok": true}{"ok": false})", false},
      {"two acceptances", 200, "{\"ok\": true}\n{\"ok\": true}", false},
      {"object cut at the cap", 200, R"({"ok": false, "pad": ")" + PADDING + "\"}", false},
      {"object cut at the cap, after blanks", 200, " \r\n\t{\"ok\": true, \"pad\": \"" + PADDING + "\"}", false},
      {"HTML cut at the cap holding an object", 200, R"(<p>{"ok": true}</p>)" + PADDING, false},
      {"HTML cut at the cap", 200, "<html>" + PADDING, true},
      {"HTML cut at the cap at 500", 500, "<html>" + PADDING, false},
      {"array cut at the cap", 200, "[\"" + PADDING + "\"]", true},
      {"brackets opened by the thousand, never closed", 200, std::string(60000, '[') + R"({"ok": true})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(orvanta::is_accepted(c.status, received(c.body)), c.accepted) << c.name;
  }
}

}  // namespace
