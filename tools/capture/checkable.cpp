// Containers whose files the read-back cannot check.
#include "checkable.hpp"

#include <sys/stat.h>

#include <array>
#include <string_view>

#include "common/failure.hpp"
#include "containers.hpp"
#include "status.hpp"

namespace capture {

using common::Failure;
namespace {

constexpr std::array<std::string_view, 7> uncheckable = {".ts",  ".m2ts", ".mts", ".m2t",
                                                          ".mpg", ".mpeg", ".vob"};

}  // namespace

void refuse_uncheckable_container(const std::string& video_path) {
  struct stat st {};
  // A name that exists but is not a regular file is let through, since such an output is never
  // read back; a missing name (stat fails) or a regular file goes on to the extension check.
  if (stat(video_path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return;
  for (const std::string_view extension : uncheckable) {
    if (!ends_with_any_case(video_path, extension)) continue;
    // The first matching extension ends the check with status bad_usage, and the message names
    // every refused container and some containers to use instead.
    throw Failure("-o " + video_path +
                      ": MPEG transport and program streams (.ts, .m2ts, .mts, .m2t, .mpg, "
                      ".mpeg, .vob) cannot be read back to check them; use .mp4, .m4v or .mov "
                      "(H.264 and AAC), .mkv (lossless), or another container ffmpeg knows, "
                      "such as .webm",
                  bad_usage);
  }
}

}  // namespace capture
