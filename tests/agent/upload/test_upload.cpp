// The upload stage against a real HTTPS server on 127.0.0.1 whose multipart
// parser checks what crossed the wire. Every test also checks that the key
// appears nowhere in what it logged.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "https_test_server.h"
#include "log.h"
#include "platform.h"
#include "test_support.h"
#include "upload.h"
#include "upload_limits.h"

namespace fs = std::filesystem;
using orvanta_test::LogCapture;
using orvanta_test::ReceivedRequest;
using orvanta_test::Stall;
using orvanta_test::TempDir;
using orvanta_test::TestReply;
using orvanta_test::TestServer;
using orvanta_test::TestServerOptions;

namespace {

constexpr const char* PC_ID = "office_pc_1";
constexpr const char* API_KEY = "k3y-7f2c91d0e4b8";
constexpr const char* CLIP_NAME = "office_pc_1_20250314_081502_h264.mp4";

// Over a megabyte, so curl asks for "100-continue" and sends the body in many
// pieces, and full of the bytes a multipart boundary is made of.
std::string make_clip_bytes() {
  std::mt19937 random(1234);
  std::string bytes;
  while (bytes.size() < 1'500'000) {
    bytes += static_cast<char>(random() & 0xff);
    if (random() % 997 == 0) bytes += "\r\n--------------------------\r\n";
  }
  return bytes;
}

const std::string& clip_bytes() {
  static const std::string BYTES = make_clip_bytes();
  return BYTES;
}

std::string path_text(const fs::path& path) { return platform::path_to_utf8(path); }

std::chrono::sys_seconds parse_utc_timestamp(const std::string& text) {
  int year = 0;
  unsigned month = 0, day = 0;
  int hour = 0, minute = 0, second = 0;
  EXPECT_EQ(std::sscanf(text.c_str(), "%4d-%2u-%2uT%2d:%2d:%2dZ", &year, &month, &day, &hour, &minute, &second), 6);
  using namespace std::chrono;
  return sys_days{std::chrono::year{year} / month / day} + hours{hour} + minutes{minute} + seconds{second};
}

// The four parts, in order, exactly as the service's own parser saw them.
void expect_clip_form(const ReceivedRequest& request, const std::string& file_name,
                      std::chrono::system_clock::time_point started, std::chrono::system_clock::time_point ended) {
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/api/upload.php");
  ASSERT_TRUE(request.multipart) << request.content_type;
  ASSERT_TRUE(request.complete);
  ASSERT_EQ(request.parts.size(), 4u);
  const std::vector<std::string> names = {request.parts[0].name, request.parts[1].name, request.parts[2].name,
                                          request.parts[3].name};
  EXPECT_EQ(names, (std::vector<std::string>{"pc_id", "timestamp", "api_key", "clip"}));
  for (int text_part = 0; text_part < 3; ++text_part) {
    EXPECT_EQ(request.parts[text_part].filename, "") << names[text_part];
    EXPECT_EQ(request.parts[text_part].content_type, "") << names[text_part];
  }
  EXPECT_EQ(request.parts[0].content, PC_ID);

  const std::string& timestamp = request.parts[1].content;
  ASSERT_TRUE(std::regex_match(timestamp, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)"))) << timestamp;
  const auto sent = parse_utc_timestamp(timestamp);
  EXPECT_GE(sent, std::chrono::floor<std::chrono::seconds>(started)) << timestamp;
  EXPECT_LE(sent, ended) << timestamp;

  EXPECT_EQ(request.parts[2].content, API_KEY);
  const auto& clip = request.parts[3];
  EXPECT_EQ(clip.filename, file_name);
  EXPECT_EQ(clip.content_type, "video/mp4");
  EXPECT_EQ(clip.size, clip_bytes().size());
  EXPECT_TRUE(clip.content == clip_bytes()) << "the clip's bytes differ from the file's";
}

class UploadTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(log_.text().find(API_KEY), std::string::npos) << log_.text(); }

  fs::path make_clip(const std::string& name = CLIP_NAME) {
    const fs::path clip = dir_.path() / "clips" / name;
    fs::create_directories(clip.parent_path());
    orvanta_test::write_file(clip, clip_bytes());
    return clip;
  }

  std::vector<std::string> upload_lines(const fs::path& clip, const std::string& url, bool verify_tls) {
    return {"[UPLOAD] " + path_text(clip) + " -> " + url + " (verify_tls=" + (verify_tls ? "True" : "False") + ")"};
  }

  TempDir dir_;
  LogCapture log_;
};

struct AcceptanceCase {
  const char* name;
  int status;
  std::string body;
  std::string content_type;
  std::string shown_body;  // as the log line shows it
  bool accepted;
  bool redirect = false;
};

// Test names come from the rows; gtest need not print them as bytes.
void PrintTo(const AcceptanceCase& row, std::ostream* out) { *out << row.name; }

class UploadAcceptanceTest : public UploadTest, public ::testing::WithParamInterface<AcceptanceCase> {};

TEST_P(UploadAcceptanceTest, SendsTheFormAndJudgesTheReply) {
  const AcceptanceCase& row = GetParam();
  TestServer server;
  TestReply reply{row.status, row.body, row.content_type, {}};
  if (row.redirect) reply.headers.emplace_back("Location", server.url("/elsewhere.php"));
  server.set_reply(reply);
  const fs::path clip = make_clip();

  const auto started = std::chrono::system_clock::now();
  const auto result = orvanta::upload_clip(clip, {server.url(), API_KEY, false, true, PC_ID});
  const auto ended = std::chrono::system_clock::now();

  ASSERT_EQ(server.request_count(), 1u) << "a redirect must not be followed";
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  expect_clip_form(requests[0], CLIP_NAME, started, ended);

  auto expected = upload_lines(clip, server.url(), false);
  expected.push_back("[UPLOAD] " + path_text(clip) + " -> " + std::to_string(row.status) + " " + row.shown_body);
  if (row.accepted) expected.push_back("[UPLOAD] Deleted local file after success: " + path_text(clip));
  EXPECT_EQ(log_.lines(), expected);
  EXPECT_EQ(fs::exists(clip), !row.accepted);
  // What the stage gives back says the same as its lines.
  EXPECT_EQ(result.outcome, row.accepted ? orvanta::UploadOutcome::accepted : orvanta::UploadOutcome::refused);
  EXPECT_EQ(result.status, row.status);
  EXPECT_EQ(result.reply, row.shown_body);
  EXPECT_EQ(result.deleted, row.accepted);
}

// PHP's warnings come after the JSON its script printed.
const std::string PHP_WARNED_REFUSAL =
    R"({"ok": false, "error": "storage full"}<br /><b>Warning</b>:  fclose(): not a valid stream in <b>up.php</b>)";
const std::string ECHOED_KEY_BODY = std::string(R"({"ok": false, "echo": {"api_key": ")") + API_KEY + "\"}}";

INSTANTIATE_TEST_SUITE_P(
    Replies, UploadAcceptanceTest,
    ::testing::Values(
        AcceptanceCase{"OkTrue200", 200, "\r\n  {\"ok\": true} \n", "application/json", R"({"ok": true})", true},
        AcceptanceCase{"OkFalse200", 200, R"({"ok": false})", "application/json", R"({"ok": false})", false},
        AcceptanceCase{"OkTrue500", 500, R"({"ok": true})", "application/json", R"({"ok": true})", true},
        AcceptanceCase{"ObjectWithoutOk200", 200, R"({"saved": true})", "application/json", R"({"saved": true})",
                       false},
        AcceptanceCase{"OkTextFalseIsTrue200", 200, R"({"ok": "false"})", "application/json", R"({"ok": "false"})",
                       true},
        AcceptanceCase{"Empty201", 201, "", "text/plain", "", true},
        AcceptanceCase{"Html201", 201, "<html><body>Stored</body></html>\n", "text/html",
                       "<html><body>Stored</body></html>", true},
        AcceptanceCase{"NotUtf8Html404", 404, "<h1>Not found: caf\xe9</h1>", "text/html",
                       "<h1>Not found: caf\xEF\xBF\xBD</h1>", false},
        AcceptanceCase{"EmptyArray200", 200, "[]", "application/json", "[]", true},
        AcceptanceCase{"ArrayWithOk500", 500, R"([{"ok": true}])", "application/json", R"([{"ok": true}])", false},
        AcceptanceCase{"Redirect302", 302, "", "text/html", "", false, true},
        AcceptanceCase{"EchoedKeyIsHidden200", 200, ECHOED_KEY_BODY, "application/json",
                       R"({"ok": false, "echo": {"api_key": "***"}})", false},
        AcceptanceCase{"PhpWarningAfterRefusal200", 200, PHP_WARNED_REFUSAL, "text/html", PHP_WARNED_REFUSAL, false},
        AcceptanceCase{"PhpNoticeBeforeAcceptance500", 500, "<b>Notice</b>: session started<br />{\"ok\": true}",
                       "text/html", "<b>Notice</b>: session started<br />{\"ok\": true}", true},
        AcceptanceCase{"ObjectInsideHtml200", 200, R"(<html><body><pre>{"ok": false}</pre></body></html>)", "text/html",
                       R"(<html><body><pre>{"ok": false}</pre></body></html>)", false},
        AcceptanceCase{"TwoObjects200", 200, R"({"ok": true}{"ok": false})", "application/json",
                       R"({"ok": true}{"ok": false})", false}),
    [](const ::testing::TestParamInfo<AcceptanceCase>& info) { return std::string(info.param.name); });

struct TlsCase {
  const char* name;
  bool tls;
  bool verify_tls;
  bool goes_through;
};

void PrintTo(const TlsCase& row, std::ostream* out) { *out << row.name; }

class UploadTlsTest : public UploadTest, public ::testing::WithParamInterface<TlsCase> {};

TEST_P(UploadTlsTest, ChecksTheCertificateOnlyWhenAsked) {
  const TlsCase& row = GetParam();
  TestServerOptions options;
  options.tls = row.tls;
  TestServer server(options);
  const fs::path clip = make_clip();

  const auto result = orvanta::upload_clip(clip, {server.url(), API_KEY, row.verify_tls, true, PC_ID});

  const auto lines = log_.lines();
  ASSERT_GE(lines.size(), 2u) << log_.text();
  EXPECT_EQ(lines[0], upload_lines(clip, server.url(), row.verify_tls)[0]);
  if (row.goes_through) {
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(lines.back(), "[UPLOAD] Deleted local file after success: " + path_text(clip));
    EXPECT_FALSE(fs::exists(clip));
  } else {
    EXPECT_EQ(server.request_count(), 0u);
    ASSERT_EQ(lines.size(), 2u) << log_.text();
    EXPECT_EQ(lines[1].rfind("[UPLOAD] Exception while uploading " + path_text(clip) + ": ", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find("certificate"), std::string::npos) << lines[1];
    EXPECT_EQ(result.outcome, orvanta::UploadOutcome::tls);
    EXPECT_TRUE(fs::exists(clip));
  }
}

INSTANTIATE_TEST_SUITE_P(Certificates, UploadTlsTest,
                         ::testing::Values(TlsCase{"SelfSignedRefusedWhenVerifying", true, true, false},
                                           TlsCase{"SelfSignedTakenWhenNotVerifying", true, false, true},
                                           TlsCase{"PlainHttpNeedsNoCertificate", false, true, true}),
                         [](const ::testing::TestParamInfo<TlsCase>& info) { return std::string(info.param.name); });

TEST_F(UploadTest, PathWithoutAFileIsSkipped) {
  TestServer server;
  const fs::path missing = dir_.path() / "clips" / CLIP_NAME;
  const fs::path folder = dir_.path() / "folder.mp4";
  fs::create_directories(folder);

  for (const fs::path& path : {missing, folder}) {
    EXPECT_EQ(orvanta::upload_clip(path, {server.url(), API_KEY, false, true, PC_ID}).outcome,
              orvanta::UploadOutcome::no_file);
  }

  EXPECT_EQ(log_.lines(), (std::vector<std::string>{"[UPLOAD] File not found, skipping upload: " + path_text(missing),
                                                    "[UPLOAD] File not found, skipping upload: " + path_text(folder)}));
  EXPECT_EQ(server.connection_count(), 0u);
  EXPECT_TRUE(fs::is_directory(folder));
}

enum class Failure { refused, stall_in_handshake, stall_before_reply };

struct FailureCase {
  const char* name;
  Failure failure;
  const char* error_kind;
  orvanta::UploadOutcome outcome;
};

void PrintTo(const FailureCase& row, std::ostream* out) { *out << row.name; }

class UploadFailureTest : public UploadTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(UploadFailureTest, LogsTheExceptionAndKeepsTheFile) {
  const FailureCase& row = GetParam();
  std::optional<TestServer> server;
  std::string url = "http://127.0.0.1:" + std::to_string(orvanta_test::unused_local_port()) + "/api/upload.php";
  if (row.failure != Failure::refused) {
    TestServerOptions options;
    options.stall = row.failure == Failure::stall_in_handshake ? Stall::during_handshake : Stall::before_reply;
    server.emplace(options);
    url = server->url();
  }
  const fs::path clip = make_clip();

  // A shortened limit stands in for the minute the agent allows.
  const auto result = orvanta::upload_clip(clip, {url, API_KEY, false, true, PC_ID}, std::chrono::seconds(1));

  const auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 2u) << log_.text();
  EXPECT_EQ(lines[0], upload_lines(clip, url, false)[0]);
  const std::string exception_line = "[UPLOAD] Exception while uploading " + path_text(clip) + ": " + row.error_kind;
  EXPECT_EQ(lines[1].rfind(exception_line, 0), 0u) << lines[1];
  EXPECT_EQ(result.outcome, row.outcome);
  EXPECT_EQ(lines[1], "[UPLOAD] Exception while uploading " + path_text(clip) + ": " + result.error);
  EXPECT_TRUE(fs::exists(clip));
  if (row.failure == Failure::stall_in_handshake) {
    EXPECT_EQ(server->connection_count(), 1u);
    EXPECT_EQ(server->request_count(), 0u);
  }
  if (row.failure == Failure::stall_before_reply) {
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].parts.size(), 4u) << "the limit must end the wait for the reply, after the whole form";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Failures, UploadFailureTest,
    ::testing::Values(FailureCase{"ConnectionRefused", Failure::refused, "Couldn't connect to server",
                                  orvanta::UploadOutcome::wrong_address},
                      FailureCase{"StallInTlsHandshake", Failure::stall_in_handshake, "Timeout was reached",
                                  orvanta::UploadOutcome::time_out},
                      FailureCase{"StallBeforeReply", Failure::stall_before_reply, "Timeout was reached",
                                  orvanta::UploadOutcome::time_out}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// A service that trickles its reply a byte at a time: the floor of speed and
// the deadline each end the upload as a failure that says why, and the clip
// stays; a slow reply within both limits goes through. The limits are cut to
// fractions of a second; the agent's are a minute and more.
TEST_F(UploadTest, TricklingServiceIsCutOffByTheFloorOrTheDeadline) {
  using namespace std::chrono_literals;
  orvanta::UploadLimits under_floor;
  under_floor.silent_wait = 10s;
  under_floor.floor_window = 500ms;
  orvanta::UploadLimits past_deadline;
  past_deadline.silent_wait = 10s;
  past_deadline.floor_bytes_per_second = 0;
  past_deadline.slowest_bytes_per_second = 1024 * 1024;
  past_deadline.deadline_margin = 200ms;
  orvanta::UploadLimits within_limits;
  within_limits.silent_wait = 10s;
  within_limits.floor_bytes_per_second = 1;
  within_limits.floor_window = 200ms;
  struct Case {
    const char* name;
    std::chrono::milliseconds byte_interval;
    orvanta::UploadLimits limits;
    std::string error;      // how the failure line's {error} begins; empty when the clip goes through
    std::string error_end;  // and how it ends
  };
  const std::vector<Case> cases = {
      {"20 bytes a second under a floor of 1 KiB/s", 50ms, under_floor,
       "Timeout was reached: the transfer stayed under 1 KiB/s for 0.5 s", ""},
      // The deadline grows with the clip: its size is named in the reason.
      {"50 bytes a second past the deadline", 20ms, past_deadline, "Timeout was reached: not finished within ",
       ", the time allowed for " + std::to_string(clip_bytes().size()) + " bytes"},
      {"200 bytes a second within both", 5ms, within_limits, "", ""},
  };
  const std::string accepting_reply = R"({"ok": true})" + std::string(100, ' ');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServerOptions options;
    options.reply_byte_interval = c.byte_interval;
    TestServer server(options);
    // Long enough to trickle for minutes, unless the upload ends it.
    server.set_reply(TestReply{200, c.error.empty() ? accepting_reply : std::string(10000, ' '), "text/plain", {}});
    const fs::path clip = make_clip();
    const LogCapture capture;

    const auto result = orvanta::upload_clip_within(clip, {server.url(), API_KEY, false, true, PC_ID}, c.limits);

    if (c.error.empty()) {
      EXPECT_EQ(result.outcome, orvanta::UploadOutcome::accepted) << capture.text();
      EXPECT_FALSE(fs::exists(clip));
      continue;
    }
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u) << capture.text();
    EXPECT_EQ(lines[1].rfind("[UPLOAD] Exception while uploading " + path_text(clip) + ": " + c.error, 0), 0u)
        << lines[1];
    EXPECT_TRUE(lines[1].size() >= c.error_end.size() &&
                lines[1].compare(lines[1].size() - c.error_end.size(), c.error_end.size(), c.error_end) == 0)
        << lines[1];
    EXPECT_EQ(result.outcome, orvanta::UploadOutcome::time_out);
    EXPECT_TRUE(fs::exists(clip));
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

// Services that answer in ways the agent must survive: a reply too large to
// keep or log, the key echoed back in each form a service may write it, a key
// short enough to stand inside ordinary words, and secrets in the URL.
TEST_F(UploadTest, HostileRepliesAreCutAndNoSecretReachesTheLog) {
  const std::string odd_key = "Ab/cd\xC3\xA9 +&=key";  // a slash, a non-ASCII letter, a blank, form characters
  const std::string huge(4u << 20, 'x');
  const std::string padded_refusal = R"({"ok": false, "pad": ")" + std::string(100 * 1024, 'p') + "\"}";
  struct Case {
    const char* name;
    std::string api_key;
    int status;
    std::string body;
    std::string shown_body;
    bool accepted;
    std::string credentials = "";   // written into the URL
    std::string query = "";         // added to the URL
    std::string shown_query = "";   // the query as the log shows it
    std::string other_secret = "";  // what else must not show
  };
  const std::vector<Case> cases = {
      {"4 MiB reply: 2,000 characters logged", API_KEY, 200, huge,
       std::string(2000, 'x') + " ... (4194304 bytes in all)", true},
      {"JSON object cut at 64 KiB is refused (200)", API_KEY, 200, padded_refusal,
       R"({"ok": false, "pad": ")" + std::string(2000 - 22, 'p') + " ... (102424 bytes in all)", false},
      {"JSON object cut at 64 KiB is refused (500)", API_KEY, 500, padded_refusal,
       R"({"ok": false, "pad": ")" + std::string(2000 - 22, 'p') + " ... (102424 bytes in all)", false},
      {"key as sent", odd_key, 200, R"({"ok": false, "api_key": ")" + odd_key + "\"}",
       R"({"ok": false, "api_key": "***"})", false},
      {"key JSON-escaped", odd_key, 200, R"({"ok": false, "api_key": "Ab\/cd\u00e9 +&=key"})",
       R"({"ok": false, "api_key": "***"})", false},
      {"key JSON-escaped, upper-case hex", odd_key, 200, R"({"ok": false, "api_key": "Ab\/cd\u00E9 +&=key"})",
       R"({"ok": false, "api_key": "***"})", false},
      {"key percent-encoded", odd_key, 403, "denied: api_key=Ab%2Fcd%C3%A9%20%2B%26%3Dkey", "denied: api_key=***",
       false},
      {"key form-encoded", odd_key, 403, "api_key=Ab%2fcd%c3%a9+%2B%26%3Dkey&pc_id=office_pc_1",
       "api_key=***&pc_id=office_pc_1", false},
      {"short key hidden only where it stands whole", "k", 200, R"({"ok": true, "key": "k", "kk": "k1"})",
       R"({"ok": true, "key": "***", "kk": "k1"})", true},
      {"key split by a line break", API_KEY, 403, "denied: k3y-7f2c\r\n91d0e4b8", "denied: ***", false},
      {"key with quoted-printable soft breaks", API_KEY, 403, "api_key=3Dk3y-7f=\r\n2c91d0=\ne4b8", "api_key=3D***",
       false},
      {"key configured with blanks, echoed trimmed", std::string("  ") + API_KEY + " ", 200,
       std::string(R"({"ok": false, "api_key": ")") + API_KEY + "\"}", R"({"ok": false, "api_key": "***"})", false},
      {"key as HTML entities", API_KEY, 403, "<p>api_key: &#107;3y&#x2d;7f2c91d0e4b8</p>", "<p>api_key: ***</p>",
       false},
      {"credentials in the URL", API_KEY, 200, R"({"ok": true})", R"({"ok": true})", true, "user:pa55w0rd", "", "",
       "pa55w0rd"},
      {"key in the URL's query", API_KEY, 200, R"({"ok": true, "url": "/api/upload.php?api_key=q-7e1f0c9a&pc=1"})",
       R"({"ok": true, "url": "/api/upload.php?api_key=***&pc=1"})", true, "", "?api_key=q-7e1f0c9a&pc=1",
       "?api_key=***&pc=1", "q-7e1f0c9a"},
  };
  TestServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.set_reply(TestReply{c.status, c.body, "text/plain", {}});
    std::string url = server.url() + c.query;
    if (!c.credentials.empty()) url.insert(url.find("://") + 3, c.credentials + "@");
    const fs::path clip = make_clip();
    const LogCapture capture;
    orvanta::upload_clip(clip, {url, c.api_key, false, true, PC_ID});
    std::string shown_url = server.url() + c.shown_query;
    if (!c.credentials.empty()) shown_url.insert(shown_url.find("://") + 3, "***@");
    std::vector<std::string> expected = {
        "[UPLOAD] " + path_text(clip) + " -> " + shown_url + " (verify_tls=False)",
        "[UPLOAD] " + path_text(clip) + " -> " + std::to_string(c.status) + " " + c.shown_body};
    if (c.accepted) expected.push_back("[UPLOAD] Deleted local file after success: " + path_text(clip));
    EXPECT_EQ(capture.lines(), expected);
    if (!c.other_secret.empty()) {
      EXPECT_EQ(capture.text().find(c.other_secret), std::string::npos);
    }
    fs::remove(clip);
  }

  // A failure's text shows no credentials either.
  const std::string refused_url =
      "http://user:pa55w0rd@127.0.0.1:" + std::to_string(orvanta_test::unused_local_port()) + "/api/upload.php";
  const LogCapture capture;
  orvanta::upload_clip(make_clip(), {refused_url, API_KEY, false, true, PC_ID});
  ASSERT_EQ(capture.lines().size(), 2u) << capture.text();
  EXPECT_NE(capture.lines()[0].find("http://***@127.0.0.1:"), std::string::npos) << capture.text();
  EXPECT_EQ(capture.text().find("pa55w0rd"), std::string::npos) << capture.text();
}

TEST_F(UploadTest, AcceptedClipStaysWhenDeletingIsOff) {
  TestServer server;
  const fs::path clip = make_clip();

  orvanta::upload_clip(clip, {server.url(), API_KEY, false, false, PC_ID});

  auto expected = upload_lines(clip, server.url(), false);
  expected.push_back("[UPLOAD] " + path_text(clip) + R"( -> 200 {"ok": true})");
  EXPECT_EQ(log_.lines(), expected);
  EXPECT_TRUE(fs::exists(clip));
}

// A link put in the clip's place is never followed: what it leads to is not
// sent, and neither it nor the link is deleted.
TEST_F(UploadTest, LinkInTheClipsPlaceIsNotFollowed) {
  TestServer server;
  const fs::path elsewhere = dir_.path() / "private.txt";
  orvanta_test::write_file(elsewhere, "not a clip");
  const fs::path clip = dir_.path() / "clips" / CLIP_NAME;
  fs::create_directories(clip.parent_path());
  std::error_code link_error;
  fs::create_symlink(elsewhere, clip, link_error);
  if (link_error) GTEST_SKIP() << "no symbolic link can be made here: " << link_error.message();

  EXPECT_EQ(orvanta::upload_clip(clip, {server.url(), API_KEY, false, true, PC_ID}).outcome,
            orvanta::UploadOutcome::no_file);

  EXPECT_EQ(log_.lines(),
            std::vector<std::string>{"[UPLOAD] Not a file but a symbolic link, skipping upload: " + path_text(clip)});
  EXPECT_EQ(server.connection_count(), 0u);
  EXPECT_TRUE(fs::is_symlink(clip));
  EXPECT_EQ(orvanta_test::read_file(elsewhere), "not a clip");
}

// What is put in the clip's place while the service answers (a folder that
// nobody can remove as a file, another file, a link) is not the file that
// was sent, and stays.
TEST_F(UploadTest, WhatTookTheClipsPlaceDuringTheUploadIsNotDeleted) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows makes no new file in the place of one that the upload still has open";
#endif
  enum class Swap { folder, file, link };
  for (const Swap swap : {Swap::folder, Swap::file, Swap::link}) {
    SCOPED_TRACE(static_cast<int>(swap));
    TestServer server;
    const fs::path clip = make_clip();
    const fs::path elsewhere = dir_.path() / "elsewhere.mp4";
    orvanta_test::write_file(elsewhere, "another file");
    bool swapped = true;
    server.on_request([&](const ReceivedRequest&) {
      std::error_code error;
      fs::remove(clip, error);
      if (swap == Swap::folder) {
        fs::create_directories(clip, error);
        orvanta_test::write_file(clip / "inside", "x");
      } else if (swap == Swap::file) {
        fs::copy_file(elsewhere, clip, error);
      } else {
        fs::create_symlink(elsewhere, clip, error);
      }
      swapped = !error;
    });
    const std::size_t before = log_.lines().size();

    const orvanta::UploadResult result = orvanta::upload_clip(clip, {server.url(), API_KEY, false, true, PC_ID});

    if (!swapped && swap == Swap::link) GTEST_SKIP() << "no symbolic link can be made here";
    ASSERT_TRUE(swapped);
    EXPECT_EQ(result.outcome, orvanta::UploadOutcome::accepted);
    EXPECT_FALSE(result.deleted);
    const auto lines = log_.lines();
    ASSERT_EQ(lines.size(), before + 3) << log_.text();
    EXPECT_EQ(lines.back(),
              "[UPLOAD] Could not delete local file " + path_text(clip) + ": it is no longer the file that was sent");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].parts[3].content, clip_bytes()) << "the file opened is the one sent";
    EXPECT_TRUE(fs::exists(fs::symlink_status(clip)));
    EXPECT_EQ(orvanta_test::read_file(elsewhere), "another file");
    fs::remove_all(clip);
  }
}

}  // namespace
