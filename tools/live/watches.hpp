// What the stream's loop watches beside the connection: the room on the HLS folder's
// disk, whether this machine draws every slot's frame, and what it has sent, told hourly.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/interrupt.hpp"
#include "common/picture.hpp"

namespace live {

using common::Clock;

// ffmpeg's HLS writer goes on when the disk is full, listing empty segments in the
// playlist; so the room left is watched, and the stream is stopped, and tried again like a
// dropped connection, while less is left than this many segments take.
inline constexpr int least_room_in_segments = 3;
// The room is looked at this often.
inline constexpr auto room_check_interval = std::chrono::seconds(1);

class DiskRoom {
 public:
  // The disk under folder (none when negative: nothing is watched), for a stream of
  // picture's size and rate.
  DiskRoom(int folder, const common::Picture& picture);
  // Why the disk cannot take the next segments, or nothing while it can. Looked at once
  // a room_check_interval; what was found holds between looks, so a retry never starts
  // on a disk found full a moment before.
  const std::optional<std::string>& full(Clock::time_point now);

 private:
  int folder_;
  std::int64_t least_bytes_;
  Clock::time_point next_look_;
  std::optional<std::string> full_;
};

// The frames drawn are counted over this window to tell whether the machine keeps up.
inline constexpr auto rate_window = std::chrono::seconds(10);

class RateWatch {
 public:
  RateWatch(const common::Picture& picture, Clock::time_point start)
      : picture_(picture), window_start_(start) {}
  // A slot of a connection came, its frame drawn or not.
  void slot(bool drawn);
  // The window starts again at now (after the stream was held).
  void restart(Clock::time_point now);
  // At the end of a slot sent: once a window is over, the line to tell the first time a
  // settled connection's frames were not all drawn in it; the window starts again.
  std::optional<std::string> look(Clock::time_point now, bool settled);

 private:
  common::Picture picture_;
  Clock::time_point window_start_;
  std::int64_t slots_ = 0;
  std::int64_t drawn_ = 0;
  bool told_ = false;
};

// While all is well, a line at this interval says how the stream goes.
inline constexpr auto report_interval = std::chrono::hours(1);

class Report {
 public:
  explicit Report(Clock::time_point start) : start_(start), next_(start + report_interval) {}
  void sent(bool drawn) {  // a frame sent: drawn, or the frame before again
    ++sent_;
    if (!drawn) ++repeated_;
  }
  void missed() { ++missed_; }  // a slot not sent at all: the stream away or held
  // Once an interval is over, the line that tells what was sent to destination.
  std::optional<std::string> look(Clock::time_point now, const std::string& destination);

 private:
  Clock::time_point start_;
  Clock::time_point next_;
  std::int64_t sent_ = 0;
  std::int64_t repeated_ = 0;
  std::int64_t missed_ = 0;
};

}  // namespace live
