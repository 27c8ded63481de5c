// The OS layer's file lock, the same on every OS: one holder at a time, no
// file left behind once released, and a clear error where the file cannot be
// made.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform.h"
#include "test_support.h"

namespace {

TEST(FileLock, OneHolderAtATimeAndFreeAgainOnceReleased) {
  orvanta_test::TempDir dir;
  const std::filesystem::path path = dir.path() / "program.lock";

  auto first = platform::try_lock_file(path);
  ASSERT_TRUE(first);
  std::string error = "unchanged";
  EXPECT_FALSE(platform::try_lock_file(path, &error)) << "a second open of the file must not get the lock";
  EXPECT_EQ(error, "") << "a lock held elsewhere is no error";

  platform::release_file_lock(*first);
  EXPECT_FALSE(std::filesystem::exists(path)) << "a released lock leaves no file behind";
  auto second = platform::try_lock_file(path);
  ASSERT_TRUE(second);
  platform::release_file_lock(*second);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(FileLock, ReleaseLeavesAFileThatIsNotItsOwn) {
  orvanta_test::TempDir dir;
  const std::filesystem::path path = dir.path() / "program.lock";
  auto first = platform::try_lock_file(path);
  ASSERT_TRUE(first);
  // Where the OS lets a held lock file be removed (POSIX), the next holder
  // makes a new one; the first holder's release must not take that away.
  std::error_code removed;
  if (!std::filesystem::remove(path, removed) || removed) {
    platform::release_file_lock(*first);
    GTEST_SKIP() << "this OS keeps a held lock file in place";
  }
  auto second = platform::try_lock_file(path);
  ASSERT_TRUE(second);

  platform::release_file_lock(*first);

  EXPECT_TRUE(std::filesystem::exists(path));
  std::string error;
  EXPECT_FALSE(platform::try_lock_file(path, &error)) << "the second holder's lock went with the first one's release";
  EXPECT_EQ(error, "");
  platform::release_file_lock(*second);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(FileLock, FileThatCannotBeMadeIsAnError) {
  orvanta_test::TempDir dir;
  std::string error;
  EXPECT_FALSE(platform::try_lock_file(dir.path() / "no such folder" / "program.lock", &error));
  EXPECT_NE(error, "");
}

}  // namespace
