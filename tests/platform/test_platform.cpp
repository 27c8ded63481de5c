// The OS layer's file lock, the same on every OS: one holder at a time, held
// as long as its owner lives, no file left behind once it ends, and a clear
// error where the file cannot be made.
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
  EXPECT_TRUE(std::filesystem::exists(path)) << "the moved-from owner removed the lock file";

  moved_to.reset();
  EXPECT_FALSE(std::filesystem::exists(path)) << "an owner that ended left its lock file behind";
  auto second = platform::try_lock_file(path);
  EXPECT_TRUE(second) << "the lock outlived its owner";
  second.reset();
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
    first.reset();
    GTEST_SKIP() << "this OS keeps a held lock file in place";
  }
  auto second = platform::try_lock_file(path);
  ASSERT_TRUE(second);

  first.reset();

  EXPECT_TRUE(std::filesystem::exists(path));
  std::string error;
  EXPECT_FALSE(platform::try_lock_file(path, &error)) << "the second holder's lock went with the first one's release";
  EXPECT_EQ(error, "");
  second.reset();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(FileLock, FileThatCannotBeMadeIsAnError) {
  orvanta_test::TempDir dir;
  std::string error;
  EXPECT_FALSE(platform::try_lock_file(dir.path() / "no such folder" / "program.lock", &error));
  EXPECT_NE(error, "");
}

}  // namespace
