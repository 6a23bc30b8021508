// Lossless videos that say what they hold, so that --from takes no other span's frames,
// nor another frame rate's or size's, stretched or cut to fit.
#include "lossless_tags.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include "common/failure.hpp"
#include "common/logged.hpp"

namespace capture {

using common::Failure;
using common::LoggedChild;
using common::Span;
using common::file_url;
namespace {

constexpr const char* frames_tag = "SWARMSONG_FRAMES";    // "FIRST COUNT"
constexpr const char* fps_tag = "SWARMSONG_FPS";
constexpr const char* size_tag = "SWARMSONG_SIZE";        // "WIDTHxHEIGHT"
constexpr const char* version_tag = "SWARMSONG_VERSION";

std::map<std::string, std::string> wanted(const Span& span, int fps, int width, int height) {
  return {{frames_tag, std::to_string(span.first_frame) + " " + std::to_string(span.frames)},
          {fps_tag, std::to_string(fps)},
          {size_tag, std::to_string(width) + "x" + std::to_string(height)},
          {version_tag, SWARMSONG_VERSION}};
}

// What each tag says, in words, for the line that names a difference.
std::string told(const std::string& tag, const std::string& value) {
  if (tag == frames_tag) {
    long long first = 0;
    long long count = 0;
    if (std::sscanf(value.c_str(), "%lld %lld", &first, &count) != 2) return "frames " + value;
    return "frames " + std::to_string(first) + " to " + std::to_string(first + count - 1);
  }
  if (tag == fps_tag) return value + " frames per second";
  if (tag == size_tag) return "pictures of " + value;
  return "version " + value;
}

// The tags ffprobe finds in the file, read from its output in a file of its own.
std::map<std::string, std::string> tags_of(const std::string& ffprobe, const std::string& path) {
  LoggedChild probe(ffprobe,
                    {"ffprobe", "-v", "quiet", "-show_entries", "format_tags", "-of",
                     "default=noprint_wrappers=1", file_url(path)},
                    {{STDIN_FILENO, -1}}, {}, {}, LoggedChild::Stdout::kept);
  const auto status = probe.wait_stall_time();
  if (!status) throw Failure("cannot read " + path + ": ffprobe took more than " +
                             std::to_string(probe.stall_time()) + " s");
  std::map<std::string, std::string> tags;
  std::FILE* out = probe.output();
  std::array<char, 512> line{};
  while (std::fgets(line.data(), line.size(), out) != nullptr) {
    std::string text = line.data();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    constexpr std::string_view head = "TAG:";
    const std::size_t equals = text.find('=');
    if (text.rfind(head, 0) != 0 || equals == std::string::npos) continue;
    tags[text.substr(head.size(), equals - head.size())] = text.substr(equals + 1);
  }
  return tags;
}

}  // namespace

std::vector<std::string> held_tag_arguments(const Span& span, int fps, int width, int height) {
  std::vector<std::string> arguments;
  for (const auto& [tag, value] : wanted(span, fps, width, height)) {
    arguments.insert(arguments.end(), {"-metadata", tag + "=" + value});
  }
  return arguments;
}

std::string check_source_holds(const std::string& ffprobe, const std::string& path,
                               const Span& span, const common::Picture& picture) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) throw Failure("cannot read " + path + ": " + std::strerror(errno));
  // The file itself, by a name ffprobe and ffmpeg can open: /dev/stdin stands for this
  // process's descriptor, which they do not share.
  std::error_code error;
  const std::string file = std::filesystem::canonical(path, error).string();
  if (!S_ISREG(st.st_mode) || error) {
    throw Failure("cannot read " + path +
                  ": --from takes a file, not a pipe (standard input from a pipe included: it is "
                  "read twice, once to check what it holds, once for its frames)");
  }
  const std::map<std::string, std::string> tags = tags_of(ffprobe, file);
  for (const auto& [tag, value] : wanted(span, picture.fps, picture.width, picture.height)) {
    const auto found = tags.find(tag);
    if (found == tags.end()) {
      throw Failure(path + " does not say what it holds: --from takes a lossless video (.mkv) "
                           "this tool or the render farm made");
    }
    if (found->second != value) {
      throw Failure(path + " holds " + told(tag, found->second) + ", not the " + told(tag, value) +
                    " asked for");
    }
  }
  return file;
}

}  // namespace capture
