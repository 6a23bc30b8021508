#include "telling.hpp"

#include <array>
#include <cstdio>
#include <iostream>

#include "key.hpp"

namespace live {

std::string Teller::clean(const std::string& line) const {
  return without_password(without_key(line, key_), destination_);
}

void Teller::say(const std::string& line) const { std::cerr << program_name << ": " << clean(line) << std::endl; }

void Teller::fail(const std::string& line, Status status) const { throw failure(clean(line), status); }

std::string one_decimal(double value) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%.1f", value);
  return text.data();
}

}  // namespace live
