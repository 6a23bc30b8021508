#include "telling.hpp"

#include <array>
#include <cstdio>
#include <iostream>

#include "key.hpp"

namespace live {

void Teller::say(const std::string& line) const {
  std::cerr << program_name << ": " << without_key(line, key_) << std::endl;
}

void Teller::fail(const std::string& line, Status status) const { throw failure(without_key(line, key_), status); }

std::string one_decimal(double value) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%.1f", value);
  return text.data();
}

}  // namespace live
