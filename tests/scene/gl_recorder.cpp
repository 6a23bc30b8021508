// The recording layer: defines, with C linkage, each GL and GLU function that the
// scene calls, so the scene's object files link against it instead of Mesa. The
// prototypes come from the system headers, which keeps the signatures honest; a
// function the scene starts to call that is missing here fails the link.
#include "gl_recorder.hpp"

#include <GL/glu.h>

#include <array>
#include <initializer_list>
#include <utility>

// Defines the type the GLU header leaves opaque, so the recorder can hand out real objects; number
// is the 1-based order in which gluNewQuadric handed each one out.
struct GLUquadric {
  int number;
};

namespace gl_recorder {
namespace {

// calls() returns a reference to this vector, so later calls to the GL functions or to clear()
// change what a caller holding that reference sees.
std::vector<Call> recorded;
// gluNewQuadric takes slots with at(), so a ninth request throws std::out_of_range; clear() does
// not reset the count.
std::array<GLUquadric, 8> quadrics;  // handed out in turn; the scene needs one
int quadrics_made = 0;
// clear() never resets this, so list names keep rising for the whole process: glGenLists(2)
// returns 7 and the next call starts at 9.
GLuint next_list_name = first_list_name;

void record(const char* name, std::initializer_list<double> args) {
  recorded.push_back({name, args});
}

// Records target and pname, then count values read from params; glLightfv(GL_LIGHT0, GL_POSITION,
// p) gives six arguments.
void record_vector(const char* name, GLenum target, GLenum pname, const GLfloat* params,
                   int count) {
  Call call{name, {static_cast<double>(target), static_cast<double>(pname)}};
  for (int i = 0; i < count; ++i) call.args.push_back(params[i]);
  recorded.push_back(std::move(call));
}

// How many floats glLightfv reads from params; any pname not listed reads one.
int light_value_count(GLenum pname) {
  switch (pname) {
    case GL_AMBIENT: case GL_DIFFUSE: case GL_SPECULAR: case GL_POSITION: return 4;
    case GL_SPOT_DIRECTION: return 3;
    default: return 1;
  }
}

// The same count for glMaterialfv; GL_COLOR_INDEXES reads three.
int material_value_count(GLenum pname) {
  switch (pname) {
    case GL_AMBIENT: case GL_DIFFUSE: case GL_SPECULAR: case GL_EMISSION:
    case GL_AMBIENT_AND_DIFFUSE: return 4;
    case GL_COLOR_INDEXES: return 3;
    default: return 1;
  }
}

// Compares the pointer with each slot handed out so far before reading through it, so a pointer
// from anywhere else gives -1 without being dereferenced.
double quadric_number(const GLUquadric* quad) {
  for (int i = 0; i < quadrics_made; ++i) {
    if (quad == &quadrics[static_cast<std::size_t>(i)]) return quad->number;
  }
  return -1;  // not one of ours
}

// Names for the enums the scene uses, to make a failing comparison readable.
const char* enum_name(double value) {
  // Looked up by a linear scan that compares the double with each GLenum exactly.
  static constexpr std::pair<GLenum, const char*> names[] = {
      {GL_COMPILE, "GL_COMPILE"},         {GL_LIGHTING, "GL_LIGHTING"},
      {GL_LIGHT0, "GL_LIGHT0"},           {GL_LIGHT1, "GL_LIGHT1"},
      {GL_CULL_FACE, "GL_CULL_FACE"},     {GL_SMOOTH, "GL_SMOOTH"},
      {GL_BLEND, "GL_BLEND"},             {GL_DEPTH_TEST, "GL_DEPTH_TEST"},
      {GL_POSITION, "GL_POSITION"},       {GL_AMBIENT, "GL_AMBIENT"},
      {GL_DIFFUSE, "GL_DIFFUSE"},         {GL_SPECULAR, "GL_SPECULAR"},
      {GL_EMISSION, "GL_EMISSION"},       {GL_SHININESS, "GL_SHININESS"},
      {GL_FRONT_AND_BACK, "GL_FRONT_AND_BACK"}, {GL_COLOR_MATERIAL, "GL_COLOR_MATERIAL"},
      {GL_PROJECTION, "GL_PROJECTION"},   {GL_MODELVIEW, "GL_MODELVIEW"},
  };
  for (const auto& [enum_value, name] : names) {
    if (value == enum_value) return name;
  }
  return nullptr;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const Call& call) {
  out << call.name << '(';
  // Seventeen significant digits print any double so that it reads back as the same value; the old
  // precision is restored before returning.
  const auto old_precision = out.precision(17);  // enough to tell doubles apart
  for (std::size_t i = 0; i < call.args.size(); ++i) {
    if (i > 0) out << ", ";
    // Values below 0x0100 are never looked up, so small counts and coordinates print as numbers; a
    // larger argument that equals a listed enum prints as its name even when it is a coordinate.
    const char* name = call.args[i] >= 0x0100 ? enum_name(call.args[i]) : nullptr;
    if (name != nullptr) {
      out << name;
    } else {
      // Reached both for values below 0x0100 and for values the table does not name.
      out << call.args[i];
    }
  }
  out.precision(old_precision);
  return out << ')';
}

// gtest finds this overload by argument-dependent lookup and uses it in failure messages.
void PrintTo(const Call& call, std::ostream* out) { *out << call; }

const std::vector<Call>& calls() { return recorded; }

// Only the record is emptied; list names and quadric slots carry on from where they were.
void clear() { recorded.clear(); }

}  // namespace gl_recorder

using gl_recorder::record;
using gl_recorder::record_vector;

// GL 1.1

GLuint glGenLists(GLsizei range) {
  record("glGenLists", {static_cast<double>(range)});
  // With range 0 the current name is returned and the counter does not move, so the next call
  // returns the same name.
  const GLuint first = gl_recorder::next_list_name;
  gl_recorder::next_list_name += static_cast<GLuint>(range);
  return first;
}
void glNewList(GLuint list, GLenum mode) { record("glNewList", {double(list), double(mode)}); }
void glEndList() { record("glEndList", {}); }
void glCallList(GLuint list) { record("glCallList", {double(list)}); }
// Only recorded: deleted names are never handed out again.
void glDeleteLists(GLuint list, GLsizei range) {
  record("glDeleteLists", {double(list), double(range)});
}

void glEnable(GLenum cap) { record("glEnable", {double(cap)}); }
void glDisable(GLenum cap) { record("glDisable", {double(cap)}); }
void glShadeModel(GLenum mode) { record("glShadeModel", {double(mode)}); }
void glBlendFunc(GLenum sfactor, GLenum dfactor) {
  record("glBlendFunc", {double(sfactor), double(dfactor)});
}

void glLightfv(GLenum light, GLenum pname, const GLfloat* params) {
  // The pname decides how many values are copied from params.
  record_vector("glLightfv", light, pname, params, gl_recorder::light_value_count(pname));
}
void glMaterialfv(GLenum face, GLenum pname, const GLfloat* params) {
  record_vector("glMaterialfv", face, pname, params, gl_recorder::material_value_count(pname));
}
void glMaterialf(GLenum face, GLenum pname, GLfloat param) {
  // The float param widens to double exactly.
  record("glMaterialf", {double(face), double(pname), param});
}
void glColorMaterial(GLenum face, GLenum mode) {
  record("glColorMaterial", {double(face), double(mode)});
}
void glColor3f(GLfloat red, GLfloat green, GLfloat blue) {
  record("glColor3f", {red, green, blue});
}

void glEnableClientState(GLenum array) { record("glEnableClientState", {double(array)}); }
void glDisableClientState(GLenum array) { record("glDisableClientState", {double(array)}); }
// The arrays' contents are the mesh test's business; the stream keeps their shapes.
void glVertexPointer(GLint size, GLenum type, GLsizei stride, const void*) {
  // The pointer is dropped, so two calls with different arrays but the same shape compare equal.
  record("glVertexPointer", {double(size), double(type), double(stride)});
}
void glNormalPointer(GLenum type, GLsizei stride, const void*) {
  record("glNormalPointer", {double(type), double(stride)});
}
void glDrawElements(GLenum mode, GLsizei count, GLenum type, const void*) {
  record("glDrawElements", {double(mode), double(count), double(type)});
}
void glMatrixMode(GLenum mode) { record("glMatrixMode", {double(mode)}); }
void glLoadIdentity() { record("glLoadIdentity", {}); }
void glPushMatrix() { record("glPushMatrix", {}); }
void glPopMatrix() { record("glPopMatrix", {}); }
void glTranslatef(GLfloat x, GLfloat y, GLfloat z) { record("glTranslatef", {x, y, z}); }
void glRotatef(GLfloat angle, GLfloat x, GLfloat y, GLfloat z) {
  record("glRotatef", {angle, x, y, z});
}

// GLU

GLUquadric* gluNewQuadric() {
  record("gluNewQuadric", {});
  // Slot index equals the count made so far, so the first call fills slot 0 and numbers it 1.
  auto& quad = gl_recorder::quadrics.at(static_cast<std::size_t>(gl_recorder::quadrics_made));
  quad.number = ++gl_recorder::quadrics_made;
  return &quad;
}
void gluDeleteQuadric(GLUquadric* quad) {
  // The slot is not freed; a deleted quadric still matches in quadric_number.
  record("gluDeleteQuadric", {gl_recorder::quadric_number(quad)});
}
void gluSphere(GLUquadric* quad, GLdouble radius, GLint slices, GLint stacks) {
  // The quadric's number comes first, then the radius and the counts.
  record("gluSphere",
         {gl_recorder::quadric_number(quad), radius, double(slices), double(stacks)});
}
void gluPerspective(GLdouble fovy, GLdouble aspect, GLdouble z_near, GLdouble z_far) {
  record("gluPerspective", {fovy, aspect, z_near, z_far});
}
void gluLookAt(GLdouble eye_x, GLdouble eye_y, GLdouble eye_z, GLdouble center_x,
               GLdouble center_y, GLdouble center_z, GLdouble up_x, GLdouble up_y,
               GLdouble up_z) {
  record("gluLookAt",
         {eye_x, eye_y, eye_z, center_x, center_y, center_z, up_x, up_y, up_z});
}
