// The tool's identity. The build id is the one the linker writes into the binary (a hash
// of all of it), read from the program's own notes; ffmpeg's and x264's versions are asked
// of the ffmpeg on the PATH, since that is what encodes; Mesa's of a context, with the
// renderer's vector width left out (frames drawn at 128 and 256 bits are the same).
#include <elf.h>
#include <link.h>
#include <unistd.h>
#include <zlib.h>

#include <GL/gl.h>

#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <vector>

#include "common/drawing.hpp"
#include "encoder.hpp"
#include "common/failure.hpp"
#include "status.hpp"
#include "identity.hpp"
#include "common/logged.hpp"
#include "offscreen/offscreen.hpp"
#include "common/process.hpp"
#include "common/scene_clock.hpp"

namespace capture {

using common::Failure;
using common::LoggedChild;
using common::add;
using common::check_drawable;
using common::ffmpeg_preamble;
using common::find_program;
using common::frame_scene_times;
using common::picture_in_frame;
namespace {

// Where the reference frame is taken: both swarms move there.
constexpr std::int64_t reference_seconds = 10;

// FNV-1a, 64 bits: a change anywhere in the bytes changes it.
std::uint64_t fnv1a(const std::uint8_t* bytes, std::size_t size) {
  std::uint64_t digest = 14695981039346656037ULL;
  for (std::size_t i = 0; i < size; ++i) digest = (digest ^ bytes[i]) * 1099511628211ULL;
  return digest;
}

int read_build_id(dl_phdr_info* info, std::size_t, void* out) {
  auto& id = *static_cast<std::string*>(out);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_NOTE) continue;
    const auto* at = reinterpret_cast<const std::uint8_t*>(info->dlpi_addr + segment.p_vaddr);
    const std::uint8_t* end = at + segment.p_memsz;
    while (at + sizeof(ElfW(Nhdr)) <= end) {
      const auto* note = reinterpret_cast<const ElfW(Nhdr)*>(at);
      const std::uint8_t* name = at + sizeof(ElfW(Nhdr));
      const std::uint8_t* desc = name + ((note->n_namesz + 3) & ~3U);
      if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
        for (std::uint32_t b = 0; b < note->n_descsz; ++b) {
          char hex[3];
          std::snprintf(hex, sizeof hex, "%02x", desc[b]);
          id += hex;
        }
        return 1;
      }
      at = desc + ((note->n_descsz + 3) & ~3U);
    }
  }
  return 1;  // the program itself comes first; the libraries are not asked
}

// What a program printed on stdout, or nothing when it could not run or failed.
std::optional<std::string> output_of(const std::string& program, const std::vector<std::string>& argv) {
  if (program.empty()) return std::nullopt;
  std::string text;
  try {
    LoggedChild child(program, argv, {{STDIN_FILENO, -1}}, {}, {}, LoggedChild::Stdout::kept);
    if (child.wait_stall_time() != 0) return std::nullopt;
    std::FILE* out = child.output();
    std::array<char, 4096> buffer{};
    for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), out)) > 0;) {
      text.append(buffer.data(), n);
    }
  } catch (const Failure&) {
    return std::nullopt;
  }
  return text;
}

std::string ffmpeg_versions(const std::string& ffmpeg) {
  const std::optional<std::string> text = output_of(ffmpeg, {"ffmpeg", "-hide_banner", "-version"});
  if (!text) return "ffmpeg: not found or not working";
  std::smatch m;
  std::string line = "ffmpeg";
  if (std::regex_search(*text, m, std::regex("ffmpeg version (\\S+)"))) {
    line += ' ';  // appended, not " " + ...: GCC 12 takes that for overlapping copies at -O3
    line += m[1].str();
  }
  for (const char* library : {"libavcodec", "libavformat"}) {
    if (std::regex_search(*text, m, std::regex(std::string("\\n") + library + " +(\\d+)\\. *(\\d+)\\. *(\\d+)"))) {
      line += std::string(", ") + library + " " + m[1].str() + "." + m[2].str() + "." + m[3].str();
    }
  }
  return line;
}

// x264 names itself in every stream it writes: one small frame encoded as every video is.
std::string x264_version(const std::string& ffmpeg) {
  std::vector<std::string> argv = ffmpeg_preamble();
  add(argv, {"-f", "lavfi", "-i", "color=black:size=64x64:rate=1", "-frames:v", "1"});
  add(argv, h264_arguments(64, 64, 1, Encoding{}));
  add(argv, {"-f", "h264", "pipe:1"});
  const std::optional<std::string> stream = output_of(ffmpeg, argv);
  std::smatch m;
  if (!stream || !std::regex_search(*stream, m, std::regex("x264 - core (\\d+ r\\d+ [0-9a-f]+)"))) {
    return "x264: not found through ffmpeg";
  }
  return "x264 core " + m[1].str();
}

std::string mesa_version(const offscreen::Display* given) {
  try {
    std::optional<offscreen::Display> own;
    if (given == nullptr) {
      offscreen::share_cores(1);
      own.emplace();
    }
    const offscreen::Context context(given != nullptr ? *given : *own, 64, 48);
    const auto text = [](GLenum name) {
      const auto* s = reinterpret_cast<const char*>(glGetString(name));
      return std::string(s != nullptr ? s : "?");
    };
    const std::string renderer = std::regex_replace(text(GL_RENDERER), std::regex(", \\d+ bits"), "");
    return "mesa " + text(GL_VERSION) + ", " + renderer;
  } catch (const offscreen::Error& error) {
    return std::string("mesa: unavailable: ") + error.what();
  }
}

}  // namespace

std::string build_id() {
  static const std::string id = [] {
    std::string found;
    dl_iterate_phdr(read_build_id, &found);
    if (!found.empty()) return found;
    // No note: a checksum of the binary.
    std::ifstream self("/proc/self/exe", std::ios::binary);
    uLong crc = crc32(0, nullptr, 0);
    std::array<char, 1 << 16> buffer{};
    while (self.read(buffer.data(), buffer.size()) || self.gcount() > 0) {
      crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(self.gcount()));
    }
    char hex[16];
    std::snprintf(hex, sizeof hex, "crc%08lx", crc);
    return std::string(hex);
  }();
  return id;
}

std::string version_text(const offscreen::Display* display) {
  const std::string ffmpeg = find_program("ffmpeg");
  const std::string text = std::string(program_name) + " " SWARMSONG_VERSION "\n" + "build " +
                           build_id() + "\n" + ffmpeg_versions(ffmpeg) + "\n" +
                           x264_version(ffmpeg) + "\n" + mesa_version(display) + "\n";
  return text + "digest " + version_digest(text) + "\n";
}

std::string version_digest(const std::string& text) {
  char hex[20];
  std::snprintf(hex, sizeof hex, "%016" PRIx64,
                fnv1a(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return hex;
}

std::int64_t reference_frame(int fps) { return reference_seconds * fps; }

std::string reference_line(const std::vector<std::uint8_t>& rgba, int fps, int width, int height,
                           int supersample) {
  char line[128];
  std::snprintf(line, sizeof line, "frame %" PRId64 " at %d fps, %d x %d, supersample %d: %016" PRIx64 "\n",
                reference_frame(fps), fps, width, height, supersample, fnv1a(rgba.data(), rgba.size()));
  return line;
}

std::string reference_frame_line(int fps, int width, int height, int supersample) {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * height * 4);
  try {
    offscreen::share_cores(1);
    const offscreen::Display display;
    check_drawable(display, width, height, supersample);
    offscreen::Context context(display, width, height, picture_in_frame(width, height),
                               supersample);
    context.draw(frame_scene_times(reference_frame(fps), 1, fps).at(0), rgba.data());
  } catch (const offscreen::Error& error) {
    throw Failure(error.what());
  }
  return reference_line(rgba, fps, width, height, supersample);
}

}  // namespace capture
