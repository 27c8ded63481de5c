// The upload receiver as a program on 127.0.0.1, driven by the agent's own
// upload stage where the agent's behaviour is the point, and by a raw HTTP
// client where a request must be one the agent never sends.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_end_to_end_support.h"
#include "test_support.h"
#include "upload.h"

namespace {

using namespace orvanta_test;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::chrono::seconds UPLOAD_LIMIT{20};
const std::string KEY = "receiver-test-key-5b1e";
const std::string CLIP_NAME = "office_pc_1_20250314_081502_h264.mp4";

class ReceiverTest : public ::testing::Test {
 protected:
  std::filesystem::path write_clip(const std::string& name, const std::string& content) {
    std::filesystem::create_directories(clips_dir());
    write_file(clips_dir() / name, content);
    return clips_dir() / name;
  }
  std::filesystem::path clips_dir() const { return root.path() / "clips"; }
  std::filesystem::path storage() const { return root.path() / "storage"; }

  // Every regular file under the storage, relative to it, the receiver's own
  // folder for unfinished uploads left out.
  std::vector<std::string> stored_files() const {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(storage())) {
      if (entry.is_regular_file()) files.push_back(entry.path().lexically_relative(storage()).generic_string());
    }
    std::sort(files.begin(), files.end());
    return files;
  }

  TempDir root;
};

// A bare TCP connection to the receiver, for clients no HTTP library plays:
// one that dribbles its request, one that asks before it sends a body.
struct RawConnection {
  explicit RawConnection(int port) : fd(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawConnection() {
    if (fd >= 0) close(fd);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool send_text(const std::string& text) const {
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // True when the receiver has sent something or closed the connection.
  bool readable_now() const {
    pollfd waiting{fd, POLLIN, 0};
    return poll(&waiting, 1, 0) > 0;
  }
  // Everything the receiver sends until it closes the connection; nothing
  // when it has not closed it within `limit`.
  std::optional<std::string> read_until_closed(std::chrono::seconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string received;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd waiting{fd, POLLIN, 0};
      if (poll(&waiting, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
      const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) return received;
      received.append(buffer, static_cast<std::size_t>(got));
    }
    return std::nullopt;
  }

  int fd;
  bool connected = false;
};

httplib::MultipartFormDataItems upload_form(const std::string& pc_id, const std::string& file_name,
                                            const std::string& content) {
  return {{"pc_id", pc_id, "", ""},
          {"timestamp", "2025-03-14T07:15:02Z", "", ""},
          {"api_key", KEY, "", ""},
          {"clip", content, file_name, "video/mp4"}};
}

TEST_F(ReceiverTest, StoresWhatTheAgentUploadsOverHttpAndHttps) {
  const Certificate certificate = make_throwaway_certificate(root.path());
  for (const bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "https" : "http");
    const auto folder = storage() / (secure ? "https" : "http");
    std::vector<std::string> https_args;
    if (secure) https_args = {"--cert", certificate.cert_file.string(), "--cert-key", certificate.key_file.string()};
    const Receiver receiver = start_receiver(folder, KEY, https_args);
    ASSERT_TRUE(receiver.process);
    ASSERT_EQ(receiver.base_url.rfind(secure ? "https://" : "http://", 0), 0u);

    const std::string content = std::string(200000, secure ? 's' : 'p') + "end";
    const auto clip = write_clip(CLIP_NAME, content);
    LogCapture log;
    orvanta::upload_clip(clip, {receiver.upload_url, KEY, false, true, "office_pc_1"}, UPLOAD_LIMIT);

    EXPECT_EQ(read_file(folder / "office_pc_1" / CLIP_NAME), content);
    EXPECT_FALSE(std::filesystem::exists(clip));
    EXPECT_THAT(log.text(), HasSubstr(" -> 200 {\"ok\":true,\"stored\":\"office_pc_1/" + CLIP_NAME + "\"}"));
  }
}

TEST_F(ReceiverTest, RefusesAWrongKeyAndTheAgentKeepsTheClip) {
  const Receiver receiver = start_receiver(storage(), KEY);
  ASSERT_TRUE(receiver.process);
  const auto clip = write_clip(CLIP_NAME, "recorded bytes");
  const std::string wrong_key = "guessed-key-0000";

  LogCapture log;
  orvanta::upload_clip(clip, {receiver.upload_url, wrong_key, false, true, "office_pc_1"}, UPLOAD_LIMIT);

  EXPECT_THAT(log.text(), HasSubstr(" -> 401 {\"ok\":false,\"error\":\"wrong api_key\"}"));
  EXPECT_EQ(read_file(clip), "recorded bytes");
  EXPECT_THAT(stored_files(), ::testing::IsEmpty());
  ASSERT_TRUE(receiver.process->wait_for_output(
      [](const std::string& output) { return output.find(" -> 401 ") != std::string::npos; }));
  // Neither key reaches the receiver's log or its command line.
  const std::string receiver_output = receiver.process->output();
  EXPECT_THAT(receiver_output, Not(HasSubstr(KEY)));
  EXPECT_THAT(receiver_output, Not(HasSubstr(wrong_key)));
  EXPECT_THAT(read_file("/proc/" + std::to_string(receiver.process->pid()) + "/cmdline"), Not(HasSubstr(KEY)));
}

TEST_F(ReceiverTest, KeepsEveryClientFileNameInsideItsPcFolder) {
  const Receiver receiver = start_receiver(storage(), KEY);
  ASSERT_TRUE(receiver.process);
  // The agent sends its clip's bare name; any other client may send anything.
  struct Case {
    std::string pc_id, file_name, stored;
  };
  const std::vector<Case> cases = {
      {"pc1", "../../escaped.mp4", "pc1/escaped.mp4"},
      {"pc1", "sub/folder/inner.mp4", "pc1/inner.mp4"},
      {"pc1", "..\\..\\windows.mp4", "pc1/windows.mp4"},
      {"pc1", "/etc/passwd", "pc1/passwd"},
      {"pc1", "..", "pc1/clip.mp4"},
      {"pc1", "odd <name>|?.mp4", "pc1/odd__name___.mp4"},
      {"../../outside", "clip.mp4", "_.._outside/clip.mp4"},
      {".hidden", "clip.mp4", "hidden/clip.mp4"},
  };
  httplib::Client client(receiver.base_url);
  for (const auto& item : cases) {
    SCOPED_TRACE(item.pc_id + " / " + item.file_name);
    const auto reply = client.Post("/api/upload.php", upload_form(item.pc_id, item.file_name, "bytes"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(nlohmann::json::parse(reply->body)["stored"], item.stored);
    EXPECT_TRUE(std::filesystem::is_regular_file(storage() / item.stored));
  }
  EXPECT_EQ(stored_files(),
            (std::vector<std::string>{"_.._outside/clip.mp4", "hidden/clip.mp4", "pc1/clip.mp4", "pc1/escaped.mp4",
                                      "pc1/inner.mp4", "pc1/odd__name___.mp4", "pc1/passwd", "pc1/windows.mp4"}));
  // Nothing landed beside the storage either.
  std::vector<std::string> beside;
  for (const auto& entry : std::filesystem::directory_iterator(root.path())) {
    beside.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(beside, std::vector<std::string>{"storage"});
}

TEST_F(ReceiverTest, KeepsBothFilesWhenTheSameNameArrivesTwice) {
  const Receiver receiver = start_receiver(storage(), KEY);
  ASSERT_TRUE(receiver.process);
  for (const std::string content : {"first", "second", "third"}) {
    orvanta::upload_clip(write_clip(CLIP_NAME, content), {receiver.upload_url, KEY, false, true, "office_pc_1"},
                         UPLOAD_LIMIT);
  }
  const auto folder = storage() / "office_pc_1";
  EXPECT_EQ(read_file(folder / CLIP_NAME), "first");
  EXPECT_EQ(read_file(folder / "office_pc_1_20250314_081502_h264_2.mp4"), "second");
  EXPECT_EQ(read_file(folder / "office_pc_1_20250314_081502_h264_3.mp4"), "third");
}

TEST_F(ReceiverTest, RefusesIncompleteAndOversizedForms) {
  const Receiver receiver = start_receiver(storage(), KEY, {"--max-upload", "64K"});
  ASSERT_TRUE(receiver.process);
  const auto without = [](const std::string& name) {
    auto form = upload_form("pc1", "clip.mp4", "bytes");
    form.erase(std::remove_if(form.begin(), form.end(), [&](const auto& part) { return part.name == name; }),
               form.end());
    return form;
  };
  auto clip_as_text = upload_form("pc1", "", "bytes");
  auto empty_pc_id = upload_form("", "clip.mp4", "bytes");
  struct Case {
    std::string what;
    httplib::MultipartFormDataItems form;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no pc_id", without("pc_id"), 400, "missing form field: pc_id"},
      {"empty pc_id", empty_pc_id, 400, "missing form field: pc_id"},
      {"no timestamp", without("timestamp"), 400, "missing form field: timestamp"},
      {"no api_key", without("api_key"), 400, "missing form field: api_key"},
      {"no file", without("clip"), 400, "missing form field: clip (a file)"},
      {"clip sent as a text field", clip_as_text, 400, "missing form field: clip (a file)"},
      {"larger than the limit", upload_form("pc1", "clip.mp4", std::string(65 * 1024, 'x')), 413,
       "the upload is larger than 65536 bytes"},
  };
  httplib::Client client(receiver.base_url);
  for (const auto& item : cases) {
    SCOPED_TRACE(item.what);
    const auto reply = client.Post("/api/upload.php", item.form);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, item.status);
    EXPECT_EQ(reply->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(nlohmann::json::parse(reply->body), (nlohmann::json{{"ok", false}, {"error", item.error}}));
  }
  EXPECT_THAT(stored_files(), ::testing::IsEmpty());
}

TEST_F(ReceiverTest, GalleryListsClipsNewestFirstAndServesThemInRanges) {
  const Receiver receiver = start_receiver(storage(), KEY);
  ASSERT_TRUE(receiver.process);
  httplib::Client client(receiver.base_url);
  const std::string content = "0123456789abcdefghij";
  for (const std::string name : {"older.mp4", "newer.mp4"}) {
    ASSERT_TRUE(client.Post("/api/upload.php", upload_form("pc1", name, content)));
  }
  std::filesystem::last_write_time(storage() / "pc1" / "older.mp4",
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  write_file(root.path() / "secret.txt", "not for the web");

  const auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  const auto newer = page->body.find("data-name=\"newer.mp4\"");
  const auto older = page->body.find("data-name=\"older.mp4\"");
  ASSERT_NE(newer, std::string::npos);
  ASSERT_NE(older, std::string::npos);
  EXPECT_LT(newer, older);
  EXPECT_THAT(page->body, HasSubstr("<video controls preload=\"metadata\" src=\"/clips/pc1/newer.mp4\""));

  const auto part = client.Get("/clips/pc1/newer.mp4", {{"Range", "bytes=5-14"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "56789abcde");
  EXPECT_EQ(part->get_header_value("Content-Range"), "bytes 5-14/20");
  EXPECT_EQ(part->get_header_value("Content-Type"), "video/mp4");

  client.set_url_encode(false);
  for (const std::string address :
       {"/clips/pc1/../../secret.txt", "/clips/pc1/..%2F..%2Fsecret.txt", "/clips/..%2F..%2Fsecret.txt/x",
        "/clips/pc1/%2e%2e%2f%2e%2e%2fsecret.txt", "/clips/.incoming/x", "/clips/pc1/missing.mp4"}) {
    SCOPED_TRACE(address);
    const auto reply = client.Get(address);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 404);
    EXPECT_THAT(reply->body, Not(HasSubstr("not for the web")));
  }
}

// curl asks "Expect: 100-continue" before every body over 1 MB, so this is
// how every real clip over the limit arrives: refused before its body, with
// the same JSON answer, and an end the client can find.
TEST_F(ReceiverTest, RefusesAnOversizedClipBeforeItsBodyWhenAskedFirst) {
  const Receiver receiver = start_receiver(storage(), KEY, {"--max-upload", "1M"});
  ASSERT_TRUE(receiver.process);
  const std::string refusal = "{\"ok\":false,\"error\":\"the upload is larger than 1048576 bytes\"}";

  const auto clip = write_clip(CLIP_NAME, std::string(2 * 1024 * 1024, 'x'));
  LogCapture log;
  orvanta::upload_clip(clip, {receiver.upload_url, KEY, false, true, "office_pc_1"}, UPLOAD_LIMIT);
  EXPECT_THAT(log.text(), HasSubstr(" -> 413 " + refusal));
  EXPECT_TRUE(std::filesystem::exists(clip));

  RawConnection connection(receiver.port);
  ASSERT_TRUE(connection.connected);
  ASSERT_TRUE(connection.send_text(
      "POST /api/upload.php HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=b\r\n"
      "Content-Length: 5000000\r\nExpect: 100-continue\r\n\r\n"));
  const auto answer = connection.read_until_closed(PROGRAM_WAIT_LIMIT);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->rfind("HTTP/1.1 413 ", 0), 0u) << *answer;
  EXPECT_THAT(*answer, HasSubstr("\r\nConnection: close\r\n"));
  EXPECT_THAT(*answer, HasSubstr("\r\nContent-Length: " + std::to_string(refusal.size()) + "\r\n"));
  EXPECT_THAT(*answer, ::testing::EndsWith("\r\n\r\n" + refusal));
  EXPECT_THAT(stored_files(), ::testing::IsEmpty());
}

TEST_F(ReceiverTest, AnswersRangesWithOneSpanAtMost) {
  const Receiver receiver = start_receiver(storage(), KEY);
  ASSERT_TRUE(receiver.process);
  httplib::Client client(receiver.base_url);
  const std::string content = "0123456789abcdefghij";
  ASSERT_TRUE(client.Post("/api/upload.php", upload_form("pc1", "clip.mp4", content)));
  std::string many_ranges = "bytes=0-";
  for (int i = 0; i < 2000; ++i) many_ranges += ",0-";

  struct Case {
    std::string range;
    int status;
    std::string content_range;
    std::string body;  // for 200 and 206
  };
  const std::vector<Case> cases = {
      {"", 200, "", content},
      {"bytes=5-14", 206, "bytes 5-14/20", "56789abcde"},
      {"bytes=15-", 206, "bytes 15-19/20", "fghij"},
      {"bytes=-3", 206, "bytes 17-19/20", "hij"},
      {"bytes=-30", 206, "bytes 0-19/20", content},
      {"bytes=10-100", 206, "bytes 10-19/20", "abcdefghij"},
      {"bytes=0-1,5-6", 206, "bytes 0-6/20", "0123456"},
      {"bytes=12-13, 3-4, 4-5", 206, "bytes 3-13/20", "3456789abcd"},
      {"bytes=30-40,2-3", 206, "bytes 2-3/20", "23"},
      {many_ranges, 206, "bytes 0-19/20", content},
      {"bytes=20-", 416, "bytes */20", ""},
      {"bytes=25-30,40-", 416, "bytes */20", ""},
      {"bytes=-0", 416, "bytes */20", ""},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.range.substr(0, 40));
    httplib::Headers headers;
    if (!item.range.empty()) headers.emplace("Range", item.range);
    const auto reply = client.Get("/clips/pc1/clip.mp4", headers);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, item.status);
    EXPECT_EQ(reply->get_header_value("Content-Range"), item.content_range);
    if (item.status != 416) {
      EXPECT_EQ(reply->body, item.body);
      EXPECT_EQ(reply->get_header_value("Content-Type"), "video/mp4");
    }
  }

  // Nor does any other page grow with the ranges asked of it.
  const auto page = client.Get("/");
  const auto page_asked_often = client.Get("/", {{"Range", many_ranges}});
  ASSERT_TRUE(page);
  ASSERT_TRUE(page_asked_often);
  EXPECT_EQ(page_asked_often->body, page->body);
  const auto missing = client.Get("/clips/pc1/missing.mp4", {{"Range", many_ranges}});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "Not found\n");
}

// Each open connection holds one of the receiver's threads, so slow clients
// must neither keep theirs long nor be able to take them all.
TEST_F(ReceiverTest, SlowClientsAreDroppedAndNeverCrowdOutTheGallery) {
  const Receiver receiver = start_receiver(storage(), KEY);
  ASSERT_TRUE(receiver.process);
  constexpr int SLOW_CLIENTS = 50;
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < SLOW_CLIENTS; ++i) {
    slow.push_back(std::make_unique<RawConnection>(receiver.port));
    ASSERT_TRUE(slow.back()->connected);
    ASSERT_TRUE(slow.back()->send_text("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "));
  }
  // They go on sending a byte at a time, each in time to keep their
  // connection, until the gallery has answered beside them.
  std::atomic<bool> gallery_answered{false};
  std::thread dribbling([&] {
    for (int round = 0; round < 400 && !gallery_answered; ++round) {
      for (const auto& connection : slow) connection->send_text("x");
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
  });
  httplib::Client client(receiver.base_url);
  client.set_connection_timeout(std::chrono::seconds(30));
  client.set_read_timeout(std::chrono::seconds(30));
  const auto page = client.Get("/");
  gallery_answered = true;
  dribbling.join();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  int still_waiting = 0;
  for (const auto& connection : slow) still_waiting += connection->readable_now() ? 0 : 1;
  EXPECT_EQ(still_waiting, SLOW_CLIENTS) << "the gallery answered only once slow clients had gone";

  // Now they have fallen silent, which the receiver soon notices.
  for (const auto& connection : slow) EXPECT_TRUE(connection->read_until_closed(PROGRAM_WAIT_LIMIT));
  EXPECT_TRUE(receiver.process->wait_for_output([&](const std::string& output) {
    int unreadable = 0;
    for (auto at = output.find("unreadable request -> 400"); at != std::string::npos;
         at = output.find("unreadable request -> 400", at + 1)) {
      ++unreadable;
    }
    return unreadable == SLOW_CLIENTS;
  })) << receiver.process->output();
}

TEST_F(ReceiverTest, ServesNothingThroughALinkAndLogsAddressesAsOneLine) {
  const Receiver receiver = start_receiver(storage(), KEY);
  ASSERT_TRUE(receiver.process);
  httplib::Client client(receiver.base_url);
  ASSERT_TRUE(client.Post("/api/upload.php", upload_form("pc1", "clip.mp4", "stored bytes")));
  const auto outside = root.path() / "outside";
  std::filesystem::create_directories(outside);
  write_file(outside / "clip.mp4", "not for the web");
  std::filesystem::create_directory_symlink(outside, storage() / "linked_pc");
  std::filesystem::create_symlink(outside / "clip.mp4", storage() / "pc1" / "linked.mp4");

  for (const std::string address : {"/clips/linked_pc/clip.mp4", "/clips/pc1/linked.mp4"}) {
    SCOPED_TRACE(address);
    const auto reply = client.Get(address);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 404);
  }
  const auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_THAT(page->body, HasSubstr("data-name=\"clip.mp4\""));
  EXPECT_THAT(page->body, Not(HasSubstr("linked")));

  client.set_url_encode(false);
  ASSERT_TRUE(client.Get("/clips/pc1/a%0A[RECEIVER]%20forged%1B%5C.mp4"));
  const std::string logged = "GET /clips/pc1/a\\x0a[RECEIVER] forged\\x1b\\\\.mp4 -> 404";
  ASSERT_TRUE(receiver.process->wait_for_output([&](const std::string& output) {
    return output.find(logged) != std::string::npos;
  })) << receiver.process->output();
  EXPECT_THAT(receiver.process->output(), Not(HasSubstr("\n[RECEIVER] forged")));
}

// The part of the gallery page about one clip or one PC, found by its name.
std::string element_of(const std::string& page, const std::string& tag, const std::string& attribute) {
  const auto start = page.find("<" + tag + " class=\"" + (tag == "figure" ? "clip" : "pc") + "\" " + attribute);
  if (start == std::string::npos) return "";
  return page.substr(start, page.find("</" + tag + ">", start) - start);
}

TEST_F(ReceiverTest, GalleryShowsWhenWhereAndHowMuchAndNoticesNewClips) {
  const Receiver receiver = start_receiver(storage(), KEY);
  ASSERT_TRUE(receiver.process);
  httplib::Client client(receiver.base_url);
  struct Upload {
    std::string pc_id, name;
    std::size_t bytes;
  };
  for (const auto& upload : std::vector<Upload>{{"office_pc_1", "office_pc_1_20250314_081502_h264.mp4", 3000},
                                                {"office_pc_1", "office_pc_1_20250314_231733_2_h264.mp4", 1096},
                                                {"lab_2", "lab_2_20251301_000000.mp4", 100},
                                                {"lab_2", "odd.mp4", 400}}) {
    ASSERT_TRUE(client.Post("/api/upload.php", upload_form(upload.pc_id, upload.name, std::string(upload.bytes, 'v'))));
  }
  const auto version_before = client.Get("/api/gallery-version");
  const auto page = client.Get("/");
  ASSERT_TRUE(page);
  ASSERT_TRUE(version_before);

  const std::string unknown = "<span class=\"recorded\">time unknown</span>";
  struct Shown {
    std::string name, pc, recorded, size;
  };
  for (const auto& clip : std::vector<Shown>{
           {"office_pc_1_20250314_081502_h264.mp4", "office_pc_1",
            "<time class=\"recorded\" datetime=\"2025-03-14T08:15:02\">2025-03-14 08:15:02</time>", "2.9 KiB"},
           {"office_pc_1_20250314_231733_2_h264.mp4", "office_pc_1",
            "<time class=\"recorded\" datetime=\"2025-03-14T23:17:33\">2025-03-14 23:17:33</time>", "1.1 KiB"},
           {"lab_2_20251301_000000.mp4", "lab_2", unknown, "100 bytes"},
           {"odd.mp4", "lab_2", unknown, "400 bytes"}}) {
    SCOPED_TRACE(clip.name);
    const std::string figure = element_of(page->body, "figure", "data-name=\"" + clip.name + "\"");
    ASSERT_FALSE(figure.empty()) << page->body;
    EXPECT_THAT(figure, HasSubstr("data-pc=\"" + clip.pc + "\""));
    EXPECT_THAT(figure, HasSubstr(clip.recorded));
    EXPECT_THAT(figure, HasSubstr("<span class=\"pc-name\">" + clip.pc + "</span>"));
    EXPECT_THAT(figure, HasSubstr("<span class=\"size\">" + clip.size + "</span>"));
    // A name breaks after an underscore, never inside its end.
    EXPECT_THAT(figure, ::testing::ContainsRegex("<span class=\"last-part\">[^_<]*\\.mp4</span>"));
  }
  EXPECT_THAT(element_of(page->body, "section", "data-pc=\"office_pc_1\""),
              HasSubstr("<span class=\"totals\">2 clips · 4.0 KiB</span>"));
  EXPECT_THAT(element_of(page->body, "section", "data-pc=\"lab_2\""),
              HasSubstr("<span class=\"totals\">2 clips · 500 bytes</span>"));

  // The page carries the stamp it was drawn from; a new clip makes another.
  const std::string version = nlohmann::json::parse(version_before->body)["version"];
  EXPECT_THAT(page->body, HasSubstr("data-version=\"" + version + "\""));
  EXPECT_EQ(nlohmann::json::parse(client.Get("/api/gallery-version")->body)["version"], version);
  ASSERT_TRUE(client.Post("/api/upload.php", upload_form("lab_2", "lab_2_20250314_081502.mp4", "new")));
  EXPECT_NE(nlohmann::json::parse(client.Get("/api/gallery-version")->body)["version"], version);
}

}  // namespace
