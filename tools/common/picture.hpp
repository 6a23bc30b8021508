// The frames a run makes: their size and rate, and how many times larger each way each
// picture is drawn before it is scaled down to them; a frame size as typed, and what
// every tool refuses in one.
#pragma once

#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>

#include "frame/frame.hpp"

namespace common {

struct Picture {
  int width = 0;
  int height = 0;
  int fps = 0;
  int supersample = 1;
};

// The piece's picture at its smallest with even sides, its 4:3 in whole pixels doubled
// (8 x 6): every picture in a frame is a whole multiple of it.
inline constexpr int smallest_picture_width =
    frame::picture_width / (std::gcd(frame::picture_width, frame::picture_height) / 2);
inline constexpr int smallest_picture_height =
    frame::picture_height / (std::gcd(frame::picture_width, frame::picture_height) / 2);

// A frame size as typed: WIDTHxHEIGHT in plain decimals.
struct FrameSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
};
std::optional<FrameSize> parse_frame_size(std::string_view text);
// "WIDTHxHEIGHT".
std::string size_text(std::int64_t width, std::int64_t height);

// What any tool refuses in a typed size, as the words after the option's name ("wants
// even sides, ..."), or "": not WIDTHxHEIGHT (example shows one), odd sides, smaller than
// the smallest picture. Each tool checks its own largest size after it.
std::string frame_size_problem(const std::optional<FrameSize>& size, std::string_view example);

}  // namespace common
