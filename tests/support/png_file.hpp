// Reads and writes RGB images as PNG files (libpng), for the tests that compare pictures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace png_file {

// An RGB image, rows from the top.
struct Image {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;  // width × height × 3

  const std::uint8_t* pixel(int x, int y) const {
    return &rgb[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                 static_cast<std::size_t>(x)) * 3];
  }
  friend bool operator==(const Image&, const Image&) = default;
};

// Nothing if the file is missing or not a PNG; any PNG is converted to 8-bit RGB.
std::optional<Image> read(const std::string& path);
bool write(const std::string& path, const Image& image);

}  // namespace png_file
