/*
 * Tracks one destination's outage: the first lost() opens it and tells of it, later drops double
 * the wait and tell again only when something changed, and over() tells the reconnection and
 * closes it, so the next drop counts as first again.
 */
#include "outage.hpp"

#include <algorithm>

#include "telling.hpp"

namespace live {
namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;

std::string whole_seconds(Clock::duration d) { return std::to_string(duration_cast<seconds>(d).count()); }

}  // namespace

std::optional<std::string> Outage::lost(Clock::time_point now, const std::string& why) {
  const bool first = !on_;
  if (first) {
    *this = Outage(destination_);
    on_ = true;
    since_ = now;
  } else {
    // Waits run 1, 2, 4, 8, then 8 s for every later drop.
    wait_ = std::min<Clock::duration>(wait_ * 2, longest_retry);
  }
  next_try_ = now + wait_;
  const std::string retry = "; trying again in " + whole_seconds(wait_) + " s";
  const bool hls = destination_.kind == Kind::hls;
  std::optional<std::string> line;
  if (first) {
    line = (hls ? "writing HLS into " : "the stream to ") + shown(destination_) +
           (hls ? " failed: " : " dropped: ") + why + retry;
  } else if (why != last_why_ || now - last_told_ >= retell_interval) {
    line = "still cannot " + std::string(hls ? "write into " : "reach ") + shown(destination_) + " (for " +
           whole_seconds(now - since_) + " s): " + why + retry;
  }
  if (line) last_told_ = now;
  last_why_ = why;
  return line;
}

std::optional<std::string> Outage::over(Clock::time_point since) {
  if (!on_) return std::nullopt;
  const std::string line = "streaming to " + shown(destination_) + " again since " +
                           one_decimal(std::chrono::duration<double>(since - since_).count()) +
                           " s after it dropped";
  *this = Outage(destination_);
  return line;
}

}  // namespace live
