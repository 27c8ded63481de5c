// The request channel between the tray and the agent: the files' words, and
// the agent's watcher taking them in order, dropping what is no request.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "request_watcher.h"
#include "requests.h"
#include "test_support.h"

namespace {

using orvanta::Request;
using orvanta::RequestKind;

TEST(Requests, TextsReadBackAndAnythingElseIsNoRequest) {
  for (const Request request :
       {Request{RequestKind::send_waiting, 0}, Request{RequestKind::preview, 1767225600},
        Request{RequestKind::pause, 0}, Request{RequestKind::pause, 1767225600}, Request{RequestKind::resume, 0}}) {
    const auto read = orvanta::parse_request(orvanta::request_text(request));
    ASSERT_TRUE(read) << orvanta::request_text(request);
    EXPECT_EQ(read->kind, request.kind);
    EXPECT_EQ(read->until, request.until);
  }
  EXPECT_EQ(orvanta::request_text({RequestKind::send_waiting, 0}), R"({"request":"send_waiting"})");
  for (const char* text : {"", "send_waiting", "[]", R"({"request":"send"})", R"({"request":1})",
                           R"({"request":"pause"})", R"({"request":"pause","until":"soon"})",
                           R"({"request":"pause","until":1.5})", R"({"request":"pause","until":-1})",
                           R"({"request":"send_waiting","until":5})", R"({"request":"send_waiting","path":"/etc"})"}) {
    EXPECT_FALSE(orvanta::parse_request(text)) << text;
  }
}

TEST(Requests, PostedRequestsAreTakenOnceInTheOrderMade) {
  orvanta_test::TempDir dir;
  ASSERT_TRUE(orvanta::post_request(dir.path(), {RequestKind::pause, 0}));
  ASSERT_TRUE(orvanta::post_request(dir.path(), {RequestKind::resume, 0}));
  ASSERT_TRUE(orvanta::post_request(dir.path(), {RequestKind::send_waiting, 0}));
  orvanta_test::write_file(dir.path() / "requests" / "0-stray.request", "rm -rf /");
  orvanta_test::write_file(dir.path() / "requests" / "1-half.part", R"({"request":"send_waiting"})");

  const orvanta::TakenRequests taken = orvanta::take_requests(dir.path());
  ASSERT_EQ(taken.requests.size(), 3u);
  EXPECT_EQ(taken.requests[0].kind, RequestKind::pause);
  EXPECT_EQ(taken.requests[1].kind, RequestKind::resume);
  EXPECT_EQ(taken.requests[2].kind, RequestKind::send_waiting);
  EXPECT_EQ(taken.not_understood, std::vector<std::string>{"0-stray.request"});
  EXPECT_TRUE(orvanta::take_requests(dir.path()).requests.empty());
  // A file still being written is left for its writer.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "requests" / "1-half.part"));
  EXPECT_TRUE(orvanta::take_requests(dir.path() / "nowhere").requests.empty());
}

TEST(Requests, APreviewLeaseRenewedWhileNobodyReadsItIsOneFile) {
  orvanta_test::TempDir dir;
  for (std::int64_t until = 100; until < 110; ++until) {
    ASSERT_TRUE(orvanta::post_request(dir.path(), {RequestKind::preview, until}));
  }
  const orvanta::TakenRequests taken = orvanta::take_requests(dir.path());
  ASSERT_EQ(taken.requests.size(), 1u);
  EXPECT_EQ(taken.requests[0].until, 109);
}

TEST(RequestWatcher, HandsEachRequestToItsHandlerAndDropsStaleOnes) {
  orvanta_test::TempDir dir;
  orvanta_test::LogCapture log;
  ASSERT_TRUE(orvanta::post_request(dir.path(), {RequestKind::pause, 0}));
  std::mutex mutex;
  std::vector<RequestKind> seen;
  {
    orvanta::RequestWatcher watcher(dir.path(),
                                    {{RequestKind::send_waiting,
                                      [&](const Request& request) {
                                        std::lock_guard<std::mutex> lock(mutex);
                                        seen.push_back(request.kind);
                                      }}},
                                    std::chrono::milliseconds(10));
    ASSERT_TRUE(orvanta::post_request(dir.path(), {RequestKind::send_waiting, 0}));
    ASSERT_TRUE(orvanta::post_request(dir.path(), {RequestKind::resume, 0}));
    ASSERT_TRUE(orvanta_test::wait_until([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return !seen.empty() && log.text().find("resume") != std::string::npos;
    }));
  }
  EXPECT_EQ(seen, std::vector<RequestKind>{RequestKind::send_waiting});
  EXPECT_NE(log.text().find("Ignored the request \"resume\": nothing takes it here."), std::string::npos);
  EXPECT_EQ(log.text().find("pause"), std::string::npos);
}

}  // namespace
