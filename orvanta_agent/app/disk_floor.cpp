// The floor of free space; see disk_floor.h.
#include "disk_floor.h"

#include <algorithm>
#include <string>
#include <system_error>

#include "log.h"

namespace orvanta {

namespace {

constexpr std::uintmax_t MEGABYTE = 1024 * 1024;
constexpr double LOOK_EVERY_SECONDS = 1.0;

std::string megabytes(std::uintmax_t bytes) { return std::to_string(bytes / MEGABYTE) + " MB"; }

}  // namespace

std::optional<DiskSpace> disk_space_of(const std::filesystem::path& folder) {
  std::error_code error;
  const std::filesystem::space_info space = std::filesystem::space(folder, error);
  if (error) return std::nullopt;
  return DiskSpace{space.capacity, space.available};
}

std::uintmax_t free_space_floor(std::uintmax_t capacity, std::optional<long long> min_free_disk_mb) {
  if (min_free_disk_mb) {
    const auto limit = static_cast<std::uintmax_t>(std::max(0LL, *min_free_disk_mb));
    return limit > UINTMAX_MAX / MEGABYTE ? UINTMAX_MAX : limit * MEGABYTE;
  }
  return std::min<std::uintmax_t>(1024 * MEGABYTE, capacity / 20);
}

DiskFloor::DiskFloor(SpaceReader space, std::optional<long long> min_free_disk_mb, Health& health, Seconds monotonic)
    : space_(std::move(space)),
      min_free_disk_mb_(min_free_disk_mb),
      health_(health),
      monotonic_(std::move(monotonic)) {}

bool DiskFloor::room_for_clip() {
  const double now = monotonic_();
  if (looked_at_ && now - *looked_at_ < LOOK_EVERY_SECONDS) return room_;
  looked_at_ = now;
  const std::optional<DiskSpace> space = space_();
  if (!space) return room_;
  const std::uintmax_t floor = free_space_floor(space->capacity, min_free_disk_mb_);
  const bool room = floor == 0 || space->available >= floor;
  if (room == room_) return room_;
  room_ = room;
  if (!room) {
    const std::string detail = megabytes(space->available) + " free, under the floor of " + megabytes(floor);
    log("Orvanta", "The disk is almost full (" + detail + "): no clips are recorded until there is room.");
    health_.disk_almost_full(detail);
  } else {
    log("Orvanta", "There is room on the disk again (" + megabytes(space->available) + " free); clips are recorded.");
    health_.disk_space_back();
  }
  return room_;
}

}  // namespace orvanta
