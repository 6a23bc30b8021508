// What the live tool tells while it streams: lines on stderr under its name, and
// failures, never holding a secret (the stream key, the URL's password); figures as a
// line shows them.
#pragma once

#include <optional>
#include <string>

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

}  // namespace live
