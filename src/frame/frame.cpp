// The scene clock and the per-frame drawing.
#include "frame/frame.hpp"

#include <GL/gl.h>

namespace frame {

float advance_scene_time(float scene_time, std::uint32_t elapsed_ms) {
  // The picture trails the wall clock, closing a quarter of the gap each frame, so a
  // stalled frame does not make the swarms jump.
  return static_cast<float>(0.25 * elapsed_ms + 0.75 * scene_time);
}

void render_frame(const scene::Scene& scene, float scene_time, int width, int height,
                  Drawing drawing, scene::Share share) {
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  glViewport(0, 0, width, height);
  if (drawing == Drawing::culled) {
    scene::draw_frame_culled(scene, scene_time, height, share);
  } else {
    scene::draw_frame(scene, scene_time);
  }
}

}  // namespace frame
