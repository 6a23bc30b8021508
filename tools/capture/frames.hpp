// The PNG frames: their names in the frames folder, the folder made and checked before
// anything is drawn, and each frame written under its final name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "outputs.hpp"

namespace capture {

std::string frame_file_name(std::int64_t frame);  // frame_000000.png, ...

// Makes the frames folder when it is missing and checks that it takes files.
void make_frames_folder(const std::string& dir);

// Checks, before anything is drawn, that none of the other outputs is one of the frames
// first .. first + count - 1 in dir (status 2), and that each of those frames already
// there can be replaced (status 1).
void check_frames_free(const std::string& dir, std::int64_t first, std::int64_t count,
                       const std::vector<NamedOutput>& others);

// Writes one PNG frame under its final name in dir through a pending file.
void write_frame(const std::string& dir, std::int64_t index, const std::vector<std::uint8_t>& png);

}  // namespace capture
