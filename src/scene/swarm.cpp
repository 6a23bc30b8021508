// A swarm: spheres strung along a curve that slowly changes shape, sliding along it
// and spinning as time passes.
#include <cmath>

#include "scene/scene.hpp"

namespace scene {
namespace {

constexpr double rate_x = 0.0867;  // the curve's base rates on each axis, per unit of radius
constexpr double rate_y = 0.2735;
constexpr double rate_z = 0.1243;
constexpr double wobble = 0.05;        // each rate swings by this much,
constexpr double wobble_x = 0.00023;   // at its own speed, per millisecond (scaled by k)
constexpr double wobble_y = 0.0002;
constexpr double wobble_z = 0.00015;
constexpr float slide_rate = 0.0001f;  // how fast the spheres slide along the curve
constexpr float spin_rate = 0.05f;     // degrees per millisecond
constexpr double spin_step = 20;       // degrees between neighbouring spheres
constexpr GLfloat tilt = 50;           // degrees about X

}  // namespace

void draw_swarm(int sphere_count, float radius, GLuint list, float scene_time) {
  glColor3f(1, 1, 1);  // with colour material on, this is the diffuse colour

  const double r = radius;
  const double t = scene_time;
  const double k = static_cast<float>(1 / (r * r));

  // Everything that depends only on time, once per call.
  const double rate_a = rate_x * r + wobble * std::sin(wobble_x * k * t);
  const double rate_b = rate_y * r + wobble * std::sin(wobble_y * k * t);
  const double rate_c = rate_z * r + wobble * std::sin(wobble_z * k * t);
  const double slide = static_cast<double>(slide_rate) * t;
  const double spin = static_cast<double>(spin_rate) * t;

  for (int i = 0; i < sphere_count; ++i) {
    const double u = i * r + slide;
    const double ku = k * u;
    glPushMatrix();
    glTranslatef(static_cast<GLfloat>(r * std::cos(ku * rate_a)),
                 static_cast<GLfloat>(r * std::sin(ku * rate_b)),
                 static_cast<GLfloat>(r * std::cos(ku * rate_c)));
    glRotatef(tilt, 1, 0, 0);
    glRotatef(static_cast<GLfloat>(spin + spin_step * i), 0, 1, 0);
    glCallList(list);
    glPopMatrix();
  }
}

}  // namespace scene
