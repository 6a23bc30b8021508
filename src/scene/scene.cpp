// Scene set-up, the lighting presets and the circling camera.
#include "scene/scene.hpp"

#include <GL/glu.h>

#include "scene/culling.hpp"

#include <array>
#include <cmath>

namespace scene {
namespace {

constexpr double sphere_radius = 0.1;
constexpr float orbit_rate = 0.0001f;  // camera angle in radians per millisecond
constexpr double orbit_distance = 3;

// The projection: 45 degrees of vertical field and the window's 4:3 shape. The aspect
// stays this literal, the double nearest 4/3, to the last bit: a quotient of the integer
// sizes would be 1 and one taken in float 1.3333334, and either would move every edge
// of the picture.
constexpr double field_of_view = 45;
constexpr double aspect = 1.3333333333333333;
constexpr double near_plane = 0.5;
constexpr double far_plane = 100;

// The two sphere meshes, compiled into consecutive display lists.
struct Mesh {
  GLint slices, stacks;
};
enum MeshIndex : GLuint { detailed, coarse };
constexpr std::array<Mesh, 2> meshes = {{{40, 20}, {8, 4}}};

using Vec4 = std::array<GLfloat, 4>;

// Light 0 is switched on once by init_scene and stays on; light 1 is switched with
// each preset.
enum class Switch { stays_on, on, off };

struct Light {
  Switch state;
  Vec4 position, ambient, diffuse, specular;
};

constexpr std::array<GLenum, 2> gl_lights = {GL_LIGHT0, GL_LIGHT1};
using LightPreset = std::array<Light, gl_lights.size()>;

// Directional lights (w = 0), fixed in the world because they are set under the camera.
// A light that is off still has its values set.
constexpr std::array<LightPreset, 2> light_presets = {{
    // 0: the large swarm, orange-red from above and a dim blue-green from below
    {{{Switch::stays_on, {1, 4, -2, 0}, {0.2f, 0, 0, 1}, {0.8f, 0.3f, 0.2f, 1}, {1, 1, 1, 1}},
      {Switch::on, {0, -2, 0, 0}, {0, 0.2f, 0.3f, 1}, {0, 0.2f, 0.3f, 1}, {0, 0, 0, 1}}}},
    // 1: the small swarm, pale blue from the -Z side
    {{{Switch::stays_on, {0, 0, -2, 0}, {0.2f, 0, 0, 1}, {0.5f, 0.75f, 1, 1}, {1, 1, 1, 1}},
      {Switch::off, {0, -2, 0, 0}, {0, 0.2f, 0.3f, 1}, {0, 0.2f, 0.3f, 1}, {0, 0, 0, 1}}}},
}};

constexpr Vec4 material_ambient = {0, 0, 0, 1};
constexpr Vec4 material_diffuse = {1, 1, 1, 1};
constexpr Vec4 material_specular = {1, 1, 1, 1};
constexpr Vec4 material_emission = {0, 0, 0, 1};
constexpr GLfloat material_shininess = 60;

// A frame draws the two swarms in turn, each under its own lighting preset.
struct Pass {
  int preset;
  int sphere_count;
  float radius;  // the size of the swarm's curve
  MeshIndex mesh;
};
constexpr std::array<Pass, 2> passes = {{
    {0, 100, 1.0f, detailed},  // the large swarm, near the origin
    {1, 1000, 15.0f, coarse},  // the small swarm, spread wide
}};

// The meshes as arrays for the culled drawing, the same in every context, built once.
const SphereMesh& mesh_of(MeshIndex m) {
  static const std::array<SphereMesh, meshes.size()> built = [] {
    std::array<SphereMesh, meshes.size()> made;
    for (std::size_t i = 0; i < meshes.size(); ++i) {
      build_sphere_mesh(made[i], sphere_radius, meshes[i].slices, meshes[i].stacks);
    }
    return made;
  }();
  return built[m];
}

void set_light(GLenum gl_light, const Light& light) {
  if (light.state == Switch::on) glEnable(gl_light);
  if (light.state == Switch::off) glDisable(gl_light);
  glLightfv(gl_light, GL_POSITION, light.position.data());
  glLightfv(gl_light, GL_AMBIENT, light.ambient.data());
  glLightfv(gl_light, GL_DIFFUSE, light.diffuse.data());
  glLightfv(gl_light, GL_SPECULAR, light.specular.data());
}

}  // namespace

Scene init_scene() {
  const Scene made{gluNewQuadric(), glGenLists(static_cast<GLsizei>(meshes.size()))};
  for (GLuint m = 0; m < meshes.size(); ++m) {
    glNewList(made.sphere_lists + m, GL_COMPILE);
    gluSphere(made.quadric, sphere_radius, meshes[m].slices, meshes[m].stacks);
    glEndList();
  }

  glEnable(GL_LIGHTING);
  glEnable(GL_LIGHT0);
  glEnable(GL_CULL_FACE);
  glShadeModel(GL_SMOOTH);
  // Additive blending and no depth test: the spheres brighten each other and the
  // order they are drawn in does not matter.
  glEnable(GL_BLEND);
  glBlendFunc(GL_ONE, GL_ONE);
  return made;
}

void free_scene(const Scene& scene) {
  glDeleteLists(scene.sphere_lists, static_cast<GLsizei>(meshes.size()));
  gluDeleteQuadric(scene.quadric);
}

void set_lights(int variant) {
  const LightPreset& preset = light_presets[variant == 0 ? 0 : 1];
  for (std::size_t k = 0; k < gl_lights.size(); ++k) set_light(gl_lights[k], preset[k]);

  glMaterialfv(GL_FRONT_AND_BACK, GL_AMBIENT, material_ambient.data());
  glMaterialfv(GL_FRONT_AND_BACK, GL_DIFFUSE, material_diffuse.data());
  glMaterialfv(GL_FRONT_AND_BACK, GL_SPECULAR, material_specular.data());
  glMaterialfv(GL_FRONT_AND_BACK, GL_EMISSION, material_emission.data());
  glMaterialf(GL_FRONT_AND_BACK, GL_SHININESS, material_shininess);
  glColorMaterial(GL_FRONT_AND_BACK, GL_DIFFUSE);
  glEnable(GL_COLOR_MATERIAL);
}

namespace {

// The projection and the circling camera; returns the eye.
std::array<double, 3> set_camera(float scene_time) {
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  gluPerspective(field_of_view, aspect, near_plane, far_plane);

  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  const double a = static_cast<double>(scene_time) * static_cast<double>(orbit_rate);  // radians
  const std::array<double, 3> eye = {orbit_distance * std::cos(a), 0, orbit_distance * std::sin(a)};
  gluLookAt(eye[0], eye[1], eye[2], 0, 0, 0, 0, 1, 0);
  return eye;
}

// The camera as the culling sees it: looking from the eye at the origin, +Y up.
View view_from(const std::array<double, 3>& eye, int drawn_height) {
  View v{};
  const double length = std::sqrt(eye[0] * eye[0] + eye[1] * eye[1] + eye[2] * eye[2]);
  for (int i = 0; i < 3; ++i) {
    v.eye[i] = eye[i];
    v.forward[i] = -eye[i] / length;
  }
  // side = forward x (0, 1, 0), up = side x forward
  const double sx = -v.forward[2], sz = v.forward[0];
  const double side_length = std::sqrt(sx * sx + sz * sz);
  v.side[0] = sx / side_length;
  v.side[1] = 0;
  v.side[2] = sz / side_length;
  v.up[0] = v.side[1] * v.forward[2] - v.side[2] * v.forward[1];
  v.up[1] = v.side[2] * v.forward[0] - v.side[0] * v.forward[2];
  v.up[2] = v.side[0] * v.forward[1] - v.side[1] * v.forward[0];
  v.half_height_tangent = std::tan(field_of_view / 2 * 3.14159265358979323846 / 180);
  v.half_width_tangent = aspect * v.half_height_tangent;
  v.near_plane = near_plane;
  v.far_plane = far_plane;
  v.pixels_per_unit = drawn_height / 2.0 / v.half_height_tangent;
  return v;
}

}  // namespace

void draw_frame(const Scene& scene, float scene_time) {
  set_camera(scene_time);
  // Each pass sets its own lights, so the two passes could be drawn in either order.
  for (const Pass& pass : passes) {
    set_lights(pass.preset);
    draw_swarm(pass.sphere_count, pass.radius, scene.sphere_lists + pass.mesh, scene_time);
    glDisable(GL_COLOR_MATERIAL);
  }
}

void draw_frame_culled(const Scene& scene, float scene_time, int drawn_height, Share share) {
  const View view = view_from(set_camera(scene_time), drawn_height);
  for (const Pass& pass : passes) {
    set_lights(pass.preset);
    draw_swarm_culled(pass.sphere_count, pass.radius, scene.sphere_lists + pass.mesh,
                      mesh_of(pass.mesh), scene_time, view, share);
    glDisable(GL_COLOR_MATERIAL);
  }
}

}  // namespace scene
