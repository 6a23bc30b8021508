// What the live tool tells while it streams: lines on stderr under its name, and
// failures, never holding the stream key; figures as a line shows them.
#pragma once

#include <optional>
#include <string>

#include "status.hpp"

namespace live {

class Teller {
 public:
  explicit Teller(std::optional<std::string> key) : key_(std::move(key)) {}
  // One line on stderr, the key replaced.
  void say(const std::string& line) const;
  // Throws Failure with status, its words without the key.
  [[noreturn]] void fail(const std::string& line, Status status) const;

 private:
  std::optional<std::string> key_;
};

// A figure with one decimal, as in "3.5".
std::string one_decimal(double value);

}  // namespace live
