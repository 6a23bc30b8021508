// A stream away from its destination: the tries to connect again after a drop, each
// after a wait that doubles up to a bound, and the lines that tell of them.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "common/interrupt.hpp"
#include "destination.hpp"

namespace live {

using common::Clock;

// The waits between tries after a drop: doubling from the first to the longest, which
// bounds how long the stream stays away after the server is back.
inline constexpr auto first_retry = std::chrono::seconds(1);
inline constexpr auto longest_retry = std::chrono::seconds(8);
// While it stays away, a line says so again at this interval at most.
inline constexpr auto retell_interval = std::chrono::minutes(10);

class Outage {
 public:
  explicit Outage(Destination destination) : destination_(std::move(destination)) {}

  // Whether a connection may be tried now: always, but during an outage before its wait
  // is over.
  bool may_try(Clock::time_point now) const { return now >= next_try_; }
  // A connection dropped or could not be made, for why: the next try is put off by the
  // wait, which doubles on each drop after the first. The line to tell, if any: the
  // first drop, and after it a new reason or the retell interval gone by.
  std::optional<std::string> lost(Clock::time_point now, const std::string& why);
  // The connection made at since has settled: the outage is over. The line to tell, if
  // there was one.
  std::optional<std::string> over(Clock::time_point since);

  Clock::duration wait() const { return wait_; }  // the wait before the next try

 private:
  Destination destination_;
  bool on_ = false;
  Clock::time_point since_;
  Clock::time_point next_try_;
  Clock::duration wait_ = first_retry;
  Clock::time_point last_told_;
  std::string last_why_;
};

}  // namespace live
