// A drawn picture as PNG bytes, tuned for the piece's mostly black frames.
#include <png.h>
#include <zlib.h>

#include <cstddef>

#include "common/failure.hpp"
#include "common/png.hpp"

namespace common {
namespace {

// The frames are mostly black: run-length deflate of left-difference rows is several
// times faster than libpng's defaults and makes files no larger.
constexpr int png_compression_level = 1;
constexpr int png_filter = PNG_FILTER_SUB;
constexpr int png_strategy = Z_RLE;

// libpng's write callback: each chunk of encoded bytes is appended to the vector registered by
// png_set_write_fn, so the whole file builds up in memory.
void append_png_bytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

}  // namespace

std::vector<std::uint8_t> encode_png(const std::uint8_t* rgba, int width, int height) {
  std::vector<std::uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  // The info struct is made only when png exists, so a null info covers either allocation failing
  // with one check.
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    throw Failure("cannot start a PNG: out of memory");
  }
  std::vector<png_bytep> rows(static_cast<std::size_t>(height));
  const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
  for (int y = 0; y < height; ++y) {
    // libpng is given rows top first while the input is stored bottom first, so output row y
    // points at stored row height - 1 - y; with height 3, row 0 is stored row 2.
    rows[static_cast<std::size_t>(y)] =
        const_cast<png_bytep>(rgba) + static_cast<std::size_t>(height - 1 - y) * row_bytes;
  }
  // libpng reports an error by jumping back here with a nonzero value; both structs are freed
  // before the throw.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw Failure("cannot encode a PNG");
  }
  png_set_write_fn(png, &out, append_png_bytes, nullptr);
  png_set_compression_level(png, png_compression_level);
  png_set_compression_strategy(png, png_strategy);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, png_filter);
  // The header declares 8-bit RGB although each input pixel is four bytes.
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_rows(png, info, rows.data());
  // PNG_TRANSFORM_STRIP_FILLER_AFTER drops the byte after each RGB triple, the alpha, so the
  // 4-byte input pixels match the RGB header.
  png_write_png(png, info, PNG_TRANSFORM_STRIP_FILLER_AFTER, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace common
