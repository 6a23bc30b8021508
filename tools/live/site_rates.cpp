// The sites' live recommendations, as numbers.
#include <algorithm>
#include <array>

#include "site_rates.hpp"

namespace live {
namespace {

struct SiteRate {
  std::int64_t pixels;
  std::int64_t kbits_at_30;
  std::int64_t kbits_at_60;
};
constexpr std::array<SiteRate, 7> site_rates = {{
    {426 * 240, 700, 700},
    {640 * 360, 1000, 1000},
    {854 * 480, 2000, 2000},
    {1280 * 720, 4000, 6000},
    {1920 * 1080, 6000, 9000},
    {2560 * 1440, 13000, 18000},
    {3840 * 2160, 34000, 51000},
}};

std::int64_t between(std::int64_t x, std::int64_t x0, std::int64_t x1, std::int64_t y0, std::int64_t y1) {
  return y0 + (y1 - y0) * (x - x0) / (x1 - x0);
}

std::int64_t kbits_for(std::int64_t pixels, std::int64_t SiteRate::*rate) {
  if (pixels <= site_rates.front().pixels) {
    return std::max<std::int64_t>(1, site_rates.front().*rate * pixels / site_rates.front().pixels);
  }
  std::size_t above = 1;
  while (above + 1 < site_rates.size() && site_rates[above].pixels < pixels) ++above;
  const SiteRate& lo = site_rates[above - 1];
  const SiteRate& hi = site_rates[above];
  return between(pixels, lo.pixels, hi.pixels, lo.*rate, hi.*rate);
}

}  // namespace

std::string refusal(Kind kind, int width, int height, int fps) {
  const std::int64_t pixels = std::int64_t{width} * height;
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  if (pixels > largest_pixels || width > longest_side || height > longest_side) {
    return "--size " + size + " is larger than 2160p (3840x2160), the most live sites and browsers take";
  }
  if (fps > highest_fps) {
    return "--fps " + std::to_string(fps) + " is above " + std::to_string(highest_fps) +
           ", the most live sites and browsers take";
  }
  if (kind == Kind::hls) return "";
  if (pixels < site_smallest_pixels) {
    return "--size " + size + " is smaller than 240p (426x240), the least live sites take";
  }
  if (fps < site_lowest_fps) {
    return "--fps " + std::to_string(fps) + " is below " + std::to_string(site_lowest_fps) +
           ", the least live sites take";
  }
  return "";
}

std::int64_t video_bits_per_second(int width, int height, int fps) {
  const std::int64_t pixels = std::int64_t{width} * height;
  const std::int64_t at_30 = kbits_for(pixels, &SiteRate::kbits_at_30);
  const std::int64_t at_60 = kbits_for(pixels, &SiteRate::kbits_at_60);
  const std::int64_t kbits = fps <= 30 ? at_30 : between(std::min(fps, 60), 30, 60, at_30, at_60);
  return kbits * 1000;
}

}  // namespace live
