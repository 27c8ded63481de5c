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

#include <filesystem>
#include <memory>
#include <regex>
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
  int port = 0;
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
    const std::string listening =
        replace_once(site, "listen 443 ssl;", "listen 127.0.0.1:" + std::to_string(nginx.port) + " ssl;");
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
    receiver = start_receiver(root.path() / "storage", KEY);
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

// nginx holds slow clients itself and passes the receiver whole requests
// only: 300 of them, a byte a second on their headers or on an upload's
// body, reach the receiver not at all, while the gallery and an upload
// through nginx are answered.
TEST_F(DeployedReceiverTest, SlowClientsStayWithNginx) {
  constexpr int EACH = 150;
  const UploadForm slow_form = upload_form_text("slow_pc", KEY, "slow.mp4", std::string(100000, 's'));
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < EACH; ++i) {
    slow.push_back(std::make_unique<RawConnection>(nginx.port, true));
    ASSERT_TRUE(slow.back()->connected());
    ASSERT_TRUE(slow.back()->send_text("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "));
    slow.push_back(std::make_unique<RawConnection>(nginx.port, true));
    ASSERT_TRUE(slow.back()->connected());
    ASSERT_TRUE(slow.back()->send_text(slow_form.headers() + slow_form.before_file));
  }
  // One more byte each: they are under way, and far slower than any client.
  for (const auto& connection : slow) ASSERT_TRUE(connection->send_text("x"));

  auto client = gallery_client(nginx);
  client.set_basic_auth(VIEWER, PASSWORD);
  client.set_read_timeout(std::chrono::seconds(30));
  const auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_THAT(upload_through_nginx("recorded bytes"), HasSubstr(" -> 200 {\"ok\":true"));
  int answered = 0;
  for (const auto& connection : slow) answered += connection->readable_now() ? 1 : 0;
  EXPECT_EQ(answered, 0);

  // The receiver saw the gallery and the upload, and none of the 300.
  ASSERT_TRUE(receiver.process->wait_for_output(
      [](const std::string& output) { return output.find("POST /api/upload.php -> 200") != std::string::npos; }));
  const std::string output = receiver.process->output();
  EXPECT_THAT(output, ::testing::Not(HasSubstr("unreadable request")));
  EXPECT_THAT(output, ::testing::Not(HasSubstr("slow_pc")));
  int requests = 0;
  for (const auto& line : split_lines(output)) requests += line.find("127.0.0.1 ") != std::string::npos ? 1 : 0;
  EXPECT_EQ(requests, 2) << output;
}

// The unit names the user, the key's file and the program the README's
// steps make, and systemd's own reader finds nothing wrong in it.
TEST(DeployedReceiverUnit, NamesWhatTheReadmeMakesAndReadsCleanly) {
  const std::string unit = read_file(DEPLOY_DIR / "orvanta-receiver.service");
  const std::string readme = read_file(std::filesystem::path(ORVANTA_SOURCE_DIR) / "README.md");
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
  const auto built = program_dir() / "orvanta_upload_receiver";
  write_file(folder.path() / "orvanta-receiver.service", replace_once(unit, program, built.string()));
  const auto checked = platform::run_program(
      "/usr/bin/systemd-analyze", {"verify", "--man=no", (folder.path() / "orvanta-receiver.service").string()});
  ASSERT_TRUE(checked.started) << checked.error;
  EXPECT_EQ(checked.exit_status, 0);
  EXPECT_EQ(checked.stdout_text + checked.stderr_text, "");
}

}  // namespace
