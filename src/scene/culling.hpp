// Inside the culled drawing: the sphere meshes as arrays, and the view a swarm is culled
// against.
//
// A mesh holds the vertices GLU's gluSphere emits for the display lists, to the bit and
// in its order, and the triangles the rasterizer makes of its fans and quad strips, each
// with its corners in the order the rasterizer takes them. The culled drawing hands GL a
// subset of these triangles, so each triangle it draws is rasterized exactly as the
// display list's own.
#pragma once

#include <GL/gl.h>

#include <array>

#include "scene/scene.hpp"

namespace scene {

// A triangle's plane in the sphere's own coordinates, its normal of unit length pointing
// out of the front face, and one over its lowest altitude (how thin it is at its
// thinnest; 0 for a triangle with no area, which is never culled).
struct TrianglePlane {
  double nx, ny, nz, offset;  // a point p is in front when n . p > offset
  double inverse_altitude;
};

// The detailed mesh, 40 slices by 20 stacks, is the larger.
inline constexpr int most_mesh_vertices = 2 * (40 + 2) + (20 - 2) * 2 * (40 + 1);
inline constexpr int most_mesh_triangles = 2 * 40 + (20 - 2) * 2 * 40;

struct SphereMesh {
  int vertex_count = 0;
  int triangle_count = 0;
  std::array<GLfloat, 3 * most_mesh_vertices> positions{};
  std::array<GLfloat, 3 * most_mesh_vertices> normals{};
  std::array<GLushort, 3 * most_mesh_triangles> corners{};  // three vertex indices a triangle
  std::array<TrianglePlane, most_mesh_triangles> planes{};
};

// The mesh of gluSphere(quadric, radius, slices, stacks) for a quadric of default
// settings: the top fan, the bottom fan, then one quad strip a stack between them.
// At most 40 slices and 20 stacks.
void build_sphere_mesh(SphereMesh& mesh, double radius, int slices, int stacks);

// The camera a frame is drawn with, in world coordinates; the projection's extent (the
// tangents of half the field across and up, the near and far planes' distances); and the
// size of a unit at unit distance in the drawn picture's pixels.
struct View {
  double eye[3];
  double forward[3], side[3], up[3];  // of unit length
  double half_width_tangent, half_height_tangent, near_plane, far_plane;
  double pixels_per_unit;
};

// draw_swarm's picture, drawn from mesh (the display list's own triangles) and list: a
// sphere wholly outside the view is left out, a sphere at the view's edges or near the
// eye drawn by its list whole (GL clips there, its own way), and of every other, wholly
// inside the view, only the triangles that may face the eye. Only the spheres
// of share's part.
void draw_swarm_culled(int sphere_count, float radius, GLuint list, const SphereMesh& mesh,
                       float scene_time, const View& view, Share share);

}  // namespace scene
