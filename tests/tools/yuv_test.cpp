// The RGB to YUV conversion for H.264 against studio-range BT.601 worked out here in
// floating point: pure colours for each weight of the luma and chroma, and a 2 x 2 block of
// four colours for the chroma mean.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "yuv.hpp"

namespace {

struct Rgb {
  double r, g, b;
};

// The textbook form, 8-bit studio range: Y 16..235, Cb and Cr 16..240 about 128.
double luma(Rgb c) { return 16 + (65.481 * c.r + 128.553 * c.g + 24.966 * c.b) / 255; }
double blue_difference(Rgb c) { return 128 + (-37.797 * c.r - 74.203 * c.g + 112.0 * c.b) / 255; }
double red_difference(Rgb c) { return 128 + (112.0 * c.r - 93.786 * c.g - 18.214 * c.b) / 255; }

// A fixed-point conversion may round the other way at a half; more is a fault.
constexpr double tolerance = 1.0;

// The 2 x 2 picture of four colours, given top row first, as the converter takes it:
// RGBA, bottom row first.
std::vector<std::uint8_t> picture(const std::array<Rgb, 4>& top_first) {
  std::vector<std::uint8_t> rgba;
  for (const int y : {1, 0}) {
    for (int x = 0; x < 2; ++x) {
      const Rgb& c = top_first[static_cast<std::size_t>(2 * y + x)];
      for (const double v : {c.r, c.g, c.b, 255.0}) rgba.push_back(static_cast<std::uint8_t>(v));
    }
  }
  return rgba;
}

struct Colour {
  const char* name;
  Rgb rgb;
};

void PrintTo(const Colour& c, std::ostream* out) { *out << c.name; }

class PureColour : public ::testing::TestWithParam<Colour> {};

TEST_P(PureColour, HasTheStandardLumaAndChroma) {
  const Rgb c = GetParam().rgb;
  const std::vector<std::uint8_t> rgba = picture({c, c, c, c});
  std::array<std::uint8_t, 6> yuv{};
  capture::rgba_to_yuv420(rgba.data(), 2, 2, yuv.data());
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(yuv[static_cast<std::size_t>(i)], luma(c), tolerance) << "luma " << i;
  EXPECT_NEAR(yuv[4], blue_difference(c), tolerance);
  EXPECT_NEAR(yuv[5], red_difference(c), tolerance);
}

INSTANTIATE_TEST_SUITE_P(Colours, PureColour,
                         ::testing::Values(Colour{"black", {0, 0, 0}}, Colour{"white", {255, 255, 255}},
                                           Colour{"red", {255, 0, 0}}, Colour{"green", {0, 255, 0}},
                                           Colour{"blue", {0, 0, 255}}, Colour{"yellow", {255, 255, 0}},
                                           Colour{"grey", {128, 128, 128}}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Each pixel keeps its own luma, in its place with the top row first; the chroma is that of
// the block's mean colour, not of any one pixel.
TEST(Yuv420, BlockOfFourColoursHasItsOwnLumasAndTheMeanChroma) {
  const std::array<Rgb, 4> block = {{{255, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}}};
  const std::vector<std::uint8_t> rgba = picture(block);
  std::array<std::uint8_t, 6> yuv{};
  capture::rgba_to_yuv420(rgba.data(), 2, 2, yuv.data());
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(yuv[i], luma(block[i]), tolerance) << "luma " << i;
  const Rgb mean = {(255 + 255) / 4.0, 255 / 4.0, 255 / 4.0};
  EXPECT_NEAR(yuv[4], blue_difference(mean), tolerance);
  EXPECT_NEAR(yuv[5], red_difference(mean), tolerance);
}

}  // namespace
