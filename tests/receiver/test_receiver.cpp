// The upload receiver as a program on 127.0.0.1, driven by the agent's own
// upload stage where the agent's behaviour is the point, and by a raw HTTP
// client where a request must be one the agent never sends.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "receiver_clients.h"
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
  // (its lock, its folder for unfinished uploads) left out.
  std::vector<std::string> stored_files() const {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(storage())) {
      const auto relative = entry.path().lexically_relative(storage());
      if (entry.is_regular_file() && relative.begin()->string().front() != '.') {
        files.push_back(relative.generic_string());
      }
    }
    std::sort(files.begin(), files.end());
    return files;
  }

  TempDir root;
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
    // The address it gives for the agent's settings is the one that works.
    const std::string setting = "\"upload_url\": \"" + receiver.upload_url + "\"";
    EXPECT_TRUE(receiver.process->wait_for_output([&](const std::string& output) {
      return output.find(setting) != std::string::npos;
    })) << receiver.process->output();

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
      {"../../outside", "clip.mp4", "%2E.%2F..%2Foutside/clip.mp4"},
      {".hidden", "clip.mp4", "%2Ehidden/clip.mp4"},
      // Names Windows keeps for its devices, and the dots it drops, are
      // stored the same way on every OS.
      {"pc1", "CON", "pc1/_CON"},
      {"pc1", "nul.mp4", "pc1/_nul.mp4"},
      {"pc1", "COM1.mp4", "pc1/_COM1.mp4"},
      {"pc1", "Lpt9.tar.gz", "pc1/_Lpt9.tar.gz"},
      {"pc1", "trailing.mp4...", "pc1/trailing.mp4"},
      {"pc1", "blank.mp4 ", "pc1/blank.mp4_"},
      {"pc1", "console.mp4", "pc1/console.mp4"},
      {"aux", "clip.mp4", "%61ux/clip.mp4"},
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
            (std::vector<std::string>{"%2E.%2F..%2Foutside/clip.mp4", "%2Ehidden/clip.mp4", "%61ux/clip.mp4",
                                      "pc1/_COM1.mp4", "pc1/_CON", "pc1/_Lpt9.tar.gz", "pc1/_nul.mp4", "pc1/blank.mp4_",
                                      "pc1/clip.mp4", "pc1/console.mp4", "pc1/escaped.mp4", "pc1/inner.mp4",
                                      "pc1/odd__name___.mp4", "pc1/passwd", "pc1/trailing.mp4", "pc1/windows.mp4"}));
  // Nothing landed beside the storage either.
  std::vector<std::string> beside;
  for (const auto& entry : std::filesystem::directory_iterator(root.path())) {
    beside.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(beside, std::vector<std::string>{"storage"});
}

// Every pc_id has a folder of its own, which reads as the pc_id does in any
// script; one that was a safe name already keeps the folder it always had.
TEST_F(ReceiverTest, GivesEveryPcIdAFolderOfItsOwnThatReadsAsItDoes) {
  const Receiver receiver = start_receiver(storage(), KEY);
  ASSERT_TRUE(receiver.process);
  const std::string long_name(130, 'a');
  const std::string long_prefix(103, 'a');
  struct Case {
    std::string pc_id, folder;  // a folder of "~" matches any name that ends in a hash of the pc_id
  };
  const std::vector<Case> cases = {
      {"office_pc_1", "office_pc_1"},
      {"Lab-2.b", "Lab-2.b"},
      {"pc", "pc"},
      {"Кухня", "Кухня"},
      {"Склад", "Склад"},
      {"会议室", "会议室"},
      {"ロビー", "ロビー"},
      {"Café", "Café"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"office pc", "office%20pc"},
      {"office_pc", "office_pc"},
      {"50%", "50%25"},
      {"a/b", "a%2Fb"},
      {"aux", "%61ux"},
      {"_aux", "_aux"},
      {"COM\u00b9", "%43OM\u00b9"},
      // A direction override would turn the name around where it is shown.
      {"Кухня\u202e", "Кухня%E2%80%AE"},
      {"bad\xff", "bad%FF"},
      {long_name, "~"},
      {long_name + "b", "~"},
  };
  httplib::Client client(receiver.base_url);
  std::set<std::string> folders;
  for (const auto& item : cases) {
    SCOPED_TRACE(item.pc_id);
    const auto reply = client.Post("/api/upload.php", upload_form(item.pc_id, "clip.mp4", item.pc_id));
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200) << reply->body;
    const std::string stored = nlohmann::json::parse(reply->body)["stored"];
    const std::string folder = stored.substr(0, stored.rfind('/'));
    if (item.folder == "~") {
      EXPECT_THAT(folder, ::testing::MatchesRegex(long_prefix + "~[0-9a-f]{16}"));
    } else {
      EXPECT_EQ(folder, item.folder);
    }
    EXPECT_EQ(read_file(storage() / std::filesystem::u8path(stored)), item.pc_id);
    folders.insert(folder);
  }
  EXPECT_EQ(folders.size(), cases.size());

  // A clip's name keeps its letters too, and the gallery shows and serves it.
  const std::string name = "Кухня_20250314_081502_h264.mp4";
  const auto reply = client.Post("/api/upload.php", upload_form("Кухня", name, "kitchen"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(nlohmann::json::parse(reply->body)["stored"], "Кухня/" + name);
  const auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_THAT(page->body, HasSubstr("data-pc=\"Кухня\""));
  EXPECT_THAT(page->body, HasSubstr("data-name=\"" + name + "\""));
  const auto clip = client.Get("/clips/Кухня/" + name);
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->status, 200);
  EXPECT_EQ(clip->body, "kitchen");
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
      {"no api_key", without("api_key"), 400, "missing form field: api_key, which comes before the clip"},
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
  ASSERT_TRUE(connection.connected());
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
      // A last position past the end is the end, however far past it.
      {"bytes=15-99999999999999999999", 206, "bytes 15-19/20", "fghij"},
      {"bytes=0-1,18-99999999999999999999", 206, "bytes 0-19/20", content},
      {"bytes=-99999999999999999999", 206, "bytes 0-19/20", content},
      {"Bytes=5-6", 206, "bytes 5-6/20", "56"},
      // Ranges in a unit the receiver does not know are ignored, as HTTP says.
      {"items=0-5", 200, "", content},
      {"pages", 200, "", content},
      {"bytes=0-1,5-6", 206, "bytes 0-6/20", "0123456"},
      {"bytes=12-13, 3-4, 4-5", 206, "bytes 3-13/20", "3456789abcd"},
      {"bytes=30-40,2-3", 206, "bytes 2-3/20", "23"},
      {many_ranges, 206, "bytes 0-19/20", content},
      {"bytes=20-", 416, "bytes */20", ""},
      {"bytes=25-30,40-", 416, "bytes */20", ""},
      {"bytes=-0", 416, "bytes */20", ""},
      // Headers that cannot be read are answered as asking for nothing the
      // file holds, whether the server or the clip's handler finds them so.
      {"bytes=abc", 416, "bytes */20", ""},
      {"bytes=5-2", 416, "bytes */20", ""},
      {"bytes=99999999999999999999-", 416, "bytes */20", ""},
      {"bytes=20-99999999999999999999", 416, "bytes */20", ""},
      {"bytes", 416, "bytes */20", ""},
      {"bytes=-", 416, "bytes */20", ""},
      {"bytes=0-1,,", 416, "bytes */20", ""},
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

  // Nor does any other page grow with the ranges asked of it, or refuse a
  // Range it cannot read: pages are served whole.
  const auto page = client.Get("/");
  ASSERT_TRUE(page);
  for (const std::string& range : {many_ranges, std::string("bytes=abc")}) {
    const auto page_asked = client.Get("/", {{"Range", range}});
    ASSERT_TRUE(page_asked);
    EXPECT_EQ(page_asked->status, 200);
    EXPECT_EQ(page_asked->body, page->body);
  }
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
    ASSERT_TRUE(slow.back()->connected());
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

  // Whatever a client puts in an address, a Range, its PC's name or its
  // file's name stays on its request's one line.
  // (Line breaks cannot stand in a header or a part's file name: the line
  // would end there.)
  const std::string escapes = "\r\x1b[2J\x07";
  const auto upload =
      client.Post("/api/upload.php", upload_form("pc\n[RECEIVER] forged" + escapes, "a\x1b[2J\x07.mp4", "bytes"));
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->status, 200);
  client.set_url_encode(false);
  ASSERT_TRUE(client.Get("/clips/pc1/a%0A[RECEIVER]%20forged%1B%5C.mp4", {{"Range", "bytes=0-1" + escapes}}));
  const std::string logged =
      "GET /clips/pc1/a\\x0a[RECEIVER] forged\\x1b\\\\.mp4 -> 404 (range bytes=0-1\\x0d\\x1b[2J\\x07)";
  const std::string stored = "\"stored\":\"pc%0A%5BRECEIVER%5D%20forged%0D%1B%5B2J%07/a__2J_.mp4\"";
  // Each request came on a connection of its own, and each connection's
  // thread writes its line once it has answered: the upload's line may come
  // after the later request's.
  ASSERT_TRUE(receiver.process->wait_for_output([&](const std::string& output) {
    return output.find(logged) != std::string::npos && output.find(stored) != std::string::npos;
  })) << receiver.process->output();
  const std::string output = receiver.process->output();
  EXPECT_THAT(output, Not(HasSubstr("\n[RECEIVER] forged")));
  EXPECT_THAT(output, Not(HasSubstr("\x1b")));
  EXPECT_THAT(output, Not(HasSubstr("\r")));
}

// The log names the peer, and takes the client from X-Forwarded-For only
// when the peer is a proxy it was told to trust, read from the end of the
// header, past the trusted proxies: what comes before may be the client's
// own making.
TEST_F(ReceiverTest, LogsTheForwardedClientOnlyFromATrustedProxy) {
  struct Case {
    std::vector<std::string> options;
    std::string forwarded_for;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {{}, "203.0.113.7", "127.0.0.1 GET / -> 200"},
      {{"--trusted-proxy", "127.0.0.1"}, "198.51.100.1, 203.0.113.7", "203.0.113.7 via 127.0.0.1 GET / -> 200"},
      {{"--trusted-proxy", "192.0.2.9", "--trusted-proxy", "127.0.0.1,203.0.113.7"},
       "198.51.100.1,203.0.113.7",
       "198.51.100.1 via 127.0.0.1 GET / -> 200"},
      {{"--trusted-proxy", "::1, 127.0.0.1"}, "2001:DB8::0:1", "2001:db8::1 via 127.0.0.1 GET / -> 200"},
      {{"--trusted-proxy", "127.0.0.1"}, "198.51.100.1, [RECEIVER] forged", "127.0.0.1 GET / -> 200"},
      {{"--trusted-proxy", "127.0.0.1"}, "", "127.0.0.1 GET / -> 200"},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.forwarded_for);
    const Receiver receiver = start_receiver(storage(), KEY, item.options);
    ASSERT_TRUE(receiver.process);
    httplib::Client client(receiver.base_url);
    ASSERT_TRUE(client.Get("/", {{"X-Forwarded-For", item.forwarded_for}}));
    EXPECT_TRUE(receiver.process->wait_for_output([&](const std::string& output) {
      return output.find("[RECEIVER] " + item.logged + "\n") != std::string::npos;
    })) << receiver.process->output();
  }
  ChildProcess refused(program_dir() / "orvanta_upload_receiver",
                       {"--storage", storage().string(), "--trusted-proxy", "127.0.0.1,nginx.local"},
                       {{"ORVANTA_RECEIVER_KEY", KEY}});
  EXPECT_EQ(refused.wait_for_exit(), 2);
  EXPECT_THAT(refused.output(), HasSubstr("orvanta_upload_receiver: not an IP address: nginx.local\n"));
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

// The page's links to the newer and the older clips, and its clips' names,
// in page order.
struct ShownPage {
  std::string newer, older;
  std::vector<std::string> clips;
};
ShownPage shown_page(const std::string& page) {
  ShownPage shown;
  std::smatch found;
  if (std::regex_search(page, found, std::regex("<a rel=\"prev\" href=\"([^\"]*)\""))) shown.newer = found[1];
  if (std::regex_search(page, found, std::regex("<a rel=\"next\" href=\"([^\"]*)\""))) shown.older = found[1];
  const std::regex figure("<figure class=\"clip\" data-name=\"([^\"]*)\"");
  for (std::sregex_iterator at(page.begin(), page.end(), figure), end; at != end; ++at) shown.clips.push_back((*at)[1]);
  return shown;
}

// 130 clips of two PCs are shown 50 a page, newest first, each once, with
// links to the newer and the older ones; one PC's alone the same way.
TEST_F(ReceiverTest, GalleryShowsItsClipsInPagesNewestFirst) {
  const Receiver receiver = start_receiver(storage(), KEY);
  ASSERT_TRUE(receiver.process);
  constexpr int CLIPS = 130;
  std::vector<std::string> newest_first, newest_first_of_b;
  const auto now = std::filesystem::file_time_type::clock::now();
  for (const std::string pc : {"pc_a", "pc_b"}) std::filesystem::create_directories(storage() / pc);
  for (int i = 0; i < CLIPS; ++i) {
    const std::string pc = i % 2 ? "pc_b" : "pc_a";
    const std::string name = pc + "_" + std::to_string(1000 + i) + ".mp4";
    write_file(storage() / pc / name, "clip " + std::to_string(i));
    std::filesystem::last_write_time(storage() / pc / name, now - std::chrono::minutes(i));
    newest_first.push_back(name);
    if (i % 2) newest_first_of_b.push_back(name);
  }
  httplib::Client client(receiver.base_url);
  struct View {
    std::string first_page;
    std::vector<std::string> clips;
    std::vector<std::string> older;  // each page's link to the next
  };
  for (const auto& view : std::vector<View>{{"/", newest_first, {"/?page=2", "/?page=3", ""}},
                                            {"/?pc=pc_b", newest_first_of_b, {"/?pc=pc_b&amp;page=2", ""}}}) {
    SCOPED_TRACE(view.first_page);
    std::vector<std::string> clips, older;
    for (std::string address = view.first_page; !address.empty();) {
      const auto page = client.Get(std::regex_replace(address, std::regex("&amp;"), "&"));
      ASSERT_TRUE(page);
      ASSERT_EQ(page->status, 200);
      const ShownPage shown = shown_page(page->body);
      EXPECT_LE(shown.clips.size(), 50u);
      EXPECT_EQ(shown.newer.empty(), address == view.first_page);
      clips.insert(clips.end(), shown.clips.begin(), shown.clips.end());
      older.push_back(shown.older);
      address = shown.older;
    }
    EXPECT_EQ(clips, view.clips);
    EXPECT_EQ(older, view.older);
  }
  // A page past the last is the last; one that cannot be read, the first.
  EXPECT_EQ(shown_page(client.Get("/?page=99")->body).clips.front(), newest_first[100]);
  EXPECT_EQ(shown_page(client.Get("/?page=x")->body).clips.front(), newest_first[0]);
}

// The status line and the body of a raw answer.
int status_of(const std::string& answer) {
  return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : 0;
}
std::string body_of(const std::string& answer) {
  const auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

std::vector<std::string> files_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  return names;
}

// The agent sends its key before its file, and so must every client: a
// wrong key, none, one after the file, or more than a bound of parts before
// the file are answered before the file's first byte is written anywhere,
// while the client is still sending it.
TEST_F(ReceiverTest, FindsAWrongKeyBeforeItStoresTheFile) {
  const Receiver receiver = start_receiver(storage(), KEY);
  ASSERT_TRUE(receiver.process);
  const std::string file(1024 * 1024, 'v');
  const auto part = [](const std::string& name, const std::string& value) {
    return std::string("--") + FORM_BOUNDARY + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
           value + "\r\n";
  };
  UploadForm key_after_file = upload_form_text("pc1", KEY, "clip.mp4", file);
  key_after_file.before_file.erase(key_after_file.before_file.find(part("api_key", KEY)), part("api_key", KEY).size());
  key_after_file.after_file = "\r\n" + part("api_key", KEY) + "--" + FORM_BOUNDARY + "--\r\n";
  UploadForm without_key = upload_form_text("pc1", "", "clip.mp4", file);
  UploadForm much_before_key = upload_form_text("pc1", KEY, "clip.mp4", file);
  much_before_key.before_file = part("note", std::string(70 * 1024, 'n')) + much_before_key.before_file;
  struct Case {
    std::string what;
    UploadForm form;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"wrong key", upload_form_text("pc1", "guessed-key-0000", "clip.mp4", file), 401,
       "{\"ok\":false,\"error\":\"wrong api_key\"}"},
      {"key after the file", key_after_file, 400,
       "{\"ok\":false,\"error\":\"missing form field: api_key, which comes before the clip\"}"},
      {"empty key", without_key, 400,
       "{\"ok\":false,\"error\":\"missing form field: api_key, which comes before the clip\"}"},
      {"70 KiB before the key", much_before_key, 400,
       "{\"ok\":false,\"error\":\"the parts before the clip hold more than 65536 bytes\"}"},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.what);
    RawConnection connection(receiver.port);
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(
        connection.send_text(item.form.headers() + item.form.before_file + item.form.file.substr(0, 64 * 1024)));

    const auto answer = connection.read_until_closed(PROGRAM_WAIT_LIMIT);
    ASSERT_TRUE(answer);
    EXPECT_EQ(status_of(*answer), item.status) << *answer;
    EXPECT_EQ(body_of(*answer), item.body);
    EXPECT_THAT(files_in(storage() / ".incoming"), ::testing::IsEmpty());
  }
  EXPECT_THAT(stored_files(), ::testing::IsEmpty());
}

// The upload takes a form of declared length and nothing the server would
// have to buffer or inflate without bound; no other address takes a body.
// Each is refused from its headers, and the connection closed after.
TEST_F(ReceiverTest, RefusesBodiesItCouldNotBound) {
  const Receiver receiver = start_receiver(storage(), KEY);
  ASSERT_TRUE(receiver.process);
  const std::string form_type = "Content-Type: multipart/form-data; boundary=b\r\n";
  struct Case {
    std::string request;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"POST /api/upload.php HTTP/1.1\r\nHost: x\r\n" + form_type + "Transfer-Encoding: chunked\r\n\r\n", 411,
       "{\"ok\":false,\"error\":\"a chunked body is not taken: send the form with a Content-Length\"}"},
      {"POST /api/upload.php HTTP/1.1\r\nHost: x\r\n" + form_type +
           "Content-Length: 1000\r\nContent-Encoding: gzip\r\n\r\n",
       415, "{\"ok\":false,\"error\":\"a Content-Encoding is not taken: send the form as it is\"}"},
      {"POST /api/upload.php HTTP/1.1\r\nHost: x\r\n" + form_type + "\r\n", 411,
       "{\"ok\":false,\"error\":\"the upload needs a Content-Length\"}"},
      {"POST /api/upload.php HTTP/1.1\r\nHost: x\r\n" + form_type + "Content-Length: 99999999999\r\n\r\n", 413,
       "{\"ok\":false,\"error\":\"the upload is larger than 536870912 bytes\"}"},
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n", 413, "this address takes no body\n"},
      {"GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", 413, "this address takes no body\n"},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n", 405, "not served here\n"},
      {"PUT /api/upload.php HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n", 405,
       "{\"ok\":false,\"error\":\"not served here\"}"},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.request);
    RawConnection connection(receiver.port);
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(connection.send_text(item.request));
    const auto answer = connection.read_until_closed(PROGRAM_WAIT_LIMIT);
    ASSERT_TRUE(answer);
    EXPECT_EQ(status_of(*answer), item.status) << *answer;
    EXPECT_EQ(body_of(*answer), item.body);
  }
  EXPECT_THAT(stored_files(), ::testing::IsEmpty());
}

// A second receiver on the same storage would take the first one's uploads
// on their way for leftovers, and the two would pick the same free names.
TEST_F(ReceiverTest, KeepsItsStorageToItself) {
  const Receiver receiver = start_receiver(storage(), KEY);
  ASSERT_TRUE(receiver.process);
  write_file(storage() / ".incoming" / "upload-on-its-way.part", "half a clip");

  ChildProcess second(program_dir() / "orvanta_upload_receiver", {"--port", "0", "--storage", storage().string()},
                      {{"ORVANTA_RECEIVER_KEY", KEY}});
  EXPECT_EQ(second.wait_for_exit(), 1);
  EXPECT_THAT(second.output(), HasSubstr("another receiver is using the storage folder " + storage().string()));
  EXPECT_EQ(read_file(storage() / ".incoming" / "upload-on-its-way.part"), "half a clip");

  httplib::Client client(receiver.base_url);
  const auto reply = client.Post("/api/upload.php", upload_form("pc1", "clip.mp4", "bytes"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

// The storage deleted under a running receiver is made again; while it
// cannot be, the log says why, and uploads work again once it can.
TEST_F(ReceiverTest, MakesItsStorageAgainWhenItGoes) {
  const Receiver receiver = start_receiver(storage(), KEY);
  ASSERT_TRUE(receiver.process);
  httplib::Client client(receiver.base_url);
  const auto upload = [&](const std::string& name) {
    const auto reply = client.Post("/api/upload.php", upload_form("pc1", name, "bytes of " + name));
    return reply ? reply->status : 0;
  };
  ASSERT_EQ(upload("first.mp4"), 200);

  std::filesystem::remove_all(storage());
  EXPECT_EQ(upload("second.mp4"), 200);
  EXPECT_EQ(stored_files(), std::vector<std::string>{"pc1/second.mp4"});

  std::filesystem::remove_all(storage());
  write_file(storage(), "a file where the storage was");
  EXPECT_EQ(upload("third.mp4"), 500);
  EXPECT_TRUE(receiver.process->wait_for_output([&](const std::string& output) {
    return output.find("Cannot store uploads: cannot create the storage folder " + storage().string() + " again: ") !=
           std::string::npos;
  })) << receiver.process->output();

  std::filesystem::remove(storage());
  EXPECT_EQ(upload("fourth.mp4"), 200);
  EXPECT_EQ(stored_files(), std::vector<std::string>{"pc1/fourth.mp4"});
  // The storage made again is locked again.
  ChildProcess second(program_dir() / "orvanta_upload_receiver", {"--port", "0", "--storage", storage().string()},
                      {{"ORVANTA_RECEIVER_KEY", KEY}});
  EXPECT_EQ(second.wait_for_exit(), 1);
}

// A client that gave up (its time ran out) and closed its connection gets
// no answer; storing its clip anyway would store it twice once it is sent
// again.
TEST_F(ReceiverTest, DoesNotStoreAnUploadWhoseClientHasGone) {
  const Receiver receiver = start_receiver(storage(), KEY);
  ASSERT_TRUE(receiver.process);
  RawConnection connection(receiver.port);
  ASSERT_TRUE(connection.connected());
  connection.hold_until_close();
  ASSERT_TRUE(connection.send_text(upload_form_text("pc1", KEY, "clip.mp4", std::string(20000, 'v')).whole_request()));
  connection.close_now();

  EXPECT_TRUE(receiver.process->wait_for_output([](const std::string& output) {
    return output.find(
               "POST /api/upload.php -> 499 {\"ok\":false,\"error\":\"the client closed the connection before the clip "
               "was stored\"}") != std::string::npos;
  })) << receiver.process->output();
  EXPECT_THAT(stored_files(), ::testing::IsEmpty());
}

// A browser pauses its download of a playing video once it has enough of
// it, for longer than any read or request limit: the clip keeps coming when
// it reads on.
TEST_F(ReceiverTest, AReaderMayPauseMidClip) {
  const Receiver receiver = start_receiver(storage(), KEY, {"--client-timeout", "1"});
  ASSERT_TRUE(receiver.process);
  std::string content(24 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4096);
  httplib::Client client(receiver.base_url);
  ASSERT_TRUE(client.Post("/api/upload.php", upload_form("pc1", "clip.mp4", content)));

  RawConnection connection(receiver.port);
  ASSERT_TRUE(connection.connected());
  ASSERT_TRUE(connection.send_text("GET /clips/pc1/clip.mp4 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string received = connection.read_some(64 * 1024, std::chrono::milliseconds(PROGRAM_WAIT_LIMIT)).value_or("");
  ASSERT_FALSE(received.empty());
  // The pause itself is what is tested: longer than the 5 s that once cut a
  // reader off, and than every limit on what clients send.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  const auto rest = connection.read_until_closed(PROGRAM_WAIT_LIMIT);
  ASSERT_TRUE(rest);
  received += *rest;
  EXPECT_EQ(status_of(received), 200);
  EXPECT_TRUE(body_of(received) == content) << "got " << body_of(received).size() << " of " << content.size();
}

}  // namespace
