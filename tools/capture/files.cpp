// The soundtrack and the PNG frames as bytes, and writing bytes out.
#include <png.h>
#include <poll.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "capture.hpp"
#include "synth/synth.hpp"

namespace capture {
namespace {

// The frames are mostly black: run-length deflate of left-difference rows is several
// times faster than libpng's defaults and makes files no larger.
constexpr int png_compression_level = 1;
constexpr int png_filter = PNG_FILTER_SUB;
constexpr int png_strategy = Z_RLE;

void append_png_bytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

// The soundtrack is rendered a score step at a time, as the live device asks for it.
constexpr std::int64_t block_samples = synth::step_samples;

// Renders samples from 0 and hands those of first .. first + count - 1 to write, a block
// at a time: the synthesizer's state at a sample depends on every sample before it.
template <typename Write>
int render_span(std::int64_t first, std::int64_t count, const Write& write) {
  auto state = std::make_unique<synth::Synth>();  // too large for the stack
  std::array<std::int16_t, block_samples> block{};
  const std::int64_t end = first + count;
  for (std::int64_t clock = 0; clock < end; clock += block_samples) {
    const std::int64_t n = std::min(block_samples, end - clock);
    synth::render(*state, block.data(), static_cast<std::int32_t>(n));
    const std::int64_t from = std::max(first, clock);
    if (from >= clock + n) continue;
    const auto size = static_cast<std::size_t>(clock + n - from) * sizeof(std::int16_t);
    if (const int error = write(block.data() + (from - clock), size); error != 0) return error;
  }
  return 0;
}

void put_le(std::uint8_t* at, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

std::vector<std::uint8_t> encode_png(const std::uint8_t* rgba, int width, int height) {
  std::vector<std::uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    throw Failure("cannot start a PNG: out of memory");
  }
  std::vector<png_bytep> rows(static_cast<std::size_t>(height));
  const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
  for (int y = 0; y < height; ++y) {
    rows[static_cast<std::size_t>(y)] =
        const_cast<png_bytep>(rgba) + static_cast<std::size_t>(height - 1 - y) * row_bytes;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw Failure("cannot encode a PNG");
  }
  png_set_write_fn(png, &out, append_png_bytes, nullptr);
  png_set_compression_level(png, png_compression_level);
  png_set_compression_strategy(png, png_strategy);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, png_filter);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_rows(png, info, rows.data());
  png_write_png(png, info, PNG_TRANSFORM_STRIP_FILLER_AFTER, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::string frame_file_name(std::int64_t frame) {
  char name[32];
  std::snprintf(name, sizeof name, "frame_%06lld.png", static_cast<long long>(frame));
  return name;
}

int write_all(int fd, const void* bytes, std::size_t size, int stall_seconds) {
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  auto last_progress = std::chrono::steady_clock::now();
  while (size > 0) {
    stop_if_interrupted();
    const ssize_t n = write(fd, p, size);
    const auto now = std::chrono::steady_clock::now();
    if (n > 0) {
      p += n;
      size -= static_cast<std::size_t>(n);
      last_progress = now;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return errno;
    if (stall_seconds > 0 && now - last_progress >= std::chrono::seconds(stall_seconds)) {
      return ETIMEDOUT;
    }
    // A tenth of a second at most, so an interruption is noticed soon.
    pollfd ready{fd, POLLOUT, 0};
    poll(&ready, 1, 100);
  }
  return 0;
}

int write_wav(int fd, std::int64_t first, std::int64_t count) {
  static_assert(std::endian::native == std::endian::little, "WAV samples are little-endian");
  constexpr int header_size = 44;
  const auto data_size = static_cast<std::uint32_t>(count * 2);
  std::array<std::uint8_t, header_size> header{};
  std::memcpy(header.data(), "RIFF", 4);
  put_le(&header[4], header_size - 8 + data_size, 4);
  std::memcpy(&header[8], "WAVEfmt ", 8);
  put_le(&header[16], 16, 4);  // the size of the format chunk
  put_le(&header[20], 1, 2);   // integer PCM
  put_le(&header[22], 1, 2);   // one channel
  put_le(&header[24], synth::sample_rate, 4);
  put_le(&header[28], synth::sample_rate * 2, 4);  // bytes per second
  put_le(&header[32], 2, 2);   // bytes per sample
  put_le(&header[34], 16, 2);  // bits per sample
  std::memcpy(&header[36], "data", 4);
  put_le(&header[40], data_size, 4);
  if (const int error = write_all(fd, header.data(), header.size(), 0); error != 0) return error;
  return write_raw_samples(fd, first, count);
}

int write_raw_samples(int fd, std::int64_t first, std::int64_t count) {
  return render_span(first, count, [fd](const std::int16_t* samples, std::size_t size) {
    return write_all(fd, samples, size, 0);
  });
}

}  // namespace capture
