/*
 * Teller cleans each line of the URL's password, then of the key, before printing it or throwing
 * it as a Failure; the free functions format figures, clock times and the held notice.
 */
#include "telling.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>

#include "key.hpp"

namespace live {

std::string Teller::clean(const std::string& line) const {
  return without_key(without_password(line, destination_), key_);
}

void Teller::say(const std::string& line) const { std::cerr << program_name << ": " << clean(line) << std::endl; }

void Teller::fail(const std::string& line, Status status) const { throw failure(clean(line), status); }

std::string one_decimal(double value) {
  std::array<char, 32> text{};
  // Rounds to one place: 3.46 gives "3.5".
  std::snprintf(text.data(), text.size(), "%.1f", value);
  return text.data();
}

std::string clock_time(common::Clock::time_point then) {
  using common::Clock;
  // The steady time elapsed since then, taken off the wall clock now, gives the wall time of that
  // moment.
  const auto wall = std::chrono::system_clock::now() -
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(Clock::now() - then);
  const std::time_t t = std::chrono::system_clock::to_time_t(wall);
  std::tm local{};
  std::array<char, 64> text{};
  if (localtime_r(&t, &local) == nullptr ||
      std::strftime(text.data(), text.size(), "%Y-%m-%d %H:%M:%S %Z", &local) == 0) {
    // Returned when the local time cannot be had or does not fit the buffer.
    return "?";
  }
  return text.data();
}

std::string held_line(common::Clock::duration behind) {
  return "held for " + one_decimal(std::chrono::duration<double>(behind).count()) +
         " s (this process stopped, the machine suspended or stalled): the stream goes on at the "
         "piece's real-time position, its timestamps as far on";
}

}  // namespace live
