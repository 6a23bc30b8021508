// A video bit rate by picture size, read off a table of the sites' recommended figures.
#pragma once

#include <cstdint>
#include <span>

namespace common {

// One row of a site's table: a picture size in pixels and its bit rate.
struct SiteRate {
  std::int64_t pixels;
  std::int64_t kbits_per_second;
};

// The rate for pixels from rates (at least two rows, by pixels, smallest first): between
// two rows' sizes on a straight line, beyond the table in proportion to the nearest
// row's (0 for a picture of a few pixels).
std::int64_t kbits_for(std::span<const SiteRate> rates, std::int64_t pixels);

}  // namespace common
