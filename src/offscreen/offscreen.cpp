// Offscreen GL through EGL on Mesa's surfaceless platform: no window system, no display.
#include "offscreen/offscreen.hpp"

#include <EGL/egl.h>
#include <EGL/eglext.h>  // after egl.h, whose types it uses
#include <GL/gl.h>
#include <GL/glext.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "frame/frame.hpp"
#include "scene/scene.hpp"

namespace offscreen {
namespace {

// The header keeps EGL's and GL's handles as the types they are.
static_assert(std::is_same_v<EGLDisplay, void*> && std::is_same_v<EGLContext, void*>);
static_assert(std::is_same_v<GLuint, unsigned>);

// Framebuffer objects are GL 3.0; GL/gl.h declares only 1.1, so they are looked up.
struct FramebufferCalls {
  PFNGLGENFRAMEBUFFERSPROC gen_framebuffers;
  PFNGLBINDFRAMEBUFFERPROC bind_framebuffer;
  PFNGLDELETEFRAMEBUFFERSPROC delete_framebuffers;
  PFNGLGENRENDERBUFFERSPROC gen_renderbuffers;
  PFNGLBINDRENDERBUFFERPROC bind_renderbuffer;
  PFNGLDELETERENDERBUFFERSPROC delete_renderbuffers;
  PFNGLRENDERBUFFERSTORAGEPROC renderbuffer_storage;
  PFNGLFRAMEBUFFERRENDERBUFFERPROC framebuffer_renderbuffer;
  PFNGLCHECKFRAMEBUFFERSTATUSPROC check_framebuffer_status;
};

// Output rows read back at a time from a supersampled picture.
constexpr int supersample_band_rows = 16;
// The frame around a picture: the black the picture itself is cleared to, opaque.
constexpr std::array<std::uint8_t, 4> bar_colour = {0, 0, 0, 255};

template <typename F>
F look_up(const char* name) {
  const auto f = reinterpret_cast<F>(eglGetProcAddress(name));
  if (f == nullptr) throw Error(std::string("EGL gives no ") + name);
  return f;
}

const FramebufferCalls& framebuffer_calls() {
  static const FramebufferCalls calls = {
      look_up<PFNGLGENFRAMEBUFFERSPROC>("glGenFramebuffers"),
      look_up<PFNGLBINDFRAMEBUFFERPROC>("glBindFramebuffer"),
      look_up<PFNGLDELETEFRAMEBUFFERSPROC>("glDeleteFramebuffers"),
      look_up<PFNGLGENRENDERBUFFERSPROC>("glGenRenderbuffers"),
      look_up<PFNGLBINDRENDERBUFFERPROC>("glBindRenderbuffer"),
      look_up<PFNGLDELETERENDERBUFFERSPROC>("glDeleteRenderbuffers"),
      look_up<PFNGLRENDERBUFFERSTORAGEPROC>("glRenderbufferStorage"),
      look_up<PFNGLFRAMEBUFFERRENDERBUFFERPROC>("glFramebufferRenderbuffer"),
      look_up<PFNGLCHECKFRAMEBUFFERSTATUSPROC>("glCheckFramebufferStatus"),
  };
  return calls;
}

std::string egl_error() {
  char code[16];
  std::snprintf(code, sizeof code, "0x%04x", static_cast<unsigned>(eglGetError()));
  return code;
}

bool has_extension(const char* extensions, const char* name) {
  if (extensions == nullptr) return false;
  const std::size_t n = std::strlen(name);
  for (const char* p = std::strstr(extensions, name); p != nullptr; p = std::strstr(p + n, name)) {
    if ((p == extensions || p[-1] == ' ') && (p[n] == ' ' || p[n] == '\0')) return true;
  }
  return false;
}

GLuint make_renderbuffer(GLenum format, GLenum attachment, int width, int height) {
  const FramebufferCalls& gl = framebuffer_calls();
  GLuint buffer = 0;
  gl.gen_renderbuffers(1, &buffer);
  gl.bind_renderbuffer(GL_RENDERBUFFER, buffer);
  gl.renderbuffer_storage(GL_RENDERBUFFER, format, width, height);
  gl.framebuffer_renderbuffer(GL_FRAMEBUFFER, attachment, GL_RENDERBUFFER, buffer);
  return buffer;
}

// The surfaceless display, initialised, or an Error. Terminated again on every failure
// after it started.
EGLDisplay open_display() {
  const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (!has_extension(client, "EGL_MESA_platform_surfaceless")) {
    throw Error("EGL unavailable: no surfaceless platform (Mesa's EGL is needed)");
  }
  const auto get_platform_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
      eglGetProcAddress("eglGetPlatformDisplayEXT"));
  if (get_platform_display == nullptr) {
    throw Error("EGL unavailable: no eglGetPlatformDisplayEXT");
  }
  const EGLDisplay display =
      get_platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  EGLint major = 0;
  EGLint minor = 0;
  if (display == EGL_NO_DISPLAY || eglInitialize(display, &major, &minor) != EGL_TRUE) {
    throw Error("EGL unavailable: the surfaceless display does not start (EGL error " +
                egl_error() + ")");
  }
  const char* extensions = eglQueryString(display, EGL_EXTENSIONS);
  if (!has_extension(extensions, "EGL_KHR_surfaceless_context") ||
      !has_extension(extensions, "EGL_KHR_no_config_context")) {
    eglTerminate(display);
    throw Error("EGL unavailable: the display cannot make a context without a surface");
  }
  if (eglBindAPI(EGL_OPENGL_API) != EGL_TRUE) {
    const std::string why = egl_error();
    eglTerminate(display);
    throw Error("EGL unavailable: no desktop OpenGL (EGL error " + why + ")");
  }
  return display;
}

void paint(std::uint8_t* rgba, std::size_t pixels) {
  for (std::size_t i = 0; i < pixels; ++i) std::memcpy(rgba + 4 * i, bar_colour.data(), 4);
}

// Every pixel of a width x height frame outside the picture's rectangle painted black.
void paint_bars(std::uint8_t* rgba, int width, int height, const Rectangle& picture) {
  const auto w = static_cast<std::size_t>(width);
  const auto left = static_cast<std::size_t>(picture.x);
  const std::size_t right = w - left - static_cast<std::size_t>(picture.width);
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = rgba + static_cast<std::size_t>(y) * w * 4;
    if (y < picture.y || y >= picture.y + picture.height) {
      paint(row, w);
    } else {
      paint(row, left);
      paint(row + (w - right) * 4, right);
    }
  }
}

}  // namespace

void share_cores(int contexts) {
  // Mesa's software rasterizer starts threads of its own in every context. With a
  // context drawing on every core they only add waiting, so the drawing thread rasterizes
  // itself; with fewer contexts than cores, each gets the cores left over. A user's own
  // setting, as the process found it on its first call, stands; otherwise every call
  // sets its own share, so a second drawing in one process is not held to the first's.
  // Other drivers ignore it.
  static const bool users_own = std::getenv("LP_NUM_THREADS") != nullptr;
  if (users_own) return;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const unsigned per_context = cores / static_cast<unsigned>(std::max(1, contexts));
  const std::string threads = std::to_string(per_context <= 1 ? 0 : per_context);
  setenv("LP_NUM_THREADS", threads.c_str(), 1);
}

Display::Display() : handle_(open_display()) {}

Display::~Display() {
  eglMakeCurrent(handle_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  eglTerminate(handle_);
  eglReleaseThread();
}

int Display::largest_side() const {
  // GL answers only in a current context: a bare one, asked and given up.
  const EGLContext context = eglCreateContext(handle_, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, nullptr);
  if (context == EGL_NO_CONTEXT) {
    throw Error("EGL cannot create an OpenGL context (EGL error " + egl_error() + ")");
  }
  std::array<GLint, 2> viewport = {0, 0};
  GLint renderbuffer = 0;
  const bool current = eglMakeCurrent(handle_, EGL_NO_SURFACE, EGL_NO_SURFACE, context) == EGL_TRUE;
  const std::string why = current ? "" : egl_error();
  if (current) {
    glGetIntegerv(GL_MAX_VIEWPORT_DIMS, viewport.data());
    glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &renderbuffer);
    eglMakeCurrent(handle_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  }
  eglDestroyContext(handle_, context);
  if (!current) throw Error("EGL cannot make the context current (EGL error " + why + ")");
  return std::min({viewport[0], viewport[1], renderbuffer});
}

Context::Context(const Display& display, int width, int height, int supersample)
    : Context(display, width, height, Rectangle{0, 0, width, height}, supersample) {}

Context::Context(const Display& display, int width, int height, Rectangle picture, int supersample)
    : display_(display.handle_),
      width_(width),
      height_(height),
      picture_(picture),
      supersample_(supersample) {
  // No version asked for: a compatibility context, which keeps the fixed-function
  // pipeline and the display lists the scene is made of.
  context_ = eglCreateContext(display_, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, nullptr);
  if (context_ == EGL_NO_CONTEXT) {
    throw Error("EGL cannot create an OpenGL context (EGL error " + egl_error() + ")");
  }
  try {
    make_current();
    const int drawn_width = picture.width * supersample;
    const int drawn_height = picture.height * supersample;
    const FramebufferCalls& gl = framebuffer_calls();
    gl.gen_framebuffers(1, &framebuffer_);
    gl.bind_framebuffer(GL_FRAMEBUFFER, framebuffer_);
    colour_ = make_renderbuffer(GL_RGBA8, GL_COLOR_ATTACHMENT0, drawn_width, drawn_height);
    depth_ = make_renderbuffer(GL_DEPTH_COMPONENT24, GL_DEPTH_ATTACHMENT, drawn_width, drawn_height);
    if (gl.check_framebuffer_status(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE ||
        glGetError() != GL_NO_ERROR) {
      throw Error("cannot make a " + std::to_string(drawn_width) + " x " +
                  std::to_string(drawn_height) + " offscreen framebuffer");
    }
  } catch (...) {
    destroy();  // no destructor runs for an object whose constructor threw
    throw;
  }
  // Every context needs the scene's GL state and its meshes.
  scene_ = scene::init_scene();
}

Context::Context(Context&& other) noexcept
    : display_(other.display_),
      context_(std::exchange(other.context_, EGL_NO_CONTEXT)),
      framebuffer_(other.framebuffer_),
      colour_(other.colour_),
      depth_(other.depth_),
      width_(other.width_),
      height_(other.height_),
      picture_(other.picture_),
      supersample_(other.supersample_),
      scene_(other.scene_),
      band_(std::move(other.band_)) {}

Context::~Context() { destroy(); }

void Context::destroy() {
  if (context_ == EGL_NO_CONTEXT) return;
  if (eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context_) == EGL_TRUE) {
    // Names never made are 0, which GL skips.
    const FramebufferCalls& gl = framebuffer_calls();
    gl.bind_framebuffer(GL_FRAMEBUFFER, 0);
    gl.delete_renderbuffers(1, &colour_);
    gl.delete_renderbuffers(1, &depth_);
    gl.delete_framebuffers(1, &framebuffer_);
    if (scene_.quadric != nullptr) scene::free_scene(scene_);  // null if set-up failed first
  }
  release();
  eglDestroyContext(display_, context_);
  context_ = EGL_NO_CONTEXT;
}

void Context::make_current() const {
  if (eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context_) != EGL_TRUE) {
    throw Error("EGL cannot make the context current (EGL error " + egl_error() + ")");
  }
}

void Context::release() const {
  eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
}

void add_part(std::uint8_t* sum, const std::uint8_t* part, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) {
    const int added = sum[i] + part[i];
    sum[i] = static_cast<std::uint8_t>(added > 255 ? 255 : added);
  }
}

void Context::draw(float scene_time, std::uint8_t* rgba, frame::Drawing drawing) {
  draw_shared(scene_time, rgba, drawing, {});
}

void Context::draw_part(float scene_time, std::uint8_t* rgba, scene::Share share) {
  if (supersample_ != 1 && share.parts != 1) throw Error("a supersampled frame cannot be shared out");
  draw_shared(scene_time, rgba, frame::Drawing::culled, share);
}

void Context::draw_shared(float scene_time, std::uint8_t* rgba, frame::Drawing drawing,
                          scene::Share share) {
  const int n = supersample_;
  const int width = picture_.width;
  const int height = picture_.height;
  // The picture is read back into its place in the frame, its rows a frame's row apart.
  const std::size_t frame_row = static_cast<std::size_t>(width_) * 4;
  std::uint8_t* corner = rgba + static_cast<std::size_t>(picture_.y) * frame_row +
                         static_cast<std::size_t>(picture_.x) * 4;
  frame::render_frame(scene_, scene_time, width * n, height * n, drawing, share);
  if (n == 1) {
    glPixelStorei(GL_PACK_ROW_LENGTH, width_);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, corner);
  } else {
    // Read back a band of rows at a time, each output pixel the mean of its n x n block,
    // channel by channel, halves rounded up: the whole drawn picture is never copied.
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    const std::size_t drawn_row = static_cast<std::size_t>(width) * n * 4;
    const int rows = std::min(height, supersample_band_rows);
    band_.resize(drawn_row * static_cast<std::size_t>(n * rows));
    const int block = n * n;
    for (int y0 = 0; y0 < height; y0 += rows) {
      const int band_rows = std::min(rows, height - y0);
      glReadPixels(0, y0 * n, width * n, band_rows * n, GL_RGBA, GL_UNSIGNED_BYTE, band_.data());
      for (int y = 0; y < band_rows; ++y) {
        std::uint8_t* out = corner + static_cast<std::size_t>(y0 + y) * frame_row;
        for (int x = 0; x < width; ++x) {
          for (int channel = 0; channel < 4; ++channel) {
            int sum = 0;
            for (int dy = 0; dy < n; ++dy) {
              const std::uint8_t* in = band_.data() + drawn_row * static_cast<std::size_t>(y * n + dy) +
                                       static_cast<std::size_t>(x * n) * 4 + channel;
              for (int dx = 0; dx < n; ++dx) sum += in[dx * 4];
            }
            out[x * 4 + channel] = static_cast<std::uint8_t>((sum + block / 2) / block);
          }
        }
      }
    }
  }
  if (glGetError() != GL_NO_ERROR) throw Error("GL reported an error while drawing");
  paint_bars(rgba, width_, height_, picture_);
}

}  // namespace offscreen
