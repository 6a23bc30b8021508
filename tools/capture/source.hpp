// Frames read back from a lossless video instead of drawn.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/picture.hpp"

namespace common {
struct Frame;
}

namespace capture {

// Reads frames first .. first + count - 1 of the piece from a video that holds exactly
// them, at picture's size (a farm's lossless clips, joined), and hands them to deliver in
// order, as draw_frames does. Fails when the video holds other frames or another size.
void read_frames(const std::string& path, std::int64_t first, std::int64_t count,
                 const common::Picture& picture, const std::function<void(const common::Frame&)>& deliver);

}  // namespace capture
