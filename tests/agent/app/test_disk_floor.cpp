// The floor of free space on the clips folder's disk: its size for a disk,
// the crossing of it either way said once, and a small tmpfs filled to it.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "disk_floor.h"
#include "test_support.h"

namespace {

constexpr std::uintmax_t MB = 1024 * 1024;

TEST(DiskFloor, IsTheSettingOrTheSmallerOfAGigabyteAndAShareOfTheDisk) {
  EXPECT_EQ(orvanta::free_space_floor(100 * 1024 * MB, std::nullopt), 1024 * MB) << "a disk of 100 GB";
  EXPECT_EQ(orvanta::free_space_floor(8 * 1024 * MB, std::nullopt), 8 * 1024 * MB / 20) << "a disk of 8 GB: 5 %";
  EXPECT_EQ(orvanta::free_space_floor(100 * 1024 * MB, 200), 200 * MB);
  EXPECT_EQ(orvanta::free_space_floor(100 * 1024 * MB, 0), 0u) << "0: no floor";
}

TEST(DiskFloor, CrossingItEitherWayIsSaidOnceAndTellsTheHealth) {
  orvanta::DiskSpace space{1000 * MB, 500 * MB};
  double now = 0;
  orvanta::Health health;
  orvanta_test::LogCapture log;
  orvanta::DiskFloor floor([&] { return std::optional<orvanta::DiskSpace>(space); }, 100, health, [&] { return now; });
  EXPECT_TRUE(floor.room_for_clip());
  space.available = 50 * MB;
  EXPECT_TRUE(floor.room_for_clip()) << "looked at once a second at most";
  now = 1;
  EXPECT_FALSE(floor.room_for_clip());
  now = 2;
  EXPECT_FALSE(floor.room_for_clip());
  EXPECT_EQ(health.snapshot().state, orvanta::HealthState::attention);
  EXPECT_EQ(health.snapshot().message, "The disk is almost full: no clips are recorded");
  space.available = 300 * MB;
  now = 3;
  EXPECT_TRUE(floor.room_for_clip());
  EXPECT_EQ(health.snapshot().state, orvanta::HealthState::monitoring);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"[Orvanta] The disk is almost full (50 MB free, under the floor of 100 MB): no "
                                      "clips are recorded until there is room.",
                                      "[Orvanta] There is room on the disk again (300 MB free); clips are recorded."}));
}

// A tmpfs of 16 MB, where the system lets this test mount one (root).
class SmallDisk {
 public:
  SmallDisk() : mounted_(::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=16m") == 0) {}
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  orvanta_test::TempDir dir_;
  bool mounted_;
};

TEST(DiskFloor, ASmallDiskFilledToItsFloorRecordsNoMoreUntilThereIsRoom) {
  SmallDisk disk;
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  orvanta::Health health;
  double now = 0;
  orvanta::DiskFloor floor([&] { return orvanta::disk_space_of(disk.path()); }, 8, health, [&] { return now++; });
  EXPECT_TRUE(floor.room_for_clip());
  {
    std::ofstream filler(disk.path() / "filler", std::ios::binary);
    const std::string megabyte(MB, 'x');
    for (int i = 0; i < 10; ++i) filler << megabyte;
  }
  EXPECT_FALSE(floor.room_for_clip());
  std::filesystem::remove(disk.path() / "filler");
  EXPECT_TRUE(floor.room_for_clip());
}

}  // namespace
