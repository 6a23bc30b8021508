// Linked into every program of the AddressSanitizer build, and only there: libraries are
// never unloaded, so LeakSanitizer, which looks for leaks at exit, still sees the data of
// libraries that were closed (Mesa's driver, SDL's backend, D-Bus) and can name the
// library behind each allocation instead of reporting memory it can no longer trace.
#include <dlfcn.h>

int dlclose(void* handle) {
  (void)handle;
  return 0;
}
