// The PNG frames: their names in the frames folder, the folder made and checked before
// anything is drawn, and each frame written complete under a hidden name, to take its
// final name with every other output, all or none.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commit.hpp"
#include "outputs.hpp"

namespace capture {

std::string frame_file_name(std::int64_t frame);  // frame_000000.png, ...

// Makes the frames folder when it is missing (noting what it made in folders) and checks
// that it takes files.
void make_frames_folder(const std::string& dir, FoldersMade& folders);

// What stands at each frame's name when the capture begins, first frame first (nothing
// where the name is free): a frame replaces only that.
using FramesFound = std::vector<std::optional<FileId>>;

// Checks, before anything is drawn, that none of the other outputs is one of the frames
// first .. first + count - 1 in dir (status 2), and that each of those frames already
// there can be replaced (status 1); returns what stands at their names.
FramesFound check_frames_free(const std::string& dir, std::int64_t first, std::int64_t count,
                              const std::vector<NamedOutput>& others);

// The frames of a capture, each flushed and closed under a hidden name in dir as it comes;
// the frames' names are given by commit_together, with the other outputs. Frames not
// committed are removed with this.
class Frames {
 public:
  Frames(std::string dir, std::int64_t first, FramesFound found);
  // Writes frame index, the next one in order.
  void write(std::int64_t index, const std::vector<std::uint8_t>& png);
  // The frames written, to commit.
  std::vector<PendingFile*> files() const;

 private:
  std::string dir_;
  std::int64_t first_;
  FramesFound found_;
  std::vector<std::unique_ptr<PendingFile>> files_;
};

}  // namespace capture
