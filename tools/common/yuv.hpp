// Frames converted for x264, which takes 4:2:0 YUV.
#pragma once

#include <cstdint>

namespace common {

// The two studio-range matrices players know: BT.601 for standard-definition frames, and
// BT.709, which players assume for high-definition ones whatever a stream says.
enum class Matrix { bt601, bt709 };

// The matrix a frame of this height is converted with and tagged as: BT.709 from 720
// lines up, as players take such frames, else BT.601.
Matrix matrix_for_height(int height);

// RGBA rows, bottom first, to the three planes of studio-range 4:2:0 YUV in the given
// matrix, top first, each chroma sample from the mean of its 2 x 2 block. width and
// height are even.
void rgba_to_yuv420(const std::uint8_t* rgba, int width, int height, Matrix matrix,
                    std::uint8_t* yuv);

}  // namespace common
