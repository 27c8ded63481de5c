// The floor of free space on the clips folder's disk: below it no new clip
// is recorded, so that clips never fill the disk the user's own files need.
//
// The floor is min_free_disk_mb when set (0: none), else 1024 MB or 5 % of
// the disk, whichever is smaller. The space is looked at before a clip would
// open, at most once a second; crossing the floor either way is one log
// line and tells the health, and recording starts again by itself once
// there is room.
//
// Errors: nothing here throws; a disk whose space cannot be read is taken
// to have room.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "health.h"

namespace orvanta {

struct DiskSpace {
  std::uintmax_t capacity = 0;
  std::uintmax_t available = 0;
};

// The space of the disk that holds `folder`; nothing when it cannot be read.
std::optional<DiskSpace> disk_space_of(const std::filesystem::path& folder);

// The floor in bytes for a disk of `capacity`, with the setting in MB when set.
std::uintmax_t free_space_floor(std::uintmax_t capacity, std::optional<long long> min_free_disk_mb);

class DiskFloor {
 public:
  using SpaceReader = std::function<std::optional<DiskSpace>()>;
  using Seconds = std::function<double()>;

  DiskFloor(SpaceReader space, std::optional<long long> min_free_disk_mb, Health& health, Seconds monotonic);

  // Whether a clip may open now.
  bool room_for_clip();

 private:
  SpaceReader space_;
  std::optional<long long> min_free_disk_mb_;
  Health& health_;
  Seconds monotonic_;
  std::optional<double> looked_at_;
  bool room_ = true;
};

}  // namespace orvanta
