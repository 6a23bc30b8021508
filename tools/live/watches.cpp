/*
 * Watchers the stream loop polls with the current time: DiskRoom checks free space under the HLS
 * folder at most once a second, RateWatch compares drawn frames with slots over ten-second
 * windows, and Report builds an hourly summary from its counters.
 */
#include "watches.hpp"

#include <sys/statvfs.h>

#include "site_rates.hpp"
#include "telling.hpp"

namespace live {
namespace {

std::int64_t segment_bytes(const common::Picture& picture) {
  // Bytes of one key-frame interval: at 6,000,000 bit/s video, (6,000,000 + 128,000) * 2 / 8 =
  // 1,532,000, so three segments need 4,596,000.
  return (video_bits_per_second(picture.width, picture.height, picture.fps) + audio_bits_per_second) *
         keyframe_seconds / 8;
}

// Why the disk under folder cannot take least_bytes, or nothing while it can (or cannot
// be asked).
std::optional<std::string> no_room(int folder, std::int64_t least_bytes) {
  struct statvfs room {};
  // If the disk cannot be asked, there is taken to be room.
  if (fstatvfs(folder, &room) != 0) return std::nullopt;
  const auto left = static_cast<std::int64_t>(room.f_bavail) * static_cast<std::int64_t>(room.f_frsize);
  if (left >= least_bytes) return std::nullopt;
  return "the disk is full: less than " + std::to_string(least_bytes / 1024) + " kB left, the room of " +
         std::to_string(least_room_in_segments) + " segments";
}

}  // namespace

DiskRoom::DiskRoom(int folder, const common::Picture& picture)
    : folder_(folder), least_bytes_(least_room_in_segments * segment_bytes(picture)) {}

const std::optional<std::string>& DiskRoom::full(Clock::time_point now) {
  // A negative folder is never looked at, so full_ stays empty.
  if (folder_ >= 0 && now >= next_look_) {
    next_look_ = now + room_check_interval;
    full_ = no_room(folder_, least_bytes_);
  }
  return full_;
}

void RateWatch::slot(bool drawn) {
  ++slots_;
  if (drawn) ++drawn_;
}

void RateWatch::restart(Clock::time_point now) {
  window_start_ = now;
  slots_ = 0;
  drawn_ = 0;
}

std::optional<std::string> RateWatch::look(Clock::time_point now, bool settled) {
  if (now - window_start_ < rate_window) return std::nullopt;
  std::optional<std::string> line;
  // Told once for the whole run, and only for a settled connection; e.g. 250 drawn in 10.0 s gives
  // "25.0 of 30".
  if (drawn_ < slots_ && settled && !told_) {
    told_ = true;
    const double seconds = std::chrono::duration<double>(now - window_start_).count();
    line = "this machine draws " + one_decimal(static_cast<double>(drawn_) / seconds) + " of " +
           std::to_string(picture_.fps) + " frames a second at " + std::to_string(picture_.width) + "x" +
           std::to_string(picture_.height) + "; frames are dropped to keep the stream on time";
  }
  // Every finished window restarts the counts, whether a line was told or not.
  restart(now);
  return line;
}

std::optional<std::string> Report::look(Clock::time_point now, const std::string& destination) {
  if (now < next_) return std::nullopt;
  // next_ steps from its last mark, not from now, so lines keep to whole hours from start; the
  // hours shown are truncated.
  next_ += report_interval;
  return "streaming to " + destination + " for " +
         std::to_string(std::chrono::duration_cast<std::chrono::hours>(now - start_).count()) + " h: " +
         std::to_string(sent_) + " frames sent (" + std::to_string(repeated_) +
         " of them the frame before again, not drawn in time), " + std::to_string(missed_) +
         " not sent while the stream was away or held";
}

}  // namespace live
