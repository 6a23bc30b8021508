// The soundtrack and the PNG frames as bytes, and writing bytes out.
#include <png.h>
#include <poll.h>
#include <sys/socket.h>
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

#include "failure.hpp"
#include "files.hpp"
#include "interrupt.hpp"
#include "owners.hpp"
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

// Renders count samples on from state and hands them to write, a block at a time.
template <typename Write>
int render_on(synth::Synth& state, std::int64_t count, const Write& write) {
  std::array<std::int16_t, block_samples> block{};
  for (std::int64_t done = 0; done < count; done += block_samples) {
    const std::int64_t n = std::min(block_samples, count - done);
    synth::render(state, block.data(), static_cast<std::int32_t>(n));
    const auto size = static_cast<std::size_t>(n) * sizeof(std::int16_t);
    if (const int error = write(block.data(), size); error != 0) return error;
  }
  return 0;
}

// A write that never waits: a socket is written with send, so that a descriptor shared
// with others (a socket the capture inherited as its stdout) need not be made
// non-blocking for them all; anything else is written as it was opened.
ssize_t write_some(int fd, const std::uint8_t* bytes, std::size_t size, bool& not_a_socket) {
  if (!not_a_socket) {
    const ssize_t sent = send(fd, bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0 || errno != ENOTSOCK) return sent;
    not_a_socket = true;
  }
  return write(fd, bytes, size);
}


}  // namespace

void put_le(std::uint8_t* at, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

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

int write_all(int fd, const void* bytes, std::size_t size, int stall_seconds,
              const std::atomic<bool>* cancelled) {
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  auto last_progress = Clock::now();
  bool not_a_socket = false;
  while (size > 0) {
    stop_if_interrupted();
    if (cancelled != nullptr && cancelled->load()) return ECANCELED;
    const ssize_t n = write_some(fd, p, size, not_a_socket);
    const auto now = Clock::now();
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
    pollfd ready{fd, POLLOUT, 0};
    poll(&ready, 1, static_cast<int>(poll_interval.count()));
  }
  return 0;
}

std::unique_ptr<synth::Synth> sound_at(std::int64_t first,
                                       const std::function<void(std::int64_t)>& progress) {
  auto state = std::make_unique<synth::Synth>();  // too large for the stack
  std::array<std::int16_t, block_samples> block{};
  for (std::int64_t clock = 0; clock < first; clock += block_samples) {
    // A block takes well under a millisecond: Ctrl-C is answered at once at any start.
    stop_if_interrupted();
    synth::render(*state, block.data(), static_cast<std::int32_t>(std::min(block_samples, first - clock)));
    if (progress) progress(clock);
  }
  return state;
}

int write_wav(int fd, const synth::Synth& start, std::int64_t count) {
  static_assert(std::endian::native == std::endian::little, "WAV samples are little-endian");
  constexpr int header_size = 44;
  const auto data_size = static_cast<std::uint32_t>(count * 2);
  std::array<std::uint8_t, header_size> header{};
  std::memcpy(header.data(), "RIFF", 4);
  put_le(&header[4], header_size - 8 + data_size, 4);  // the bytes after this field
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
  auto state = std::make_unique<synth::Synth>(start);
  return write_raw_samples(fd, *state, count, 0, nullptr);
}

int write_raw_samples(int fd, synth::Synth& state, std::int64_t count, int stall_seconds,
                      const std::atomic<bool>* cancelled) {
  return render_on(state, count, [&](const std::int16_t* samples, std::size_t size) {
    return write_all(fd, samples, size, stall_seconds, cancelled);
  });
}

}  // namespace capture
