/* Loaded into the capture by the hostile tests: notes each drawing context made and each
   program started in the file $SWARMSONG_RENDER_LOG, so that a test sees that a capture
   meant to fail before rendering drew and encoded nothing. */
#define _GNU_SOURCE
#include <EGL/egl.h>
#include <dlfcn.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>

static void note(const char* what) {
  const char* path = getenv("SWARMSONG_RENDER_LOG");
  FILE* log = path != NULL ? fopen(path, "ae") : NULL;
  if (log == NULL) return;
  fprintf(log, "%s\n", what);
  fclose(log);
}

EGLContext eglCreateContext(EGLDisplay display, EGLConfig config, EGLContext share,
                            const EGLint* attributes) {
  note("drawing context");
  EGLContext (*next)(EGLDisplay, EGLConfig, EGLContext, const EGLint*) =
      (EGLContext(*)(EGLDisplay, EGLConfig, EGLContext, const EGLint*))dlsym(RTLD_NEXT,
                                                                           "eglCreateContext");
  return next(display, config, share, attributes);
}

int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
  note(path);
  int (*next)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
              char* const[], char* const[]) =
      (int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
               char* const[], char* const[]))dlsym(RTLD_NEXT, "posix_spawn");
  return next(pid, path, actions, attributes, argv, envp);
}
