// What the live tool tells while it streams: lines on stderr under its name, and
// failures, never holding a secret (the stream key, the URL's password); figures as a
// line shows them.
#pragma once

#include <optional>
#include <string>

#include "common/interrupt.hpp"
#include "destination.hpp"
#include "status.hpp"

namespace live {

// Every line told passes through here, cleaned of the secrets.
class Teller {
 public:
  Teller(std::optional<std::string> key, Destination destination)
      : key_(std::move(key)), destination_(std::move(destination)) {}
  // One line on stderr, the secrets replaced.
  void say(const std::string& line) const;
  // Throws Failure with status, its words without the secrets.
  [[noreturn]] void fail(const std::string& line, Status status) const;

 private:
  std::string clean(const std::string& line) const;
  std::optional<std::string> key_;
  Destination destination_;
};

// A figure with one decimal, as in "3.5".
std::string one_decimal(double value);
// The wall clock's date and time, local, when the steady clock read then.
std::string clock_time(common::Clock::time_point then);
// What is told when the stream was held for behind: this process stopped, the machine
// suspended, a stall.
std::string held_line(common::Clock::duration behind);

}  // namespace live
