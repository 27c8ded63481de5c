// The upload receiver deployed as docs/deploy/ ships it: nginx from the
// system, started here on 127.0.0.1 with a throwaway certificate and a
// configuration of its own made from the shipped site file (only ports and
// paths changed), in front of the receiver; and the systemd unit, which no
// test can start, checked by systemd's own reader and against the README's
// steps.
#include <httplib.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform.h"
#include "receiver_clients.h"
#include "test_end_to_end_support.h"
#include "test_support.h"
#include "upload.h"

namespace {

using namespace orvanta_test;
using ::testing::HasSubstr;

const std::filesystem::path DEPLOY_DIR = std::filesystem::path(ORVANTA_SOURCE_DIR) / "docs" / "deploy";
const std::string KEY = "receiver-deploy-key-3d90";
const std::string VIEWER = "viewer";
const std::string PASSWORD = "gallery-password-8e2f";
const std::string CLIP_NAME = "office_pc_1_20250314_081502_h264.mp4";

// `text` with `from` replaced by `to`, which must stand in it exactly once:
// a site file changed so that the test no longer fits fails here.
std::string replace_once(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << "not in the site file: " << from;
  EXPECT_EQ(text.find(from, at + 1), std::string::npos) << "twice in the site file: " << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// The receiver's options as the unit starts it, but for where it listens
// and stores, which the tests choose.
std::vector<std::string> unit_receiver_options() {
  const std::string unit = read_file(DEPLOY_DIR / "orvanta-receiver.service");
  std::smatch found;
  EXPECT_TRUE(std::regex_search(unit, found, std::regex("\\nExecStart=[^ \\n]+ ([^\\n]*)")));
  std::istringstream words(found[1].str());
  std::vector<std::string> options;
  for (std::string word; words >> word;) {
    if (word == "--listen" || word == "--port" || word == "--storage") {
      words >> word;
    } else {
      options.push_back(word);
    }
  }
  return options;
}

// The status of an HTTP answer, and its body.
int status_of(const std::string& answer) {
  return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : 0;
}
std::string body_of(const std::string& answer) {
  const auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

// The regular files under `folder`, which nginx makes as it needs them.
std::vector<std::string> files_under(const std::filesystem::path& folder) {
  std::vector<std::string> files;
  std::error_code missing;
  for (std::filesystem::recursive_directory_iterator entry(folder, missing), end; !missing && entry != end;
       entry.increment(missing)) {
    if (entry->is_regular_file()) files.push_back(entry->path().string());
  }
  return files;
}

std::string run_text(const std::filesystem::path& program, const std::vector<std::string>& args) {
  const auto result = platform::run_program(program, args);
  EXPECT_TRUE(result.started && result.exit_status == 0) << program << ": " << result.error << result.stderr_text;
  return result.stdout_text;
}

// nginx on 127.0.0.1 with the shipped site in front of `receiver_port`, in
// a folder of its own (its pid file, logs and buffers there), stopped with
// the object.
struct Nginx {
  std::unique_ptr<ChildProcess> process;
  int port = 0;        // HTTPS
  int plain_port = 0;  // HTTP
  std::string base_url;
};

Nginx start_nginx(const std::filesystem::path& folder, int receiver_port) {
  const Certificate certificate = make_throwaway_certificate(folder);
  const auto password_file = folder / "htpasswd";
  // As the README makes it, the password given on the command line here.
  const std::string hash = run_text("/usr/bin/openssl", {"passwd", "-6", PASSWORD});
  write_file(password_file, VIEWER + ":" + hash);

  std::string site = read_file(DEPLOY_DIR / "orvanta-receiver.nginx");
  site = replace_once(site, "server 127.0.0.1:8611;", "server 127.0.0.1:" + std::to_string(receiver_port) + ";");
  site = replace_once(site, "/etc/letsencrypt/live/clips.example.org/fullchain.pem", certificate.cert_file.string());
  site = replace_once(site, "/etc/letsencrypt/live/clips.example.org/privkey.pem", certificate.key_file.string());
  site = replace_once(site, "/etc/nginx/orvanta-receiver.htpasswd", password_file.string());

  Nginx nginx;
  // nginx takes no port 0: a free one is picked and tried, again when
  // another program took it in between.
  for (int attempt = 0; attempt < 5 && !nginx.process; ++attempt) {
    nginx.port = free_port();
    nginx.plain_port = free_port();
    // The tests reach nginx on 127.0.0.1 only.
    std::string listening =
        replace_once(site, "listen 443 ssl;", "listen 127.0.0.1:" + std::to_string(nginx.port) + " ssl;");
    listening = replace_once(listening, "listen 80;", "listen 127.0.0.1:" + std::to_string(nginx.plain_port) + ";");
    listening = replace_once(listening, "listen [::]:443 ssl;", "");
    listening = replace_once(listening, "listen [::]:80;", "");
    const std::string folder_text = folder.string() + "/";
    const passwd* user = getpwuid(geteuid());
    // Run as root (as CI runs) nginx would hand its worker to "nobody",
    // which may not enter this folder; as anyone else it stays that user.
    write_file(folder / "nginx.conf", std::string(geteuid() == 0 ? "user " + std::string(user->pw_name) + ";\n" : "") +
                                          "daemon off;\nworker_processes 1;\npid " + folder_text +
                                          "nginx.pid;\nerror_log stderr notice;\n"
                                          "events { worker_connections 1024; }\n"
                                          "http {\n  access_log " +
                                          folder_text + "access.log;\n  client_body_temp_path " + folder_text +
                                          "body;\n  proxy_temp_path " + folder_text + "proxy;\n  fastcgi_temp_path " +
                                          folder_text + "fastcgi;\n  uwsgi_temp_path " + folder_text +
                                          "uwsgi;\n  scgi_temp_path " + folder_text + "scgi;\n" + listening + "}\n");
    auto process = std::make_unique<ChildProcess>(
        "/usr/sbin/nginx", std::vector<std::string>{"-p", folder_text, "-c", (folder / "nginx.conf").string(), "-e",
                                                    (folder / "early-error.log").string()});
    // Its listening sockets are open before it starts its worker.
    if (process->wait_for_output(
            [](const std::string& output) { return output.find("start worker process ") != std::string::npos; })) {
      nginx.process = std::move(process);
    } else {
      EXPECT_THAT(process->output(), HasSubstr("Address already in use")) << "nginx did not start";
    }
  }
  nginx.base_url = "https://127.0.0.1:" + std::to_string(nginx.port);
  return nginx;
}

httplib::Client gallery_client(const Nginx& nginx) {
  httplib::Client client(nginx.base_url);
  client.enable_server_certificate_verification(false);
  return client;
}

class DeployedReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    receiver = start_receiver(root.path() / "storage", KEY, unit_receiver_options());
    ASSERT_TRUE(receiver.process);
    std::filesystem::create_directories(root.path() / "nginx");
    nginx = start_nginx(root.path() / "nginx", receiver.port);
    ASSERT_TRUE(nginx.process);
  }

  // The agent's own upload of a clip through nginx; its log.
  std::string upload_through_nginx(const std::string& content) {
    const auto clips = root.path() / "clips";
    std::filesystem::create_directories(clips);
    write_file(clips / CLIP_NAME, content);
    LogCapture log;
    orvanta::upload_clip(clips / CLIP_NAME, {nginx.base_url + "/api/upload.php", KEY, false, true, "office_pc_1"},
                         std::chrono::seconds(30));
    return log.text();
  }

  // A request on a connection of its own from `from_address`, with the
  // gallery's password when `with_password`; its answer.
  std::string ask(const std::string& request, const std::string& from_address, bool with_password = false) {
    RawConnection connection(nginx.port, true, from_address);
    EXPECT_TRUE(connection.connected());
    const std::string password = with_password ? password_header() : "";
    connection.send_text(request.substr(0, request.find("\r\n") + 2) + password +
                         request.substr(request.find("\r\n") + 2));
    return connection.read_answer(PROGRAM_WAIT_LIMIT).value_or("");
  }

  // The gallery's password as a header line.
  static std::string password_header() {
    return "Authorization: " + httplib::make_basic_authentication_header(VIEWER, PASSWORD).second + "\r\n";
  }

  TempDir root;
  Receiver receiver;
  Nginx nginx;
};

TEST_F(DeployedReceiverTest, TakesUploadsWithTheirKeyAndShowsTheGalleryOnlyWithThePassword) {
  const std::string content = std::string(3 * 1024 * 1024, 'c') + "end";
  EXPECT_THAT(upload_through_nginx(content), HasSubstr(" -> 200 {\"ok\":true,\"stored\":\"office_pc_1/" + CLIP_NAME));
  EXPECT_EQ(read_file(root.path() / "storage" / "office_pc_1" / CLIP_NAME), content);

  const std::string clip_address = "/clips/office_pc_1/" + CLIP_NAME;
  for (const std::string address : {"/", "/api/gallery-version", clip_address.c_str()}) {
    SCOPED_TRACE(address);
    auto client = gallery_client(nginx);
    const auto without = client.Get(address);
    ASSERT_TRUE(without) << httplib::to_string(without.error());
    EXPECT_EQ(without->status, 401);
    client.set_basic_auth(VIEWER, "not-the-password");
    const auto wrong = client.Get(address);
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 401);
    client.set_basic_auth(VIEWER, PASSWORD);
    const auto with = client.Get(address);
    ASSERT_TRUE(with);
    EXPECT_EQ(with->status, 200);
    if (address == "/") {
      EXPECT_THAT(with->body, HasSubstr("data-name=\"" + CLIP_NAME + "\""));
    } else if (address == clip_address) {
      EXPECT_TRUE(with->body == content);
    }
  }
  auto client = gallery_client(nginx);
  client.set_basic_auth(VIEWER, PASSWORD);
  const auto part = client.Get(clip_address, {{"Range", "bytes=0-2"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "ccc");
}

// What nginx refuses itself is answered in JSON, as the receiver answers:
// a body over its limit, and the receiver away.
TEST_F(DeployedReceiverTest, AnswersItsOwnRefusalsInJson) {
  struct Case {
    std::string what;
    std::string request;
    int status;
    std::string error;
  };
  const std::string too_large = "the body is larger than this address takes (512 MiB for an upload)";
  const std::string away = "the upload receiver is not answering; try again shortly";
  const std::string upload_headers =
      "POST /api/upload.php HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=b\r\n";
  const std::vector<Case> cases = {
      {"upload over 512 MiB", upload_headers + "Content-Length: 536870913\r\n\r\n", 413, too_large},
      {"page with a body", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2000\r\n\r\n", 413, too_large},
      {"upload, receiver away", upload_headers + "Content-Length: 0\r\n\r\n", 502, away},
      {"page, receiver away", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 502, away},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.what);
    if (item.status == 502) receiver.process.reset();
    const std::string answer = ask(item.request, "127.0.0.1", true);
    EXPECT_EQ(status_of(answer), item.status) << answer;
    EXPECT_THAT(answer, HasSubstr("\r\nContent-Type: application/json\r\n"));
    EXPECT_EQ(body_of(answer), "{\"ok\":false,\"error\":\"" + item.error + "\"}");
  }
}

// The gallery's password can be tried 10 times a second from one address,
// after a burst of 200: past that the right one is refused as well, so that
// guessing goes no faster, while other addresses are served.
TEST_F(DeployedReceiverTest, LimitsTriesOfTheGallerysPassword) {
  constexpr int TRIES = 600;
  RawConnection connection(nginx.port, true, "127.0.0.7");
  ASSERT_TRUE(connection.connected());
  // Every other one with the right password.
  std::string tries;
  for (int i = 0; i < TRIES; ++i) {
    const std::string password = i % 2 ? PASSWORD : "guess-" + std::to_string(i);
    tries += "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " +
             httplib::make_basic_authentication_header(VIEWER, password).second + "\r\n\r\n";
  }
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(connection.send_text(tries));
  std::map<int, int> statuses, statuses_of_the_right_one;
  for (int i = 0; i < TRIES; ++i) {
    const auto answer = connection.read_answer(PROGRAM_WAIT_LIMIT);
    ASSERT_TRUE(answer) << i;
    ++statuses[status_of(*answer)];
    if (i % 2) ++statuses_of_the_right_one[status_of(*answer)];
    if (status_of(*answer) == 429) {
      EXPECT_EQ(body_of(*answer),
                "{\"ok\":false,\"error\":\"too many requests from this address; try again shortly\"}");
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(statuses[200] + statuses[401] + statuses[429], TRIES);
  EXPECT_LE(statuses[200] + statuses[401], 200 + 1 + 10 * seconds);
  EXPECT_GT(statuses_of_the_right_one[429], 0) << seconds << " s";

  const std::string page = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(status_of(ask(page, "127.0.0.8", true)), 200);
}

// Plain HTTP sends every address to HTTPS; every HTTPS answer, nginx's
// own refusals too, tells the browser to come back over HTTPS only.
TEST_F(DeployedReceiverTest, ServesHttpsOnly) {
  RawConnection plain(nginx.plain_port);
  ASSERT_TRUE(plain.connected());
  ASSERT_TRUE(plain.send_text("GET /clips/pc1/clip.mp4?at=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  const auto redirect = plain.read_answer(PROGRAM_WAIT_LIMIT);
  ASSERT_TRUE(redirect);
  EXPECT_EQ(status_of(*redirect), 301) << *redirect;
  EXPECT_THAT(*redirect, HasSubstr("\r\nLocation: https://127.0.0.1/clips/pc1/clip.mp4?at=1\r\n"));

  const std::string hsts = "\r\nStrict-Transport-Security: max-age=31536000\r\n";
  const std::string page = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const std::string with_password = ask(page, "127.0.0.1", true);
  EXPECT_EQ(status_of(with_password), 200);
  EXPECT_THAT(with_password, HasSubstr(hsts));
  const std::string without_password = ask(page, "127.0.0.1");
  EXPECT_EQ(status_of(without_password), 401);
  EXPECT_THAT(without_password, HasSubstr(hsts));
  std::string upload_burst;
  for (int i = 0; i < 100; ++i) {
    upload_burst += "POST /api/upload.php HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
  }
  RawConnection connection(nginx.port, true, "127.0.0.6");
  ASSERT_TRUE(connection.send_text(upload_burst));
  std::string refused;
  for (int i = 0; i < 100 && status_of(refused) != 429; ++i) {
    refused = connection.read_answer(PROGRAM_WAIT_LIMIT).value_or("");
  }
  EXPECT_EQ(status_of(refused), 429);
  EXPECT_THAT(refused, HasSubstr(hsts));
}

// The receiver's log names the client nginx serves, not nginx, and not the
// address a client puts in its own X-Forwarded-For.
TEST_F(DeployedReceiverTest, LogsTheClientsAddress) {
  const std::string page =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Forwarded-For: 203.0.113.7\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(status_of(ask(page, "127.0.0.5", true)), 200);
  EXPECT_TRUE(receiver.process->wait_for_output([](const std::string& output) {
    return output.find("[RECEIVER] 127.0.0.5 via 127.0.0.1 GET / -> 200\n") != std::string::npos;
  })) << receiver.process->output();
  EXPECT_THAT(receiver.process->output(), ::testing::Not(HasSubstr("203.0.113.7")));
}

// nginx holds slow headers itself and hands the receiver whole headers
// only, and a slow upload's body goes on to the receiver, which holds it to
// its own floor: 150 clients sending their headers a byte at a time reach
// the receiver not at all, 150 stalled uploads from 15 addresses are cut off
// by the receiver, and the gallery and an upload through nginx are answered
// beside them.
TEST_F(DeployedReceiverTest, SlowClientsStayWithNginx) {
  constexpr int EACH = 150;
  constexpr int UPLOADS_PER_ADDRESS = 10;
  const UploadForm slow_form = upload_form_text("slow_pc", KEY, "slow.mp4", std::string(100000, 's'));
  std::vector<std::unique_ptr<RawConnection>> slow_headers, slow_bodies;
  for (int i = 0; i < EACH; ++i) {
    slow_headers.push_back(std::make_unique<RawConnection>(nginx.port, true));
    ASSERT_TRUE(slow_headers.back()->connected());
    ASSERT_TRUE(slow_headers.back()->send_text("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "));
    const std::string address = "127.0.0." + std::to_string(2 + i / UPLOADS_PER_ADDRESS);
    slow_bodies.push_back(std::make_unique<RawConnection>(nginx.port, true, address));
    ASSERT_TRUE(slow_bodies.back()->connected());
    ASSERT_TRUE(slow_bodies.back()->send_text(slow_form.headers() + slow_form.before_file));
  }
  // One more byte each: they are under way, and far slower than any client.
  // (nginx may have dropped a header that took it longer than 10 s already.)
  for (const auto& connection : slow_headers) connection->send_text("x");
  for (const auto& connection : slow_bodies) connection->send_text("x");

  auto client = gallery_client(nginx);
  client.set_basic_auth(VIEWER, PASSWORD);
  client.set_read_timeout(std::chrono::seconds(30));
  const auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_THAT(upload_through_nginx("recorded bytes"), HasSubstr(" -> 200 {\"ok\":true"));
  // No slow header was answered; a slow body only by the receiver's refusal.
  int headers_answered = 0;
  for (const auto& connection : slow_headers) {
    if (connection->readable_now())
      headers_answered += connection->read_some(1, std::chrono::seconds(1))->empty() ? 0 : 1;
  }
  EXPECT_EQ(headers_answered, 0);
  for (const auto& connection : slow_bodies) {
    const auto answer = connection->read_answer(PROGRAM_WAIT_LIMIT);
    ASSERT_TRUE(answer);
    EXPECT_THAT(body_of(*answer), ::testing::StartsWith("{\"ok\":false,\"error\":\"the form could not be read"))
        << *answer;
  }

  // The receiver saw the gallery and the upload, the bodies it cut off, and
  // none of the slow headers. Each line is written once its answer is sent.
  std::map<std::string, int> requests;
  const auto count_requests = [&requests](const std::string& output) {
    requests.clear();
    for (const auto& line : split_lines(output)) {
      for (const std::string request : {"GET / -> 200", "POST /api/upload.php -> 200", "POST /api/upload.php -> 400"}) {
        requests[request] += line.find(request) != std::string::npos ? 1 : 0;
      }
    }
    return requests["POST /api/upload.php -> 400"] >= EACH;
  };
  EXPECT_TRUE(receiver.process->wait_for_output(count_requests)) << receiver.process->output();
  EXPECT_EQ(requests,
            (std::map<std::string, int>{
                {"GET / -> 200", 1}, {"POST /api/upload.php -> 200", 1}, {"POST /api/upload.php -> 400", EACH}}));
  EXPECT_THAT(receiver.process->output(), ::testing::Not(HasSubstr("unreadable request")));
}

// nginx passes an upload on as it comes, so that the receiver refuses one
// without the key, or one it cannot bound, within its first 128 KiB, and nothing
// of it is ever written to nginx's temporary files or the receiver's.
TEST_F(DeployedReceiverTest, KeepsNothingOfAnUploadWithoutTheKey) {
  const std::string file(8 * 1024 * 1024, 'v');
  UploadForm chunked = upload_form_text("pc1", KEY, "clip.mp4", file);
  struct Case {
    std::string what;
    std::string headers;
    UploadForm form;
    int status;
    std::string error;
  };
  const UploadForm wrong_key = upload_form_text("pc1", "guessed-key-0000", "clip.mp4", file);
  const UploadForm no_key = upload_form_text("pc1", "", "clip.mp4", file);
  const std::string chunked_headers =
      std::regex_replace(chunked.headers(), std::regex("Content-Length: \\d+"), "Transfer-Encoding: chunked");
  const std::vector<Case> cases = {
      {"wrong key", wrong_key.headers(), wrong_key, 401, "wrong api_key"},
      {"no key", no_key.headers(), no_key, 400, "missing form field: api_key, which comes before the clip"},
      {"chunked", chunked_headers, chunked, 411, "a chunked body is not taken: send the form with a Content-Length"},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.what);
    RawConnection connection(nginx.port, true);
    ASSERT_TRUE(connection.connected());
    std::string sent = item.form.before_file + item.form.file.substr(0, 1024 * 1024);
    if (item.headers != item.form.headers()) sent = std::to_string(sent.size()) + "\r\n" + sent + "\r\n";
    ASSERT_TRUE(connection.send_text(item.headers + sent));
    // Answered while the most of its body is still to come.
    const auto answer = connection.read_answer(PROGRAM_WAIT_LIMIT);
    ASSERT_TRUE(answer);
    EXPECT_EQ(status_of(*answer), item.status) << *answer;
    EXPECT_EQ(body_of(*answer), "{\"ok\":false,\"error\":\"" + item.error + "\"}");
    EXPECT_THAT(files_under(root.path() / "nginx" / "body"), ::testing::IsEmpty());
    EXPECT_THAT(files_under(root.path() / "storage" / ".incoming"), ::testing::IsEmpty());
  }
}

// One address may have 32 requests under way at once, and send 10 uploads
// a second after a burst of 50; past that it gets 429, in JSON, at once,
// while other addresses are served.
TEST_F(DeployedReceiverTest, LimitsWhatOneAddressHoldsAndAsks) {
  // Each holds its place in nginx: it has the password, and nginx waits
  // for the body it announces before it passes the request on.
  const std::string held = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + password_header() + "Content-Length: 1000\r\n\r\n";
  std::vector<std::unique_ptr<RawConnection>> holding;
  for (int i = 0; i < 32; ++i) {
    holding.push_back(std::make_unique<RawConnection>(nginx.port, true, "127.0.0.2"));
    ASSERT_TRUE(holding.back()->connected());
    ASSERT_TRUE(holding.back()->send_text(held));
  }
  // Once nginx has read all their headers, the next one is refused.
  const std::string page = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::string refused;
  for (const auto deadline = std::chrono::steady_clock::now() + PROGRAM_WAIT_LIMIT;
       status_of(refused) != 429 && std::chrono::steady_clock::now() < deadline;) {
    for (const auto& connection : holding) ASSERT_TRUE(connection->send_text("b"));
    refused = ask(page, "127.0.0.2", true);
    ASSERT_THAT(status_of(refused), ::testing::AnyOf(200, 429)) << refused;
  }
  EXPECT_EQ(status_of(refused), 429) << refused;
  EXPECT_THAT(refused, HasSubstr("\r\nContent-Type: application/json\r\n"));
  EXPECT_THAT(refused, HasSubstr("\r\nRetry-After: 5\r\n"));
  EXPECT_EQ(body_of(refused), "{\"ok\":false,\"error\":\"too many requests from this address; try again shortly\"}");
  EXPECT_EQ(status_of(ask(page, "127.0.0.3", true)), 200);

  // Uploads one after another on one connection, as fast as nginx answers:
  // the burst and what the rate gave back while they came pass, the rest
  // are refused.
  constexpr int UPLOADS = 600;
  RawConnection connection(nginx.port, true, "127.0.0.4");
  ASSERT_TRUE(connection.connected());
  const std::string empty_upload =
      "POST /api/upload.php HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=b\r\n"
      "Content-Length: 0\r\n\r\n";
  std::string uploads;
  for (int i = 0; i < UPLOADS; ++i) uploads += empty_upload;
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(connection.send_text(uploads));
  std::map<int, int> statuses;
  for (int i = 0; i < UPLOADS; ++i) {
    const auto answer = connection.read_answer(PROGRAM_WAIT_LIMIT);
    ASSERT_TRUE(answer) << i;
    ++statuses[status_of(*answer)];
    if (status_of(*answer) == 429) {
      EXPECT_THAT(body_of(*answer), HasSubstr("too many requests from this address"));
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(statuses[200] + statuses[400] + statuses[429], UPLOADS);
  EXPECT_LE(statuses[400], 50 + 1 + 10 * seconds);
  EXPECT_GT(statuses[429], 0) << seconds << " s";
}

// The README and the service's pages, where the steps of the deployment
// are written.
std::string service_docs() {
  std::string text = read_file(std::filesystem::path(ORVANTA_SOURCE_DIR) / "README.md");
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(ORVANTA_SOURCE_DIR) / "docs" / "service")) {
    if (entry.path().extension() == ".md") text += read_file(entry.path());
  }
  return text;
}

// The unit, with the receiver just built in place of the installed one.
std::filesystem::path unit_for_built_receiver(const std::filesystem::path& folder) {
  const std::string unit = read_file(DEPLOY_DIR / "orvanta-receiver.service");
  const auto file = folder / "orvanta-receiver.service";
  write_file(file, replace_once(unit, "/usr/local/bin/orvanta_upload_receiver ",
                                (program_dir() / "orvanta_upload_receiver").string() + " "));
  return file;
}

// The unit names the user, the key's file and the program the README's
// steps make, and systemd's own reader finds nothing wrong in it.
TEST(DeployedReceiverUnit, NamesWhatTheReadmeMakesAndReadsCleanly) {
  const std::string unit = read_file(DEPLOY_DIR / "orvanta-receiver.service");
  const std::string readme = service_docs();
  const auto setting = [&](const std::string& name) {
    std::smatch found;
    EXPECT_TRUE(std::regex_search(unit, found, std::regex("\\n" + name + "=([^ \\n]+)"))) << name;
    return found[1].str();
  };
  const std::string user = setting("User");
  const std::string environment_file = setting("EnvironmentFile");
  const std::string program = setting("ExecStart");
  EXPECT_EQ(user, "orvanta-receiver");
  EXPECT_EQ(setting("Group"), user);
  // The user the steps make, the key's file they write and the program they
  // install are the unit's.
  EXPECT_TRUE(std::regex_search(readme, std::regex("\\n *useradd --system [^\\n]* " + user + "\\n"))) << user;
  for (const std::string& named :
       {"-o " + user, "> " + environment_file, std::string("/usr/local/bin/orvanta_upload_receiver\n"),
        std::string("docs/deploy/orvanta-receiver.service")}) {
    EXPECT_NE(readme.find(named), std::string::npos) << "the README does not name " << named;
  }
  EXPECT_EQ(program, "/usr/local/bin/orvanta_upload_receiver");

  const TempDir folder;
  const auto checked = platform::run_program("/usr/bin/systemd-analyze",
                                             {"verify", "--man=no", unit_for_built_receiver(folder.path()).string()});
  ASSERT_TRUE(checked.started) << checked.error;
  EXPECT_EQ(checked.exit_status, 0);
  EXPECT_EQ(checked.stdout_text + checked.stderr_text, "");
}

// systemd rates the unit's sandbox no worse than the service's page says.
TEST(DeployedReceiverUnit, IsSandboxedAsTheDocsSay) {
  std::smatch documented;
  const std::string docs = read_file(std::filesystem::path(ORVANTA_SOURCE_DIR) / "docs" / "service" / "deployment.md");
  ASSERT_TRUE(std::regex_search(docs, documented, std::regex("overall exposure of (\\d+\\.\\d)")));
  const TempDir folder;
  const auto rated = platform::run_program(
      "/usr/bin/systemd-analyze", {"security", "--offline=true", unit_for_built_receiver(folder.path()).string()});
  ASSERT_TRUE(rated.started) << rated.error;
  std::smatch found;
  ASSERT_TRUE(std::regex_search(rated.stdout_text, found, std::regex("Overall exposure level for [^:]+: (\\d+\\.\\d)")))
      << rated.stdout_text << rated.stderr_text;
  EXPECT_LE(std::stod(found[1].str()), std::stod(documented[1].str())) << rated.stdout_text;
}

}  // namespace
