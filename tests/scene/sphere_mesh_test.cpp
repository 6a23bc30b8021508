// The culled drawing's sphere meshes against what the real GLU emits for the display
// lists: GLU's gluSphere is run with this file's glBegin, glNormal3f, glVertex3f and
// glEnd in place of GL's, which record what it sends.
#include <GL/gl.h>
#include <GL/glu.h>
#include <gtest/gtest.h>

#include <bit>
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "scene/culling.hpp"

namespace {

struct Emitted {
  GLfloat normal[3];
  GLfloat position[3];
};

struct Primitive {
  GLenum mode;
  std::vector<Emitted> vertices;
};

std::vector<Primitive> emitted;
GLfloat current_normal[3] = {0, 0, 1};

}  // namespace

extern "C" {
void glBegin(GLenum mode) { emitted.push_back({mode, {}}); }
void glEnd() {}
void glNormal3f(GLfloat x, GLfloat y, GLfloat z) {
  current_normal[0] = x;
  current_normal[1] = y;
  current_normal[2] = z;
}
void glVertex3f(GLfloat x, GLfloat y, GLfloat z) {
  emitted.back().vertices.push_back(
      {{current_normal[0], current_normal[1], current_normal[2]}, {x, y, z}});
}
}

namespace {

struct Shape {
  int slices, stacks;
};
constexpr Shape shapes[] = {{40, 20}, {8, 4}};  // the two meshes of the scene

std::vector<Primitive> glu_sphere(double radius, Shape shape) {
  emitted.clear();
  GLUquadric* quadric = gluNewQuadric();
  gluSphere(quadric, radius, shape.slices, shape.stacks);
  gluDeleteQuadric(quadric);
  return emitted;
}

const scene::SphereMesh& mesh_of(Shape shape) {
  static scene::SphereMesh meshes[2];
  scene::SphereMesh& mesh = meshes[shape.slices == 40 ? 0 : 1];
  scene::build_sphere_mesh(mesh, 0.1, shape.slices, shape.stacks);
  return mesh;
}

std::uint32_t bits(GLfloat f) { return std::bit_cast<std::uint32_t>(f); }

class SphereMesh : public testing::TestWithParam<Shape> {};

TEST_P(SphereMesh, HoldsGluSpheresVerticesBitForBitInItsOrder) {
  const scene::SphereMesh& mesh = mesh_of(GetParam());
  int v = 0;
  int differing = 0;
  for (const Primitive& p : glu_sphere(0.1, GetParam())) {
    for (const Emitted& e : p.vertices) {
      ASSERT_LT(v, mesh.vertex_count) << "GLU emits more vertices";
      for (int c = 0; c < 3; ++c) {
        const auto at = static_cast<std::size_t>(3 * v + c);
        if (bits(mesh.positions[at]) != bits(e.position[c]) ||
            bits(mesh.normals[at]) != bits(e.normal[c])) {
          if (++differing <= 5) ADD_FAILURE() << "vertex " << v << ", coordinate " << c;
        }
      }
      ++v;
    }
  }
  EXPECT_EQ(v, mesh.vertex_count);
  EXPECT_EQ(differing, 0);
}

// Two fans and quad strips between them: a triangle for each fan vertex after the
// second and two for each quad, each made of its own primitive's vertices.
TEST_P(SphereMesh, HasEveryTriangleOfGlusFansAndStripsInTheirOrder) {
  const scene::SphereMesh& mesh = mesh_of(GetParam());
  std::vector<int> first_of_triangle;  // the first vertex of each triangle's primitive
  int first = 0;
  for (const Primitive& p : glu_sphere(0.1, GetParam())) {
    const int count = static_cast<int>(p.vertices.size());
    ASSERT_TRUE(p.mode == GL_TRIANGLE_FAN || p.mode == GL_QUAD_STRIP);
    // A fan of n vertices makes n - 2 triangles; a strip of n, n / 2 - 1 quads of two.
    for (int t = 0; t < count - 2; ++t) first_of_triangle.push_back(first);
    first += count;
  }
  ASSERT_EQ(mesh.triangle_count, static_cast<int>(first_of_triangle.size()));
  int next_first_corner = 0;
  for (int t = 0; t < mesh.triangle_count; ++t) {
    const GLushort* c = &mesh.corners[static_cast<std::size_t>(3 * t)];
    const int lowest = std::min({c[0], c[1], c[2]});
    EXPECT_GE(lowest, first_of_triangle[static_cast<std::size_t>(t)]) << "triangle " << t;
    EXPECT_GE(lowest, next_first_corner - 2) << "triangle " << t << " out of order";
    next_first_corner = std::max(next_first_corner, lowest);
  }
}

// Each triangle's plane faces out of the sphere, as its front face does to GL, and its
// altitude is a fraction of the mesh's size.
TEST_P(SphereMesh, TrianglesFaceOutwardsWithTheirPlanes) {
  const scene::SphereMesh& mesh = mesh_of(GetParam());
  for (int t = 0; t < mesh.triangle_count; ++t) {
    const scene::TrianglePlane& q = mesh.planes[static_cast<std::size_t>(t)];
    EXPECT_GT(q.offset, 0.05) << "triangle " << t << " faces into the sphere";
    EXPECT_NEAR(q.nx * q.nx + q.ny * q.ny + q.nz * q.nz, 1, 1e-12);
    EXPECT_GT(q.inverse_altitude, 1 / 0.1) << "triangle " << t;
    EXPECT_LT(q.inverse_altitude, 1e4) << "triangle " << t;
  }
}

std::string shape_name(const testing::TestParamInfo<Shape>& shape) {
  return std::to_string(shape.param.slices) + "x" + std::to_string(shape.param.stacks);
}

INSTANTIATE_TEST_SUITE_P(BothMeshes, SphereMesh, testing::ValuesIn(shapes), shape_name);

}  // namespace
