// A swarm: spheres strung along a curve that slowly changes shape, sliding along it
// and spinning as time passes.
#include <algorithm>
#include <cmath>

#include "scene/culling.hpp"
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

// The curve as it stands at one time: everything that depends only on time, once per call.
struct Curve {
  double r, k, rate_a, rate_b, rate_c, slide, spin;
};

Curve curve_at(float radius, float scene_time) {
  const double r = radius;
  const double t = scene_time;
  const double k = static_cast<float>(1 / (r * r));
  return {r,
          k,
          rate_x * r + wobble * std::sin(wobble_x * k * t),
          rate_y * r + wobble * std::sin(wobble_y * k * t),
          rate_z * r + wobble * std::sin(wobble_z * k * t),
          static_cast<double>(slide_rate) * t,
          static_cast<double>(spin_rate) * t};
}

// Sphere i's place and spin, as GL is given them.
struct Placement {
  GLfloat x, y, z, spin;
};

Placement place(const Curve& c, int i) {
  const double u = i * c.r + c.slide;
  const double ku = c.k * u;
  return {static_cast<GLfloat>(c.r * std::cos(ku * c.rate_a)),
          static_cast<GLfloat>(c.r * std::sin(ku * c.rate_b)),
          static_cast<GLfloat>(c.r * std::cos(ku * c.rate_c)),
          static_cast<GLfloat>(c.spin + spin_step * i)};
}

void draw_sphere(const Placement& p, GLuint list) {
  glPushMatrix();
  glTranslatef(p.x, p.y, p.z);
  glRotatef(tilt, 1, 0, 0);
  glRotatef(p.spin, 0, 1, 0);
  glCallList(list);
  glPopMatrix();
}

// ---- Culling ----

constexpr double degrees = 3.14159265358979323846 / 180;
// A ball around the mesh's centre that holds every vertex of it, rounding and all.
constexpr double bounding_radius = 0.1 * 1.001 + 1e-4;
// Spheres this close to the near plane are drawn whole: the eye may even be inside one.
constexpr double near_margin = 0.5;
// How far, in pixels, a back-facing triangle must stand from being seen edge on to be
// left out. The rasterizer decides which way a triangle faces from its corners snapped
// to 1/256 of a pixel, after rounding in float; this is twenty times what both can move
// a corner, so a triangle left out would have been culled.
constexpr double edge_on_pixels = 0.25;

double dot3(const double* a, const double* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

enum class Seen { outside, at_an_edge, inside };

// Where the sphere at p stands against the view: wholly outside it, wholly inside it
// (with the bounding radius to spare), or at one of its edges or near the eye. A sphere at
// an edge is drawn by its list whole: GL clips its triangles there, in its own order of
// their corners, which need not be the order these arrays give it.
Seen seen(const View& view, const Placement& p) {
  const double to[3] = {p.x - view.eye[0], p.y - view.eye[1], p.z - view.eye[2]};
  const double depth = dot3(to, view.forward);
  const double across = dot3(to, view.side);
  const double upward = dot3(to, view.up);
  const double w = view.half_width_tangent;
  const double h = view.half_height_tangent;
  // How far the centre stands outside each edge (negative: inside).
  const double beyond_near = view.near_plane - depth;
  const double beyond_far = depth - view.far_plane;
  const double beyond_side = (std::abs(across) - w * depth) / std::sqrt(1 + w * w);
  const double beyond_top = (std::abs(upward) - h * depth) / std::sqrt(1 + h * h);
  const double beyond = std::max({beyond_near, beyond_far, beyond_side, beyond_top});
  if (beyond > bounding_radius) return Seen::outside;
  if (beyond > -bounding_radius || depth < view.near_plane + near_margin) return Seen::at_an_edge;
  return Seen::inside;
}

// The eye in the sphere's own coordinates: undoing the translation, the tilt about X and
// the spin about Y that draw_sphere applies.
void eye_in_sphere(const View& view, const Placement& p, double* e) {
  const double x = view.eye[0] - p.x, y = view.eye[1] - p.y, z = view.eye[2] - p.z;
  const double ct = std::cos(tilt * degrees), st = std::sin(tilt * degrees);
  const double y1 = y * ct + z * st;
  const double z1 = -y * st + z * ct;
  const double cs = std::cos(p.spin * degrees), ss = std::sin(p.spin * degrees);
  e[0] = x * cs - z1 * ss;
  e[1] = y1;
  e[2] = x * ss + z1 * cs;
}

// How far GL's turn of the sphere may stand from the one above, in radians. GL may take
// an angle's radians in float, off by up to half a float step: far into a long stream
// the spin is millions of radians, and that step a good part of one, which turns the
// eye round the sphere's axis by as much. Four times that, and a little for the tilt.
double turn_uncertainty(const Placement& p) {
  constexpr double float_step = 1.0 / (1 << 22);  // four half-steps, relative
  return (std::abs(p.spin) + tilt) * degrees * float_step + 1e-6;
}

// The triangles and vertices a sphere is drawn with: the mesh's triangles that may face
// the eye, in the mesh's order, their corners renumbered to the vertices they use, which
// are copied in the order first used. Mesa shades every vertex between the lowest and
// the highest index a draw uses, so the unused ones are left out of the arrays; a vertex
// shades alike wherever it stands in them.
struct Facing {
  int corner_count = 0;
  int vertex_count = 0;
  std::array<GLushort, 3 * most_mesh_triangles> corners;
  std::array<GLfloat, 3 * most_mesh_vertices> positions, normals;
  std::array<GLushort, most_mesh_vertices> renumbered;  // a mesh vertex's number here, + 1
};

void use_corner(const SphereMesh& mesh, GLushort v, Facing& f) {
  GLushort& number = f.renumbered[v];
  if (number == 0) {
    const auto from = static_cast<std::size_t>(3 * v);
    const auto to = static_cast<std::size_t>(3 * f.vertex_count);
    for (std::size_t c = 0; c < 3; ++c) {
      f.positions[to + c] = mesh.positions[from + c];
      f.normals[to + c] = mesh.normals[from + c];
    }
    number = static_cast<GLushort>(++f.vertex_count);
  }
  f.corners[static_cast<std::size_t>(f.corner_count++)] = static_cast<GLushort>(number - 1);
}

// The mesh's triangles that may face an eye at e (sphere coordinates, give or take a
// turn of `turn` radians about any axis).
void find_facing(const SphereMesh& mesh, const double* e, double turn, double pixels_per_unit,
                 Facing& f) {
  f.corner_count = 0;
  f.vertex_count = 0;
  std::fill_n(f.renumbered.begin(), mesh.vertex_count, GLushort{0});
  // A triangle of altitude a, seen from distance d at most, from a plane distance s
  // behind it, shows at least a * s / d^2 units, times pixels_per_unit, of pixels.
  const double distance = std::sqrt(dot3(e, e));
  const double farthest = distance + bounding_radius;
  const double margin = edge_on_pixels * farthest * farthest / pixels_per_unit;
  // Turning the eye by `turn` moves it by up to distance * turn, and its distance from
  // any plane by as much.
  const double turned = distance * turn;
  for (int t = 0; t < mesh.triangle_count; ++t) {
    const TrianglePlane& q = mesh.planes[static_cast<std::size_t>(t)];
    const double in_front = q.nx * e[0] + q.ny * e[1] + q.nz * e[2] - q.offset;
    if (in_front < -(margin * q.inverse_altitude + turned)) continue;
    const GLushort* c = &mesh.corners[static_cast<std::size_t>(3 * t)];
    for (int k = 0; k < 3; ++k) use_corner(mesh, c[k], f);
  }
}

}  // namespace

void draw_swarm(int sphere_count, float radius, GLuint list, float scene_time) {
  glColor3f(1, 1, 1);  // with colour material on, this is the diffuse colour
  const Curve curve = curve_at(radius, scene_time);
  for (int i = 0; i < sphere_count; ++i) draw_sphere(place(curve, i), list);
}

void draw_swarm_culled(int sphere_count, float radius, GLuint list, const SphereMesh& mesh,
                       float scene_time, const View& view, Share share) {
  glColor3f(1, 1, 1);
  Facing facing;
  glEnableClientState(GL_VERTEX_ARRAY);
  glEnableClientState(GL_NORMAL_ARRAY);
  glVertexPointer(3, GL_FLOAT, 0, facing.positions.data());
  glNormalPointer(GL_FLOAT, 0, facing.normals.data());
  const Curve curve = curve_at(radius, scene_time);
  for (int i = share.part; i < sphere_count; i += share.parts) {
    const Placement p = place(curve, i);
    const Seen where = seen(view, p);
    if (where == Seen::outside) continue;
    if (where == Seen::at_an_edge) {
      draw_sphere(p, list);
      continue;
    }
    double e[3];
    eye_in_sphere(view, p, e);
    find_facing(mesh, e, turn_uncertainty(p), view.pixels_per_unit, facing);
    if (facing.corner_count == 0) continue;
    glPushMatrix();
    glTranslatef(p.x, p.y, p.z);
    glRotatef(tilt, 1, 0, 0);
    glRotatef(p.spin, 0, 1, 0);
    glDrawElements(GL_TRIANGLES, facing.corner_count, GL_UNSIGNED_SHORT, facing.corners.data());
    glPopMatrix();
  }
  glDisableClientState(GL_NORMAL_ARRAY);
  glDisableClientState(GL_VERTEX_ARRAY);
}

}  // namespace scene
