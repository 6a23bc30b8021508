// The PNG frames in their folder. A frame appears under its final name only complete,
// with all the others and the other outputs, and a link among the frames is replaced,
// never written through.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <utility>

#include "common/failure.hpp"
#include "common/writes.hpp"
#include "frames.hpp"
#include "status.hpp"

namespace capture {

using common::Failure;
using common::cannot_write;
using common::write_all;
namespace {

namespace fs = std::filesystem;

// The number of the frame a file name is, as frame_file_name makes it, or -1.
std::int64_t frame_number(const std::string& name) {
  constexpr std::string_view head = "frame_";
  constexpr std::string_view tail = ".png";
  if (name.size() <= head.size() + tail.size() || name.rfind(head, 0) != 0 ||
      name.compare(name.size() - tail.size(), tail.size(), tail) != 0) {
    return -1;
  }
  const std::string digits = name.substr(head.size(), name.size() - head.size() - tail.size());
  if (digits.size() > 12 || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
  const std::int64_t n = std::stoll(digits);
  return frame_file_name(n) == name ? n : -1;
}

}  // namespace

std::string frame_file_name(std::int64_t frame) {
  char name[32];
  std::snprintf(name, sizeof name, "frame_%06lld.png", static_cast<long long>(frame));
  return name;
}

void make_frames_folder(const std::string& dir, FoldersMade& folders) {
  make_folder(dir, "frames", folders);
  const PendingFile probe(dir + "/frame.png");  // fails now, not after the first frame, if it must
}

FramesFound check_frames_free(const std::string& dir, std::int64_t first, std::int64_t count,
                              const std::vector<NamedOutput>& others) {
  // An output among the frames, under the name of one the capture makes, is that frame.
  const std::string frames = file_identity(dir);
  for (const NamedOutput& output : others) {
    if (output.path.empty() || output.path == dir) continue;
    const fs::path path(output.path);
    const std::string folder = path.parent_path().empty() ? "." : path.parent_path().string();
    const std::int64_t n = frame_number(path.filename().string());
    if (n < first || n >= first + count || file_identity(folder) != frames) continue;
    throw Failure(std::string(output.option) + " and --frames name the same file, " +
                      output.path + ": each output needs a name of its own",
                  bad_usage);
  }
  // A frame that cannot be replaced is found now, not when it is drawn; and what stands
  // at each name now is what its frame may replace at the end.
  FramesFound found;
  found.reserve(static_cast<std::size_t>(count));
  for (std::int64_t n = first; n < first + count; ++n) {
    const std::string path = dir + "/" + frame_file_name(n);
    check_replaceable(path);
    found.push_back(file_id(path));
    if (found.back() && found.back()->type == S_IFDIR) throw Failure(cannot_write(path, EISDIR));
  }
  return found;
}

Frames::Frames(std::string dir, std::int64_t first, FramesFound found)
    : dir_(std::move(dir)), first_(first), found_(std::move(found)) {
  files_.reserve(found_.size());
}

void Frames::write(std::int64_t index, const std::vector<std::uint8_t>& png) {
  const auto at = static_cast<std::size_t>(index - first_);
  auto file = std::make_unique<PendingFile>(dir_ + "/" + frame_file_name(index));
  file->expect_old(at < found_.size() ? found_[at] : std::nullopt);
  write_all(file->fd(), png.data(), png.size(), file->final_path());
  // Flushed and closed now, so that thousands wait without a descriptor each.
  file->ready();
  files_.push_back(std::move(file));
}

std::vector<PendingFile*> Frames::files() const {
  std::vector<PendingFile*> files;
  for (const auto& file : files_) files.push_back(file.get());
  return files;
}

}  // namespace capture
