// The renderer: two swarms of lit spheres seen by a camera that circles them.
// Plain OpenGL 1.1 and GLU, nothing of the window system, so it draws into any
// GL context: the program's window, a tool's offscreen context, a test's recording layer.
#pragma once

#include <GL/gl.h>
#include <GL/glu.h>

namespace scene {

// What init_scene made in one GL context: its frames are drawn from it, and each
// context holds its own.
struct Scene {
  GLUquadric* quadric;  // the spheres were tessellated with it
  GLuint sphere_lists;  // the detailed mesh's display list; the coarse one follows it
};

// Builds the two sphere meshes in the current GL context and sets the GL state that
// lasts the whole run. Call once per context.
Scene init_scene();

// Gives back what init_scene made, in the context it was made in, which must be current.
void free_scene(const Scene& scene);

// Draws one frame at scene_time (milliseconds) into a cleared frame buffer.
void draw_frame(const Scene& scene, float scene_time);

// The same picture as draw_frame, to the bit, for a viewport drawn_height pixels high,
// without the work that cannot change a pixel: spheres wholly outside the view are left
// out, and of those wholly inside it only the triangles that may face the eye are drawn
// (the display lists' own, each as the rasterizer takes it); the rest are drawn whole. The piece itself draws with
// draw_frame; the tools with this.
//
// A frame may be shared out: part k of n draws only the spheres whose number leaves k
// over when divided by n. Since the spheres add their light to a black frame, the parts'
// pixels summed, each channel stopping at full, are the whole frame's.
struct Share {
  int part = 0;
  int parts = 1;
};
void draw_frame_culled(const Scene& scene, float scene_time, int drawn_height, Share share = {});

// Sets both lights and the material for a pass: 0 warm with two lights, 1 pale blue.
void set_lights(int variant);

// Draws sphere_count spheres of the display list along a curve of size radius,
// as the curve stands at scene_time. Leaves the model-view matrix as it found it.
void draw_swarm(int sphere_count, float radius, GLuint list, float scene_time);

}  // namespace scene
