// The containers whose codecs the tool chooses, by the name's extension, and those whose
// files the read-back cannot check.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "containers.hpp"
#include "common/failure.hpp"
#include "status.hpp"

namespace capture {
namespace {

constexpr std::array<std::string_view, 7> uncheckable = {".ts",  ".m2ts", ".mts", ".m2t",
                                                          ".mpg", ".mpeg", ".vob"};

// Containers with a choice made here; any other name gets ffmpeg's own defaults. The
// H.264 ones get h264_arguments and aac_arguments.
constexpr std::array<Codecs, 4> chosen_codecs = {{
    {".mp4", "mp4", true, {}},
    // The same MP4 under the name some players and shops give it.
    {".m4v", "mp4", true, {}},
    {".mov", "mov", true, {}},
    // Lossless both ways; the alpha channel is always opaque, so it is left out.
    {".mkv", "matroska", false, {"-c:v", "ffv1", "-pix_fmt", "bgr0", "-c:a", "flac", "-level", "3"}},
}};
// A stream has no seeking back, and the name may say nothing (/dev/stdout): Matroska
// unless the name asks for another, MP4 and MOV in fragments.
constexpr const Codecs& stream_default = chosen_codecs[3];

}  // namespace

bool ends_with_any_case(std::string_view name, std::string_view extension) {
  if (name.size() < extension.size()) return false;
  const std::string_view end = name.substr(name.size() - extension.size());
  return std::equal(end.begin(), end.end(), extension.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
}

const Codecs* codecs_for(std::string_view path) {
  for (const Codecs& c : chosen_codecs) {
    if (ends_with_any_case(path, c.extension)) return &c;
  }
  return nullptr;
}

const Codecs& stream_codecs() { return stream_default; }

std::vector<std::string> stream_container_arguments(std::string_view format) {
  // Matroska, the stream's own container, writes as it goes.
  if (format == stream_codecs().format) return {};
  return {"-movflags", "frag_keyframe+empty_moov"};
}

VideoKind video_kind(const std::string& path) {
  const Codecs* codecs = codecs_for(path);
  if (codecs == nullptr) return VideoKind::other;
  return codecs->sends_yuv ? VideoKind::h264 : VideoKind::lossless;
}

VideoTarget video_target(const std::string& path) { return {path, video_kind(path), codecs_for(path)}; }

std::string extensions_listed(std::optional<VideoKind> kind) {
  std::vector<std::string_view> extensions;
  for (const Codecs& c : chosen_codecs) {
    if (!kind || video_kind(std::string(c.extension)) == *kind) extensions.push_back(c.extension);
  }
  std::string text;
  for (std::size_t i = 0; i < extensions.size(); ++i) {
    text += std::string(i == 0 ? "" : i + 1 == extensions.size() ? " or " : ", ") + std::string(extensions[i]);
  }
  return text;
}

std::string why_no_farm_video(const std::string& path) {
  if (codecs_for(path) != nullptr) return "";
  return "a render farm makes " + extensions_listed() + " videos, not " + path;
}

void refuse_uncheckable_container(const std::string& video_path) {
  struct stat st {};
  if (stat(video_path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return;
  for (const std::string_view extension : uncheckable) {
    if (!ends_with_any_case(video_path, extension)) continue;
    throw common::Failure("-o " + video_path +
                              ": MPEG transport and program streams (.ts, .m2ts, .mts, .m2t, .mpg, "
                              ".mpeg, .vob) cannot be read back to check them; use .mp4, .m4v or .mov "
                              "(H.264 and AAC), .mkv (lossless), or another container ffmpeg knows, "
                              "such as .webm",
                          bad_usage);
  }
}

}  // namespace capture
