/*
 * Reads a bit rate off the table by picture size: between the two rows around pixels on a straight
 * line, and beyond either end in proportion to that end's row.
 */
#include "common/rate_table.hpp"

namespace common {

std::int64_t kbits_for(std::span<const SiteRate> rates, std::int64_t pixels) {
  const SiteRate& smallest = rates.front();
  const SiteRate& largest = rates.back();
  if (pixels <= smallest.pixels) return smallest.kbits_per_second * pixels / smallest.pixels;
  if (pixels >= largest.pixels) return largest.kbits_per_second * pixels / largest.pixels;
  std::size_t above = 1;
  while (rates[above].pixels < pixels) ++above;
  const SiteRate& lo = rates[above - 1];
  const SiteRate& hi = rates[above];
  // With rows (100, 10) and (300, 30), 200 pixels gives 10 + 20 × 100 / 200 = 20.
  return lo.kbits_per_second +
         (hi.kbits_per_second - lo.kbits_per_second) * (pixels - lo.pixels) / (hi.pixels - lo.pixels);
}

}  // namespace common
