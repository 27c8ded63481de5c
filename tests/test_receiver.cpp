// The upload receiver as a program on 127.0.0.1, driven by the agent's own
// upload stage where the agent's behaviour is the point, and by a raw HTTP
// client where a request must be one the agent never sends.
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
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
    orvanta::upload_clip(clip, "office_pc_1", receiver.upload_url, KEY, false, true, UPLOAD_LIMIT);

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
  orvanta::upload_clip(clip, "office_pc_1", receiver.upload_url, wrong_key, false, true, UPLOAD_LIMIT);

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
  EXPECT_EQ(stored_files(), (std::vector<std::string>{"_.._outside/clip.mp4", "hidden/clip.mp4", "pc1/clip.mp4",
                                                      "pc1/escaped.mp4", "pc1/inner.mp4", "pc1/odd__name___.mp4", "pc1/passwd",
                                                      "pc1/windows.mp4"}));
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
    orvanta::upload_clip(write_clip(CLIP_NAME, content), "office_pc_1", receiver.upload_url, KEY, false, true,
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

}  // namespace
