// The formulas for where things stand in the scene: the camera eye at a scene time and
// the centre of each sphere of a swarm. Written apart from the scene code and kept
// apart, so that a slip in the scene shows as a difference instead of being repeated.
#pragma once

#include <cmath>

namespace scene_formulas {

struct Eye {
  double x, y, z;
};

// a = T × 0.0001 radians, 0.0001 a 32-bit float, the product a double; the eye at
// (3 cos a, 0, 3 sin a).
inline Eye eye(float scene_time) {
  const double a = static_cast<double>(scene_time) * static_cast<double>(0.0001f);
  return {3 * std::cos(a), 0, 3 * std::sin(a)};
}

struct Position {
  float x, y, z;
};

// Sphere i of a swarm of curve size R at time T:
//   X = R cos(k u (a + 0.05 sin(0.00023 k T))),
//   Y = R sin(k u (b + 0.05 sin(0.0002 k T))),
//   Z = R cos(k u (c + 0.05 sin(0.00015 k T))),
// u = i R + 0.0001 T, a, b, c = 0.0867 R, 0.2735 R, 0.1243 R, k = 1 / R²; k and 0.0001
// 32-bit floats, the rest in double, each coordinate rounded to float as it is passed to glTranslatef.
inline Position sphere_centre(float radius, float scene_time, int i) {
  const double R = radius;
  const double T = scene_time;
  const double k = static_cast<float>(1 / (R * R));
  const double a = 0.0867 * R;
  const double b = 0.2735 * R;
  const double c = 0.1243 * R;
  const double u = i * R + static_cast<double>(0.0001f) * T;
  return {static_cast<float>(R * std::cos(k * u * (a + 0.05 * std::sin(0.00023 * k * T)))),
          static_cast<float>(R * std::sin(k * u * (b + 0.05 * std::sin(0.0002 * k * T)))),
          static_cast<float>(R * std::cos(k * u * (c + 0.05 * std::sin(0.00015 * k * T))))};
}

// 0.05 × T + 20 × i degrees, 0.05 a 32-bit float, the sum rounded to float.
inline float spin_angle(float scene_time, int i) {
  return static_cast<float>(static_cast<double>(0.05f) * scene_time + 20.0 * i);
}

// The two passes of a frame: 100 spheres on a curve of size 1, 1000 on one of size 15.
struct Swarm {
  int count;
  float radius;
};
inline constexpr Swarm large_swarm = {100, 1.0f};
inline constexpr Swarm small_swarm = {1000, 15.0f};
inline constexpr double sphere_radius = 0.1;

}  // namespace scene_formulas
