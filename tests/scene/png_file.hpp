// Reads and writes the RGB images of the picture tests as PNG files (libpng).
#pragma once

#include <optional>
#include <string>

#include "egl_offscreen.hpp"

namespace png_file {

// Nothing if the file is missing or not a PNG; any PNG is converted to 8-bit RGB.
std::optional<egl_offscreen::Image> read(const std::string& path);
bool write(const std::string& path, const egl_offscreen::Image& image);

}  // namespace png_file
