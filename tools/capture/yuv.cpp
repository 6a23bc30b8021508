// RGB to YUV for the H.264 videos. Done on this side of the pipe, it sends ffmpeg less
// than half the bytes and spares it a conversion slower than this one.
#include <utility>

#include "yuv.hpp"

namespace capture {
namespace {

// Studio-range BT.601, as ffmpeg converts RGB for H.264, in 16-bit fixed point.
constexpr std::int32_t luma_red = 16829, luma_green = 33039, luma_blue = 6416;
constexpr std::int32_t blue_red = -9714, blue_green = -19070, blue_blue = 28784;
constexpr std::int32_t red_red = 28784, red_green = -24103, red_blue = -4681;

}  // namespace

// Each chroma sample from the sum of its 2 x 2 block, scaled down by a further 4.
void rgba_to_yuv420(const std::uint8_t* rgba, int width, int height, std::uint8_t* yuv) {
  std::uint8_t* luma = yuv;
  std::uint8_t* blue = luma + static_cast<std::size_t>(width) * height;
  std::uint8_t* red = blue + static_cast<std::size_t>(width / 2) * (height / 2);
  const auto row = [&](int y) { return rgba + static_cast<std::size_t>(height - 1 - y) * width * 4; };
  for (int y = 0; y < height; y += 2) {
    const std::uint8_t* upper = row(y);
    const std::uint8_t* lower = row(y + 1);
    std::uint8_t* luma_upper = luma + static_cast<std::size_t>(y) * width;
    std::uint8_t* luma_lower = luma_upper + width;
    std::uint8_t* blue_row = blue + static_cast<std::size_t>(y / 2) * (width / 2);
    std::uint8_t* red_row = red + static_cast<std::size_t>(y / 2) * (width / 2);
    for (int x = 0; x < width; x += 2) {
      std::int32_t r = 0, g = 0, b = 0;
      for (const auto& [in, out] : {std::pair{upper, luma_upper}, std::pair{lower, luma_lower}}) {
        for (int dx = 0; dx < 2; ++dx) {
          const std::uint8_t* p = in + (x + dx) * 4;
          out[x + dx] = static_cast<std::uint8_t>(
              (luma_red * p[0] + luma_green * p[1] + luma_blue * p[2] + (16 << 16) + (1 << 15)) >> 16);
          r += p[0];
          g += p[1];
          b += p[2];
        }
      }
      blue_row[x / 2] = static_cast<std::uint8_t>(
          (blue_red * r + blue_green * g + blue_blue * b + (128 << 18) + (1 << 17)) >> 18);
      red_row[x / 2] = static_cast<std::uint8_t>(
          (red_red * r + red_green * g + red_blue * b + (128 << 18) + (1 << 17)) >> 18);
    }
  }
}

}  // namespace capture
