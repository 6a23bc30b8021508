// Scene set-up, the lighting presets and the circling camera.
#include "scene/scene.hpp"

#include <GL/glu.h>

#include <array>
#include <cmath>

namespace scene {
namespace {

constexpr double sphere_radius = 0.1;
constexpr float orbit_rate = 0.0001f;  // camera angle in radians per millisecond
constexpr double orbit_distance = 3;

GLUquadric* quadric;  // kept for the program's life, as are the lists
GLuint sphere_lists;  // detailed sphere; the coarse one follows it

using Vec4 = std::array<GLfloat, 4>;

struct LightPreset {
  Vec4 light0_position, light0_ambient, light0_diffuse, light0_specular;
  bool light1_on;
  Vec4 light1_position, light1_ambient, light1_diffuse, light1_specular;
};

// Directional lights (w = 0), fixed in the world because they are set under the camera.
constexpr std::array<LightPreset, 2> light_presets = {{
    // 0: the large swarm, orange-red from above and a dim blue-green from below
    {{1, 4, -2, 0}, {0.2f, 0, 0, 1}, {0.8f, 0.3f, 0.2f, 1}, {1, 1, 1, 1},
     true,
     {0, -2, 0, 0}, {0, 0.2f, 0.3f, 1}, {0, 0.2f, 0.3f, 1}, {0, 0, 0, 1}},
    // 1: the small swarm, pale blue from the -Z side
    {{0, 0, -2, 0}, {0.2f, 0, 0, 1}, {0.5f, 0.75f, 1, 1}, {1, 1, 1, 1},
     false,
     {0, -2, 0, 0}, {0, 0.2f, 0.3f, 1}, {0, 0.2f, 0.3f, 1}, {0, 0, 0, 1}},
}};

constexpr Vec4 material_ambient = {0, 0, 0, 1};
constexpr Vec4 material_diffuse = {1, 1, 1, 1};
constexpr Vec4 material_specular = {1, 1, 1, 1};
constexpr Vec4 material_emission = {0, 0, 0, 1};
constexpr GLfloat material_shininess = 60;

void compile_sphere(GLuint list, GLint slices, GLint stacks) {
  glNewList(list, GL_COMPILE);
  gluSphere(quadric, sphere_radius, slices, stacks);
  glEndList();
}

}  // namespace

void init_scene() {
  // The quadric holds no GL objects, so one serves every context that is set up.
  if (quadric == nullptr) quadric = gluNewQuadric();
  sphere_lists = glGenLists(2);
  compile_sphere(sphere_lists, 40, 20);
  compile_sphere(sphere_lists + 1, 8, 4);

  glEnable(GL_LIGHTING);
  glEnable(GL_LIGHT0);
  glEnable(GL_CULL_FACE);
  glShadeModel(GL_SMOOTH);
  // Additive blending and no depth test: the spheres brighten each other and the
  // order they are drawn in does not matter.
  glEnable(GL_BLEND);
  glBlendFunc(GL_ONE, GL_ONE);
}

void set_lights(int variant) {
  const LightPreset& p = light_presets[variant == 0 ? 0 : 1];
  glLightfv(GL_LIGHT0, GL_POSITION, p.light0_position.data());
  glLightfv(GL_LIGHT0, GL_AMBIENT, p.light0_ambient.data());
  glLightfv(GL_LIGHT0, GL_DIFFUSE, p.light0_diffuse.data());
  glLightfv(GL_LIGHT0, GL_SPECULAR, p.light0_specular.data());
  if (p.light1_on) {
    glEnable(GL_LIGHT1);
  } else {
    glDisable(GL_LIGHT1);
  }
  glLightfv(GL_LIGHT1, GL_POSITION, p.light1_position.data());
  glLightfv(GL_LIGHT1, GL_AMBIENT, p.light1_ambient.data());
  glLightfv(GL_LIGHT1, GL_DIFFUSE, p.light1_diffuse.data());
  glLightfv(GL_LIGHT1, GL_SPECULAR, p.light1_specular.data());

  glMaterialfv(GL_FRONT_AND_BACK, GL_AMBIENT, material_ambient.data());
  glMaterialfv(GL_FRONT_AND_BACK, GL_DIFFUSE, material_diffuse.data());
  glMaterialfv(GL_FRONT_AND_BACK, GL_SPECULAR, material_specular.data());
  glMaterialfv(GL_FRONT_AND_BACK, GL_EMISSION, material_emission.data());
  glMaterialf(GL_FRONT_AND_BACK, GL_SHININESS, material_shininess);
  glColorMaterial(GL_FRONT_AND_BACK, GL_DIFFUSE);
  glEnable(GL_COLOR_MATERIAL);
}

void draw_frame(float scene_time) {
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  gluPerspective(45, 1.3333333333333333, 0.5, 100);

  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  const double a = static_cast<double>(scene_time) * static_cast<double>(orbit_rate);  // radians
  gluLookAt(orbit_distance * std::cos(a), 0, orbit_distance * std::sin(a), 0, 0, 0, 0, 1, 0);

  // Each pass sets its own lights, so the two passes could be drawn in either order.
  set_lights(0);
  draw_swarm(100, 1.0f, sphere_lists, scene_time);
  glDisable(GL_COLOR_MATERIAL);

  set_lights(1);
  draw_swarm(1000, 15.0f, sphere_lists + 1, scene_time);
  glDisable(GL_COLOR_MATERIAL);
}

}  // namespace scene
