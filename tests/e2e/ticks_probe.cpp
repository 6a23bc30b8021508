// Writes what count calls of SDL_GetTicks return to a file, one a line: with the test
// hooks preloaded and SWARMSONG_HOOK_FPS set, the faked clock.
//   ticks_probe COUNT FILE
#include <SDL.h>

#include <cstdlib>
#include <fstream>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::ofstream out(argv[2]);
  for (int call = std::atoi(argv[1]); call > 0; --call) out << SDL_GetTicks() << '\n';
  return out ? 0 : 1;
}
