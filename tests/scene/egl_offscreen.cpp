// The surfaceless EGL set-up. Mesa 22.3 offers pbuffers on this platform, which
// carry a depth buffer of their own, so no framebuffer object is needed.
#include "egl_offscreen.hpp"

#include <EGL/eglext.h>
#include <GL/gl.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace egl_offscreen {
namespace {

[[noreturn]] void fail(const std::string& step) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%04X", static_cast<unsigned>(eglGetError()));
  throw std::runtime_error("EGL: " + step + " failed (" + code + ")");
}

}  // namespace

Context::Context(int width, int height) : width_(width), height_(height) {
  // Surfaceless needs neither an X server nor a DRM device.
  display_ = eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  if (display_ == EGL_NO_DISPLAY) fail("eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA)");
  EGLint major, minor;
  if (!eglInitialize(display_, &major, &minor)) fail("eglInitialize");

  // The frame clears depth, so the surface has a depth buffer, though the scene never
  // tests against it.
  const EGLint config_attributes[] = {
      EGL_SURFACE_TYPE, EGL_PBUFFER_BIT,  EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT,
      EGL_RED_SIZE,     8,                EGL_GREEN_SIZE,      8,
      EGL_BLUE_SIZE,    8,                EGL_DEPTH_SIZE,      24,
      EGL_NONE};
  EGLConfig config;
  EGLint config_count = 0;
  if (!eglChooseConfig(display_, config_attributes, &config, 1, &config_count) ||
      config_count < 1) {
    fail("eglChooseConfig (RGB8, depth 24, pbuffer, desktop GL)");
  }

  const EGLint surface_attributes[] = {EGL_WIDTH, width, EGL_HEIGHT, height, EGL_NONE};
  surface_ = eglCreatePbufferSurface(display_, config, surface_attributes);
  if (surface_ == EGL_NO_SURFACE) fail("eglCreatePbufferSurface");

  // Desktop OpenGL, compatibility profile: the scene is fixed-function GL 1.1.
  if (!eglBindAPI(EGL_OPENGL_API)) fail("eglBindAPI(EGL_OPENGL_API)");
  const EGLint context_attributes[] = {
      EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT, EGL_NONE};
  context_ = eglCreateContext(display_, config, EGL_NO_CONTEXT, context_attributes);
  if (context_ == EGL_NO_CONTEXT) fail("eglCreateContext (compatibility profile)");
  if (!eglMakeCurrent(display_, surface_, surface_, context_)) fail("eglMakeCurrent");
}

Context::~Context() {
  eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  if (context_ != EGL_NO_CONTEXT) eglDestroyContext(display_, context_);
  if (surface_ != EGL_NO_SURFACE) eglDestroySurface(display_, surface_);
  eglTerminate(display_);
}

Image Context::read_pixels() const {
  Image image{width_, height_, {}};
  const std::size_t row = static_cast<std::size_t>(width_) * 3;
  std::vector<std::uint8_t> bottom_up(row * static_cast<std::size_t>(height_));
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, width_, height_, GL_RGB, GL_UNSIGNED_BYTE, bottom_up.data());
  image.rgb.resize(bottom_up.size());
  for (int y = 0; y < height_; ++y) {  // GL's rows run from the bottom
    std::copy_n(bottom_up.begin() + static_cast<std::ptrdiff_t>(row) * (height_ - 1 - y), row,
                image.rgb.begin() + static_cast<std::ptrdiff_t>(row) * y);
  }
  return image;
}

std::string Context::renderer() const {
  const auto* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  return name != nullptr ? name : "";
}

}  // namespace egl_offscreen
