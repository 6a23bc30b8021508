// PNG through libpng's simplified API, which converts any PNG to the format asked for.
#include "support/png_file.hpp"

#include <png.h>

namespace png_file {

std::optional<Image> read(const std::string& path) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  // Reads only the header first, so width and height are known before the pixel buffer is sized. A
  // file that is missing or not a PNG gives nothing.
  if (!png_image_begin_read_from_file(&png, path.c_str())) return std::nullopt;
  // Setting the format after the header makes libpng convert whatever the file holds to 8-bit RGB.
  png.format = PNG_FORMAT_RGB;
  Image image{static_cast<int>(png.width), static_cast<int>(png.height), {}};
  // Sized from the format just set, at 3 bytes a pixel: a 640 x 480 image takes 921,600 bytes.
  image.rgb.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, image.rgb.data(), 0, nullptr)) {
    png_image_free(&png);
    return std::nullopt;
  }
  return image;
}

bool write(const std::string& path, const Image& image) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(image.width);
  png.height = static_cast<png_uint_32>(image.height);
  png.format = PNG_FORMAT_RGB;
  // A stride of 0 means packed rows of width × 3 bytes, top row first.
  return png_image_write_to_file(&png, path.c_str(), 0, image.rgb.data(), 0, nullptr) != 0;
}

}  // namespace png_file
