// The RGB to YUV conversion for H.264 against studio-range BT.601 and BT.709 worked out
// here in floating point from the standards' equations: pure colours for each weight of the
// luma and chroma, and a 2 x 2 block of four colours for the chroma mean.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "common/yuv.hpp"

namespace {

struct Rgb {
  double r, g, b;
};

// The textbook forms, 8-bit studio range: Y 16..235, Cb and Cr 16..240 about 128, each
// row of the matrix as the standard prints it.
struct Textbook {
  common::Matrix matrix;
  const char* name;
  std::array<double, 3> luma, blue, red;
};
constexpr Textbook bt601{common::Matrix::bt601, "bt601", {65.481, 128.553, 24.966},
                         {-37.797, -74.203, 112.0}, {112.0, -93.786, -18.214}};
constexpr Textbook bt709{common::Matrix::bt709, "bt709", {46.559, 156.629, 15.812},
                         {-25.664, -86.336, 112.0}, {112.0, -101.730, -10.270}};

double apply(const std::array<double, 3>& row, double offset, Rgb c) {
  return offset + (row[0] * c.r + row[1] * c.g + row[2] * c.b) / 255;
}
double luma(const Textbook& t, Rgb c) { return apply(t.luma, 16, c); }
double blue_difference(const Textbook& t, Rgb c) { return apply(t.blue, 128, c); }
double red_difference(const Textbook& t, Rgb c) { return apply(t.red, 128, c); }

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
constexpr std::array<Colour, 7> colours = {{{"black", {0, 0, 0}},
                                            {"white", {255, 255, 255}},
                                            {"red", {255, 0, 0}},
                                            {"green", {0, 255, 0}},
                                            {"blue", {0, 0, 255}},
                                            {"yellow", {255, 255, 0}},
                                            {"grey", {128, 128, 128}}}};

class Conversion : public ::testing::TestWithParam<Textbook> {};

TEST_P(Conversion, PureColoursHaveTheStandardLumaAndChroma) {
  const Textbook& t = GetParam();
  for (const Colour& colour : colours) {
    SCOPED_TRACE(colour.name);
    const Rgb c = colour.rgb;
    const std::vector<std::uint8_t> rgba = picture({c, c, c, c});
    std::array<std::uint8_t, 6> yuv{};
    common::rgba_to_yuv420(rgba.data(), 2, 2, t.matrix, yuv.data());
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(yuv[i], luma(t, c), tolerance) << "luma " << i;
    EXPECT_NEAR(yuv[4], blue_difference(t, c), tolerance);
    EXPECT_NEAR(yuv[5], red_difference(t, c), tolerance);
  }
}

// Each pixel keeps its own luma, in its place with the top row first; the chroma is that of
// the block's mean colour, not of any one pixel.
TEST_P(Conversion, BlockOfFourColoursHasItsOwnLumasAndTheMeanChroma) {
  const Textbook& t = GetParam();
  const std::array<Rgb, 4> block = {{{255, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}}};
  const std::vector<std::uint8_t> rgba = picture(block);
  std::array<std::uint8_t, 6> yuv{};
  common::rgba_to_yuv420(rgba.data(), 2, 2, t.matrix, yuv.data());
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(yuv[i], luma(t, block[i]), tolerance) << "luma " << i;
  const Rgb mean = {(255 + 255) / 4.0, 255 / 4.0, 255 / 4.0};
  EXPECT_NEAR(yuv[4], blue_difference(t, mean), tolerance);
  EXPECT_NEAR(yuv[5], red_difference(t, mean), tolerance);
}

INSTANTIATE_TEST_SUITE_P(Matrices, Conversion, ::testing::Values(bt601, bt709),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Players take frames of 720 lines and more as BT.709 whatever a stream says.
TEST(Matrix, HighDefinitionFramesUseBt709) {
  EXPECT_EQ(common::matrix_for_height(480), common::Matrix::bt601);
  EXPECT_EQ(common::matrix_for_height(718), common::Matrix::bt601);
  EXPECT_EQ(common::matrix_for_height(720), common::Matrix::bt709);
  EXPECT_EQ(common::matrix_for_height(3840), common::Matrix::bt709);
}

}  // namespace
