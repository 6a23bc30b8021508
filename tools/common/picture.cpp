/*
 * Reads and checks a typed frame size. parse_frame_size splits the text at its first 'x' and reads
 * both sides as decimals. frame_size_problem then words a failed parse or a bad size.
 */
#include "common/picture.hpp"

#include "common/command_line.hpp"

namespace common {

std::optional<FrameSize> parse_frame_size(std::string_view text) {
  const std::size_t x = text.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  const std::optional<std::int64_t> width = parse_decimal(text.substr(0, x), false);
  const std::optional<std::int64_t> height = parse_decimal(text.substr(x + 1), false);
  if (!width || !height) return std::nullopt;
  return FrameSize{*width, *height};
}

std::string size_text(std::int64_t width, std::int64_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

std::string frame_size_problem(const std::optional<FrameSize>& size, std::string_view example) {
  if (!size) return "wants WIDTHxHEIGHT in pixels, as in " + std::string(example);
  const auto [width, height] = *size;
  // Evenness is checked before the minimum, so 7x6 is told it wants even sides.
  if (width % 2 != 0 || height % 2 != 0) return "wants even sides, as 4:2:0 video takes them";
  if (width < smallest_picture_width || height < smallest_picture_height) {
    return "wants at least " + size_text(smallest_picture_width, smallest_picture_height) +
           ", the smallest picture";
  }
  // An empty string means no problem.
  return "";
}

}  // namespace common
