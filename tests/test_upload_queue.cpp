// The upload queue between the monitoring task and the upload worker: order,
// the count of items not yet done, and the wait on it.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "upload_queue.h"

using orvanta::UploadQueue;

TEST(UploadQueue, KeepsOrderCountsItemsAndWaitsUntilAllAreDone) {
  UploadQueue queue;
  std::vector<std::string> handled;
  std::thread consumer([&] {
    for (;;) {
      auto item = queue.take();
      if (!item) {
        queue.mark_done();
        return;
      }
      handled.push_back(item->string());
      queue.mark_done();
    }
  });
  for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) queue.put(std::filesystem::path(name));
  queue.put(std::nullopt);
  // Returns once everything, the stop marker included, was taken and marked done.
  queue.wait_all_done();
  EXPECT_EQ(handled, (std::vector<std::string>{"a.mp4", "b.mp4", "c.mp4"}));
  consumer.join();
}
