// The program's frame loop with an empty frame: the same window, clear, viewport,
// swap and 1 ms sleep, but no scene and no audio. Beside the real program it shows
// what the window system and llvmpipe cost without the drawing. Ends on Escape or quit.
#include <GL/gl.h>
#include <SDL.h>

#include "frame/frame.hpp"

int main(int, char**) {
  if (SDL_Init(SDL_INIT_VIDEO) < 0) return 1;
  if (SDL_SetVideoMode(frame::picture_width, frame::picture_height, 32, SDL_OPENGL) == nullptr) {
    return 3;
  }
  for (;;) {
    SDL_Event event;
    if (SDL_PollEvent(&event) == 1 &&
        (event.type == SDL_QUIT ||
         (event.type == SDL_KEYDOWN && event.key.keysym.sym == SDLK_ESCAPE))) {
      break;
    }
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glViewport(0, 0, frame::picture_width, frame::picture_height);
    SDL_GL_SwapBuffers();
    SDL_Delay(1);
  }
  SDL_Quit();
  return 0;
}
