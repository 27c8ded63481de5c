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

// What the program says of clips still unsent when its wait for them runs out.
TEST(UploadQueue, CountsTheClipsNotYetDoneWaitingOrInHand) {
  UploadQueue queue;
  queue.put(std::filesystem::path("a.mp4"));
  queue.put(std::filesystem::path("b.mp4"));
  queue.put(std::nullopt);
  EXPECT_EQ(queue.unfinished_clips(), 2u);
  ASSERT_TRUE(queue.take());
  EXPECT_EQ(queue.unfinished_clips(), 2u) << "the clip in the worker's hands is not sent yet";
  queue.mark_done();
  EXPECT_EQ(queue.unfinished_clips(), 1u);
  ASSERT_TRUE(queue.take());
  queue.mark_done();
  EXPECT_FALSE(queue.take());
  queue.mark_done();
  EXPECT_EQ(queue.unfinished_clips(), 0u);
}
