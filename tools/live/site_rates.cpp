// The sites' live recommendations, as numbers.
#include <algorithm>
#include <array>

#include "site_rates.hpp"

#include "common/rate_table.hpp"
#include "status.hpp"

namespace live {
namespace {

using common::SiteRate;

// The top of the sites' recommended range for a live stream, at 30 fps and at 60 fps.
constexpr std::array<SiteRate, 7> site_rates_30fps = {{
    {426 * 240, 700},
    {640 * 360, 1000},
    {854 * 480, 2000},
    {1280 * 720, 4000},
    {1920 * 1080, 6000},
    {2560 * 1440, 13000},
    {3840 * 2160, 34000},
}};
// The 60 fps table matches the 30 fps one up to 480p and is higher from 720p up.
constexpr std::array<SiteRate, 7> site_rates_60fps = {{
    {426 * 240, 700},
    {640 * 360, 1000},
    {854 * 480, 2000},
    {1280 * 720, 6000},
    {1920 * 1080, 9000},
    {2560 * 1440, 18000},
    {3840 * 2160, 51000},
}};

// The rate for pixels from the given table, never below 1 kbit/s whatever kbits_for returns.
std::int64_t kbits_at(std::span<const SiteRate> rates, std::int64_t pixels) {
  return std::max<std::int64_t>(1, common::kbits_for(rates, pixels));
}

}  // namespace

void check_sites_take(Kind kind, const common::Picture& picture) {
  const auto refuse = [](const std::string& why) { throw failure(why, bad_usage); };
  const std::int64_t pixels = std::int64_t{picture.width} * picture.height;
  const std::string size = common::size_text(picture.width, picture.height);
  const std::string fps = std::to_string(picture.fps);
  // Both the pixel count and each side are checked, so 2160x3840 passes but 4096x1000 is refused
  // on its width though it has fewer pixels than 3840x2160.
  if (pixels > largest_pixels || picture.width > longest_side || picture.height > longest_side) {
    refuse("--size " + size + " is larger than 2160p (3840x2160), the most live sites and browsers take");
  }
  if (picture.fps > highest_fps) {
    refuse("--fps " + fps + " is above " + std::to_string(highest_fps) + ", the most live sites and browsers take");
  }
  // HLS goes to a browser, so only the upper limits hold: 320x180 passes here but is below 426x240
  // for rtmp or srt.
  if (kind == Kind::hls) return;
  if (pixels < site_smallest_pixels) refuse("--size " + size + " is smaller than 240p (426x240), the least live sites take");
  if (picture.fps < site_lowest_fps) {
    refuse("--fps " + fps + " is below " + std::to_string(site_lowest_fps) + ", the least live sites take");
  }
}

std::int64_t video_bits_per_second(int width, int height, int fps) {
  const std::int64_t pixels = std::int64_t{width} * height;
  const std::int64_t at_30 = kbits_at(site_rates_30fps, pixels);
  const std::int64_t at_60 = kbits_at(site_rates_60fps, pixels);
  // Between 30 and 60 fps on a straight line.
  const std::int64_t kbits = fps <= 30 ? at_30 : at_30 + (at_60 - at_30) * (std::min(fps, 60) - 30) / 30;
  // From kbit/s to bit/s by 1000: with at_30 6000 and at_60 9000 at 45 fps, the line above gives
  // 6000 + 3000 * 15 / 30 = 7500, so 7,500,000; any fps above 60 counts as 60, and the division
  // truncates.
  return kbits * 1000;
}

}  // namespace live
