// A drawn picture as PNG bytes.
#pragma once

#include <cstdint>
#include <vector>

namespace capture {

// PNG bytes of an RGBA picture stored bottom row first; alpha is dropped. Throws Failure.
std::vector<std::uint8_t> encode_png(const std::uint8_t* rgba, int width, int height);

}  // namespace capture
