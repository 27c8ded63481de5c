// The OS layer's file lock, the same on every OS: one holder at a time, held
// as long as its owner lives, and a clear error where the file cannot be made.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "platform.h"
#include "test_support.h"

namespace {

TEST(FileLock, OneHolderAtATimeUntilItsOwnerEnds) {
  orvanta_test::TempDir dir;
  const std::filesystem::path path = dir.path() / "program.lock";

  std::optional<platform::FileLock> first = platform::try_lock_file(path);
  ASSERT_TRUE(first);
  std::string error = "unchanged";
  EXPECT_FALSE(platform::try_lock_file(path, &error)) << "a second open of the file must not get the lock";
  EXPECT_EQ(error, "") << "a lock held elsewhere is no error";

  // The lock goes with its owner: the owner it was moved out of gives back nothing.
  std::optional<platform::FileLock> moved_to(std::move(*first));
  first.reset();
  EXPECT_FALSE(platform::try_lock_file(path)) << "the moved-from owner let go of the lock";

  moved_to.reset();
  EXPECT_TRUE(platform::try_lock_file(path)) << "the lock outlived its owner";
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(FileLock, FileThatCannotBeMadeIsAnError) {
  orvanta_test::TempDir dir;
  std::string error;
  EXPECT_FALSE(platform::try_lock_file(dir.path() / "no such folder" / "program.lock", &error));
  EXPECT_NE(error, "");
}

}  // namespace
