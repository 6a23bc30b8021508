// A stand-in for the GL and GLU functions the scene calls: each call is recorded
// with its arguments instead of drawing, so a test reads the scene's GL stream
// without a display. Link it in place of Mesa (see gl_recorder.cpp).
#pragma once

#include <GL/gl.h>

#include <ostream>
#include <string>
#include <vector>

namespace gl_recorder {

// One GL or GLU call. Every argument is kept as a double, which holds GLenum,
// GLint, GLfloat and GLdouble values exactly; a pointer to a vector (glLightfv,
// glMaterialfv) contributes the values it points to, and a quadric its number
// (1 for the first that gluNewQuadric handed out).
struct Call {
  std::string name;
  std::vector<double> args;

  friend bool operator==(const Call&, const Call&) = default;
};

void PrintTo(const Call& call, std::ostream* out);  // for gtest's messages
std::ostream& operator<<(std::ostream& out, const Call& call);

// The calls made since the last clear(), in order.
const std::vector<Call>& calls();
void clear();

// glGenLists hands out names from here on, so a test can tell whether the scene
// uses the names it was given.
inline constexpr GLuint first_list_name = 7;

}  // namespace gl_recorder
