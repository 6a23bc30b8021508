// Frames converted for x264, which takes 4:2:0 YUV.
#pragma once

#include <cstdint>

namespace capture {

// RGBA rows, bottom first, to the three planes of studio-range BT.601 4:2:0 YUV, top first,
// each chroma sample from the mean of its 2 x 2 block. width and height are even.
void rgba_to_yuv420(const std::uint8_t* rgba, int width, int height, std::uint8_t* yuv);

}  // namespace capture
