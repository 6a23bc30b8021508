// A drawn picture as PNG bytes.
#pragma once

#include <cstdint>
#include <vector>

namespace common {

// PNG bytes of an RGBA picture stored bottom row first; alpha is dropped. Throws Failure.
std::vector<std::uint8_t> encode_png(const std::uint8_t* rgba, int width, int height);

}  // namespace common
