// The sphere meshes built as GLU builds them, for the culled drawing.
#include "scene/culling.hpp"

#include <algorithm>
#include <cmath>

namespace scene {
namespace {

// GLU's own constant and its caches: angles rounded to float, their sines and cosines
// taken in double and rounded to float, products of two floats rounded to float. The
// points' caches, the radius times the sine and cosine down from the pole, come out of
// GLU as cos(pi/2 - a) and sin(pi/2 - a), which sin(a) and cos(a) miss by an ulp here
// and there; the mesh test holds every value to what GLU emits.
constexpr double glu_pi = 3.14159265358979323846;
constexpr int most_slices = 40;
constexpr int most_stacks = 20;

struct Caches {
  // Around the axis, one a slice and the first again at the end.
  std::array<GLfloat, most_slices + 1> sin_around{}, cos_around{};
  // Down from +Z, one a stack boundary: of the normals, and of the points at the radius.
  std::array<GLfloat, most_stacks + 1> sin_down{}, cos_down{}, radius_sin_down{}, radius_cos_down{};
};

Caches make_caches(double radius, int slices, int stacks) {
  Caches c;
  for (int i = 0; i < slices; ++i) {
    const auto angle = static_cast<GLfloat>(2 * glu_pi * i / slices);
    c.sin_around[i] = static_cast<GLfloat>(std::sin(angle));
    c.cos_around[i] = static_cast<GLfloat>(std::cos(angle));
  }
  c.sin_around[slices] = c.sin_around[0];
  c.cos_around[slices] = c.cos_around[0];
  for (int j = 0; j <= stacks; ++j) {
    const auto angle = static_cast<GLfloat>(glu_pi * j / stacks);
    c.sin_down[j] = static_cast<GLfloat>(std::sin(angle));
    c.cos_down[j] = static_cast<GLfloat>(std::cos(angle));
    c.radius_sin_down[j] = static_cast<GLfloat>(radius * std::cos(glu_pi / 2 - angle));
    c.radius_cos_down[j] = static_cast<GLfloat>(radius * std::sin(glu_pi / 2 - angle));
  }
  // The poles come to a point.
  c.radius_sin_down[0] = 0;
  c.radius_sin_down[stacks] = 0;
  return c;
}

void add_vertex(SphereMesh& mesh, GLfloat nx, GLfloat ny, GLfloat nz, GLfloat x, GLfloat y,
                GLfloat z) {
  const auto at = static_cast<std::size_t>(3 * mesh.vertex_count++);
  mesh.normals[at] = nx;
  mesh.normals[at + 1] = ny;
  mesh.normals[at + 2] = nz;
  mesh.positions[at] = x;
  mesh.positions[at + 1] = y;
  mesh.positions[at + 2] = z;
}

// A point of the ring at stack boundary j, slice i, with the normal of boundary k.
void add_ring_vertex(SphereMesh& mesh, const Caches& c, int i, int j, int k) {
  add_vertex(mesh, c.sin_around[i] * c.sin_down[k], c.cos_around[i] * c.sin_down[k], c.cos_down[k],
             c.radius_sin_down[j] * c.sin_around[i], c.radius_sin_down[j] * c.cos_around[i],
             c.radius_cos_down[j]);
}

void add_triangle(SphereMesh& mesh, int a, int b, int c) {
  const auto at = static_cast<std::size_t>(3 * mesh.triangle_count++);
  mesh.corners[at] = static_cast<GLushort>(a);
  mesh.corners[at + 1] = static_cast<GLushort>(b);
  mesh.corners[at + 2] = static_cast<GLushort>(c);
}

// The triangles the rasterizer makes of a fan of `count` vertices from `first` and of a
// quad strip, each triangle's corners in the order it takes them: the order decides how
// its colours are interpolated, to the last bit. Found against llvmpipe, and held to it
// by the culled picture test; any other order changes a few pixels a frame.
void add_fan_triangles(SphereMesh& mesh, int first, int count) {
  for (int t = 0; t + 2 < count; ++t) add_triangle(mesh, first, first + t + 1, first + t + 2);
}

void add_strip_triangles(SphereMesh& mesh, int first, int count) {
  for (int q = 0; q + 3 < count; q += 2) {
    const int v0 = first + q, v1 = v0 + 1, v2 = v0 + 2, v3 = v0 + 3;
    add_triangle(mesh, v2, v0, v3);
    add_triangle(mesh, v0, v1, v3);
  }
}

struct Point {
  double x, y, z;
};
Point vertex_at(const SphereMesh& mesh, int v) {
  const auto at = static_cast<std::size_t>(3 * v);
  return {mesh.positions[at], mesh.positions[at + 1], mesh.positions[at + 2]};
}
Point minus(Point a, Point b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
double dot(Point a, Point b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Point cross(Point a, Point b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// Each triangle's plane, its front the side from which its corners run anticlockwise.
void add_planes(SphereMesh& mesh) {
  for (int t = 0; t < mesh.triangle_count; ++t) {
    const auto at = static_cast<std::size_t>(3 * t);
    const Point a = vertex_at(mesh, mesh.corners[at]);
    const Point b = vertex_at(mesh, mesh.corners[at + 1]);
    const Point c = vertex_at(mesh, mesh.corners[at + 2]);
    const Point n = cross(minus(b, a), minus(c, a));
    const double twice_area = std::sqrt(dot(n, n));
    TrianglePlane& plane = mesh.planes[static_cast<std::size_t>(t)];
    if (twice_area == 0) {  // never drawn, never in front
      plane = {0, 0, 0, -1, 0};
      continue;
    }
    const Point u = {n.x / twice_area, n.y / twice_area, n.z / twice_area};
    const double longest = std::sqrt(std::max(
        {dot(minus(b, a), minus(b, a)), dot(minus(c, b), minus(c, b)), dot(minus(a, c), minus(a, c))}));
    plane = {u.x, u.y, u.z, dot(u, a), longest / twice_area};
  }
}

}  // namespace

void build_sphere_mesh(SphereMesh& mesh, double radius, int slices, int stacks) {
  mesh.vertex_count = 0;
  mesh.triangle_count = 0;
  const Caches c = make_caches(radius, slices, stacks);
  const auto pole = static_cast<GLfloat>(radius);

  // The top fan: the pole, then the first ring backwards.
  int first = mesh.vertex_count;
  add_vertex(mesh, c.sin_around[0] * c.sin_down[0], c.cos_around[0] * c.sin_down[0], c.cos_down[0],
             0, 0, pole);
  for (int i = slices; i >= 0; --i) add_ring_vertex(mesh, c, i, 1, 1);
  add_fan_triangles(mesh, first, mesh.vertex_count - first);

  // The bottom fan: the pole, then the last ring forwards. GLU takes the pole's normal
  // from the slice cache at the stack count.
  first = mesh.vertex_count;
  add_vertex(mesh, c.sin_around[stacks] * c.sin_down[stacks], c.cos_around[stacks] * c.sin_down[stacks],
             c.cos_down[stacks], 0, 0, -pole);
  for (int i = 0; i <= slices; ++i) add_ring_vertex(mesh, c, i, stacks - 1, stacks - 1);
  add_fan_triangles(mesh, first, mesh.vertex_count - first);

  // A quad strip a stack in between, each slice's lower point first.
  for (int j = 1; j < stacks - 1; ++j) {
    first = mesh.vertex_count;
    for (int i = 0; i <= slices; ++i) {
      add_ring_vertex(mesh, c, i, j + 1, j + 1);
      add_ring_vertex(mesh, c, i, j, j);
    }
    add_strip_triangles(mesh, first, mesh.vertex_count - first);
  }
  add_planes(mesh);
}

}  // namespace scene
