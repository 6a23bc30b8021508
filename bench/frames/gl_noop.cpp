// A stand-in for the GL and GLU functions the scene calls, each doing nothing, so that
// the scene's own work per frame (its curves, its loops, the calls themselves) can be
// timed alone. Prototypes from the system headers keep the signatures honest; a
// function the scene starts to call that is missing here fails the link.
#include <GL/gl.h>
#include <GL/glu.h>

struct GLUquadric {
  int unused;
};

namespace {
GLUquadric the_quadric;
}  // namespace

GLuint glGenLists(GLsizei) { return 1; }
void glDeleteLists(GLuint, GLsizei) {}
void glNewList(GLuint, GLenum) {}
void glEndList() {}
void glCallList(GLuint) {}
void glEnableClientState(GLenum) {}
void glDisableClientState(GLenum) {}
void glVertexPointer(GLint, GLenum, GLsizei, const void*) {}
void glNormalPointer(GLenum, GLsizei, const void*) {}
void glDrawElements(GLenum, GLsizei, GLenum, const void*) {}

void glEnable(GLenum) {}
void glDisable(GLenum) {}
void glShadeModel(GLenum) {}
void glBlendFunc(GLenum, GLenum) {}

void glLightfv(GLenum, GLenum, const GLfloat*) {}
void glMaterialfv(GLenum, GLenum, const GLfloat*) {}
void glMaterialf(GLenum, GLenum, GLfloat) {}
void glColorMaterial(GLenum, GLenum) {}
void glColor3f(GLfloat, GLfloat, GLfloat) {}

void glMatrixMode(GLenum) {}
void glLoadIdentity() {}
void glPushMatrix() {}
void glPopMatrix() {}
void glTranslatef(GLfloat, GLfloat, GLfloat) {}
void glRotatef(GLfloat, GLfloat, GLfloat, GLfloat) {}

GLUquadric* gluNewQuadric() { return &the_quadric; }
void gluDeleteQuadric(GLUquadric*) {}
void gluSphere(GLUquadric*, GLdouble, GLint, GLint) {}
void gluPerspective(GLdouble, GLdouble, GLdouble, GLdouble) {}
void gluLookAt(GLdouble, GLdouble, GLdouble, GLdouble, GLdouble, GLdouble, GLdouble, GLdouble,
               GLdouble) {}
