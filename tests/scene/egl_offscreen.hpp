// A desktop OpenGL context with no display: Mesa's surfaceless EGL platform, a
// compatibility-profile context and a pbuffer with colour and depth, so the scene's
// GL 1.1 calls draw with real Mesa (llvmpipe) in a test.
#pragma once

#include <EGL/egl.h>

#include <cstdint>
#include <string>
#include <vector>

namespace egl_offscreen {

// An RGB image, rows from the top.
struct Image {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;  // width × height × 3

  const std::uint8_t* pixel(int x, int y) const {
    return &rgb[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                 static_cast<std::size_t>(x)) * 3];
  }
  friend bool operator==(const Image&, const Image&) = default;
};

// Made current on construction; throws std::runtime_error, naming the failing step,
// if the platform, the config, the pbuffer or the context cannot be had.
class Context {
 public:
  Context(int width, int height);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // The frame buffer as drawn so far.
  Image read_pixels() const;
  std::string renderer() const;  // GL_RENDERER, e.g. "llvmpipe (LLVM 15.0.6, 256 bits)"

 private:
  int width_, height_;
  EGLDisplay display_ = EGL_NO_DISPLAY;
  EGLSurface surface_ = EGL_NO_SURFACE;
  EGLContext context_ = EGL_NO_CONTEXT;
};

}  // namespace egl_offscreen
