// The piece's frame drawn without any window system: Mesa's surfaceless EGL display and
// GL contexts that each draw into a framebuffer of their own, read back as RGBA. Used by
// both tools, the picture test and the benchmarks; the windowed program (src/app) draws
// into its window instead and does not link this.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "frame/frame.hpp"
#include "scene/scene.hpp"

namespace offscreen {

// EGL or GL cannot give what is asked; what() says what, in one line.
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Shares the cores out between contexts drawing side by side and Mesa's rasterizer
// threads. Read when a display starts, so call it before.
void share_cores(int contexts);

// A rectangle of a frame in pixels, from its bottom-left corner as GL counts.
struct Rectangle {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// Mesa's surfaceless display, initialised for desktop OpenGL; terminated when it goes.
// Outlives every context made on it.
class Display {
 public:
  Display();  // throws Error when EGL cannot give one
  ~Display();
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;

  // The longest side, in pixels, of a picture its contexts can draw: the least of GL's
  // largest viewport and largest renderbuffer. Leaves the calling thread with no current
  // context.
  int largest_side() const;

 private:
  friend class Context;
  void* handle_;  // an EGLDisplay, kept opaque so callers see nothing of EGL
};

// A GL context drawing frames of width x height: the picture, in a framebuffer object
// of its own drawn supersample times larger each way, fills the frame or a rectangle of
// it, the rest black. Current on one thread at a time. It shares nothing with other
// contexts: shared display lists share a lock in Mesa. Each holds the scene as set up in
// it.
// Adds a part of a frame into a sum of the others, byte by byte, each stopping at 255.
void add_part(std::uint8_t* sum, const std::uint8_t* part, std::size_t bytes);

class Context {
 public:
  // Makes the context current on the calling thread and sets up the scene in it.
  Context(const Display& display, int width, int height, int supersample = 1);
  Context(const Display& display, int width, int height, Rectangle picture, int supersample);
  ~Context();
  Context(Context&& other) noexcept;
  Context& operator=(Context&&) = delete;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  void make_current() const;
  // Leaves the calling thread with no current context, so another thread may take it.
  void release() const;

  // Draws the frame at scene_time and reads it back into rgba, width x height RGBA
  // pixels, bottom row first as GL keeps it. A supersampled picture comes back at its
  // rectangle's size, each pixel the mean of its block, channel by channel, halves
  // rounded up. The context must be current on the calling thread. The tools draw
  // culled; the tests compare that with the plain drawing.
  void draw(float scene_time, std::uint8_t* rgba,
            frame::Drawing drawing = frame::Drawing::culled);

  // Draws share's part of the frame at scene_time, culled, into rgba as draw does; the
  // parts summed channel by channel, each sum stopping at 255, make the frame
  // (add_part). Not for a supersampled picture, whose means cannot be summed.
  void draw_part(float scene_time, std::uint8_t* rgba, scene::Share share);

  int width() const { return width_; }
  int height() const { return height_; }
  const Rectangle& picture() const { return picture_; }
  int supersample() const { return supersample_; }
  const scene::Scene& scene() const { return scene_; }

 private:
  void destroy();
  void draw_shared(float scene_time, std::uint8_t* rgba, frame::Drawing drawing, scene::Share share);

  void* display_;  // EGLDisplay
  void* context_;  // EGLContext; null once given up or moved from
  unsigned framebuffer_ = 0;  // GL names
  unsigned colour_ = 0;
  unsigned depth_ = 0;
  int width_;  // the frame's
  int height_;
  Rectangle picture_;
  int supersample_;
  scene::Scene scene_{};
  std::vector<std::uint8_t> band_;  // rows read back from a supersampled picture
};

}  // namespace offscreen
