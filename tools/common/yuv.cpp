// RGB to YUV for the H.264 videos. Done on this side of the pipe, it sends ffmpeg less
// than half the bytes and spares it a conversion slower than this one.
#include <utility>

#include "common/yuv.hpp"

namespace common {
namespace {

// One matrix in 16-bit fixed point, the weights of red, green and blue for luma, blue
// difference and red difference. Each row of luma weights adds up to 219/255 of 1 << 16,
// so white is 235, and each row of chroma weights to 0, so grey has no colour.
struct Weights {
  std::int32_t luma_red, luma_green, luma_blue;
  std::int32_t blue_red, blue_green, blue_blue;
  std::int32_t red_red, red_green, red_blue;
};
constexpr Weights bt601_weights{16829, 33039, 6416, -9714, -19070, 28784, 28784, -24103, -4681};
constexpr Weights bt709_weights{11966, 40254, 4064, -6596, -22188, 28784, 28784, -26145, -2639};

constexpr int first_hd_height = 720;

}  // namespace

Matrix matrix_for_height(int height) {
  return height >= first_hd_height ? Matrix::bt709 : Matrix::bt601;
}

// Each chroma sample from the sum of its 2 x 2 block, scaled down by a further 4.
void rgba_to_yuv420(const std::uint8_t* rgba, int width, int height, Matrix matrix,
                    std::uint8_t* yuv) {
  const Weights& w = matrix == Matrix::bt709 ? bt709_weights : bt601_weights;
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
              (w.luma_red * p[0] + w.luma_green * p[1] + w.luma_blue * p[2] + (16 << 16) +
               (1 << 15)) >>
              16);
          r += p[0];
          g += p[1];
          b += p[2];
        }
      }
      blue_row[x / 2] = static_cast<std::uint8_t>(
          (w.blue_red * r + w.blue_green * g + w.blue_blue * b + (128 << 18) + (1 << 17)) >> 18);
      red_row[x / 2] = static_cast<std::uint8_t>(
          (w.red_red * r + w.red_green * g + w.red_blue * b + (128 << 18) + (1 << 17)) >> 18);
    }
  }
}

}  // namespace common
