// The soundtrack, the PNG frames and the files they go into.
#include <png.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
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

// Temporary names to remove when the capture is interrupted. Plain arrays, since a
// signal handler reads them; a capture has at most three pending files.
constexpr std::size_t max_pending = 4;
constexpr std::size_t max_name = 4096;
std::array<std::array<char, max_name>, max_pending> pending_names{};

void remember_pending(const std::string& name) {
  if (name.size() >= max_name) return;  // not removed on a signal; nothing worse
  for (auto& slot : pending_names) {
    if (slot[0] == '\0') {
      std::memcpy(slot.data(), name.c_str(), name.size() + 1);
      return;
    }
  }
}

void forget_pending(const std::string& name) {
  for (auto& slot : pending_names) {
    if (name == slot.data()) slot[0] = '\0';
  }
}

void remove_pending_and_end(int signal_number) {
  for (const auto& slot : pending_names) {
    if (slot[0] != '\0') unlink(slot.data());
  }
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

std::string system_error(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

}  // namespace

std::vector<std::int16_t> render_soundtrack(std::int64_t sample_count) {
  // Fresh state, as at the live program's start; too large for the stack.
  auto state = std::make_unique<synth::Synth>();
  std::vector<std::int16_t> samples(static_cast<std::size_t>(sample_count));
  constexpr std::int64_t block = 4096;  // one score step, as the live device asks
  for (std::int64_t done = 0; done < sample_count; done += block) {
    const std::int64_t count = sample_count - done < block ? sample_count - done : block;
    synth::render(*state, samples.data() + done, static_cast<std::int32_t>(count));
  }
  return samples;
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

void write_wav(const std::string& path, const std::vector<std::int16_t>& samples) {
  SF_INFO format{};
  format.samplerate = synth::sample_rate;
  format.channels = 1;
  format.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &format);
  if (file == nullptr) throw Failure("cannot write " + path + ": " + sf_strerror(nullptr));
  const auto count = static_cast<sf_count_t>(samples.size());
  const bool written = sf_write_short(file, samples.data(), count) == count;
  const std::string error = sf_strerror(file);
  if (sf_close(file) != 0 || !written) throw Failure("cannot write " + path + ": " + error);
}

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) throw Failure(system_error("cannot write " + path));
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  if (std::fclose(f) != 0 || !written) throw Failure(system_error("cannot write " + path));
}

std::string frame_file_name(std::int64_t frame) {
  char name[32];
  std::snprintf(name, sizeof name, "frame_%06lld.png", static_cast<long long>(frame));
  return name;
}

PendingFile::PendingFile(const std::string& path) : final_path(path) {
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string tail = "-" + path.substr(slash == std::string::npos ? 0 : slash + 1);
  std::string name = folder + ".swarmsong-capture-XXXXXX" + tail;
  const int fd = mkstemps(name.data(), static_cast<int>(tail.size()));
  if (fd < 0) throw Failure(system_error("cannot write " + path));
  // mkstemps makes the file private; the finished one gets the usual permissions.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  close(fd);
  temp_path = name;
  remember_pending(temp_path);
}

PendingFile::~PendingFile() {
  if (!committed) std::remove(temp_path.c_str());
  forget_pending(temp_path);
}

void PendingFile::commit() {
  if (std::rename(temp_path.c_str(), final_path.c_str()) != 0) {
    throw Failure(system_error("cannot write " + final_path));
  }
  committed = true;
}

void remove_pending_files_on_signals() {
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) std::signal(s, remove_pending_and_end);
}

}  // namespace capture
