/* Loaded into the capture by the hostile tests: notes each frame drawn and each program
   started in the file $SWARMSONG_RENDER_LOG, so that a test sees that a capture meant to
   fail before rendering drew and encoded nothing. A context made only to ask GL its
   limits draws nothing and is not noted.
   SWARMSONG_LARGEST_GL_SIDE=N makes GL's largest viewport and renderbuffer N pixels a
   side, as a GL implementation smaller than Mesa's. */
#define _GNU_SOURCE
#include <GL/gl.h>
#include <GL/glext.h>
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

/* Every frame is drawn into a viewport set for it. */
void glViewport(GLint x, GLint y, GLsizei width, GLsizei height) {
  note("frame drawn");
  void (*next)(GLint, GLint, GLsizei, GLsizei) =
      (void (*)(GLint, GLint, GLsizei, GLsizei))dlsym(RTLD_NEXT, "glViewport");
  next(x, y, width, height);
}

void glGetIntegerv(GLenum name, GLint* values) {
  void (*next)(GLenum, GLint*) = (void (*)(GLenum, GLint*))dlsym(RTLD_NEXT, "glGetIntegerv");
  next(name, values);
  const char* largest = getenv("SWARMSONG_LARGEST_GL_SIDE");
  if (largest == NULL) return;
  const int count = name == GL_MAX_VIEWPORT_DIMS ? 2 : name == GL_MAX_RENDERBUFFER_SIZE ? 1 : 0;
  for (int i = 0; i < count; ++i) {
    if (values[i] > atoi(largest)) values[i] = atoi(largest);
  }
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

/* Faults, in the capture only (not in the programs it starts): the Nth call of a
   function fails with an errno, where
     SWARMSONG_FAIL_CALL=renameat2|rename (renameat too)|link|linkat|fsync|fsync_folder
       (a folder's fsync)|unlink (unlinkat too)
     SWARMSONG_FAIL_AT=N (1 for the first call; 0 for every call, as a filesystem
       without the call's feature)
     SWARMSONG_FAIL_NAME=TEXT counts only the calls whose path (the first, or the
       target of a rename) holds TEXT, as ".journal"
     SWARMSONG_FAIL_ERRNO=E (a number; EIO is 5), or "kill": the capture is killed
       (SIGKILL) at that call, as a machine that stops there; or "put:PATH": someone
       writes "someone's newer work" at PATH just before that call, which then runs
     SWARMSONG_FAIL_THEN=CALL,CALL,... once the fault has come, every later call of
       these fails with EIO too: a failure, then a failure of what would undo it
   SWARMSONG_NO_EXCHANGE=1 makes every exchange of two names (renameat2 RENAME_EXCHANGE)
   fail with EINVAL, as on a filesystem that has none.
   And SWARMSONG_CALL_LOG=FILE notes each fsync, link and rename in the order made, as
   "fsync INODE", "fsync INODE folder", "link INODE TO" and "rename INODE TO", INODE the
   number of the file flushed, linked or renamed; an exchange is "exchange INODE TO". */
#include <errno.h>
#include <signal.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

extern char* program_invocation_short_name;

static int in_the_capture(void) {
  return strcmp(program_invocation_short_name, "swarmsong-capture") == 0;
}

/* Whether call is named in the comma-separated list. */
static int listed(const char* list, const char* call) {
  const size_t length = strlen(call);
  for (const char* at = list; at != NULL && *at != '\0'; at = strchr(at, ',') ? strchr(at, ',') + 1 : NULL) {
    if (strncmp(at, call, length) == 0 && (at[length] == ',' || at[length] == '\0')) return 1;
  }
  return 0;
}

#define NEXT(type, name) ((type)dlsym(RTLD_NEXT, name))

/* A new file, another inode, takes the name, as another program saving there does. */
static void put_newer_work(const char* path) {
  char draft[4096];
  snprintf(draft, sizeof draft, "%s.put", path);
  const int fd = open(draft, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  static const char newer[] = "someone's newer work\n";
  if (write(fd, newer, sizeof newer - 1) < 0) {
  }
  close(fd);
  NEXT(int (*)(const char*, const char*), "rename")(draft, path);
}

/* Whether this call of the function named call, on path, is one to fail; sets errno
   then. */
static int fault(const char* call, const char* path) {
  static int counts[8];
  static int fired;
  static const char* const calls[8] = {"renameat2", "rename", "link", "linkat", "fsync",
                                       "fsync_folder", "unlink", NULL};
  if (!in_the_capture()) return 0;
  if (fired && listed(getenv("SWARMSONG_FAIL_THEN"), call)) {
    errno = EIO;
    return 1;
  }
  const char* chosen = getenv("SWARMSONG_FAIL_CALL");
  const char* name = getenv("SWARMSONG_FAIL_NAME");
  if (chosen == NULL || strcmp(chosen, call) != 0) return 0;
  if (name != NULL && (path == NULL || strstr(path, name) == NULL)) return 0;
  for (int i = 0; calls[i] != NULL; ++i) {
    if (strcmp(calls[i], call) != 0) continue;
    const char* at = getenv("SWARMSONG_FAIL_AT");
    const char* error = getenv("SWARMSONG_FAIL_ERRNO");
    const int nth = at != NULL ? atoi(at) : 1;
    if (++counts[i] != nth && nth != 0) return 0;
    if (error != NULL && strcmp(error, "kill") == 0) raise(SIGKILL);
    if (error != NULL && strncmp(error, "put:", 4) == 0) {
      put_newer_work(error + 4);
      return 0;
    }
    fired = 1;
    errno = error != NULL ? atoi(error) : EIO;
    return 1;
  }
  return 0;
}

static void log_call(const char* what, const struct stat* file, const char* b) {
  const char* path = getenv("SWARMSONG_CALL_LOG");
  if (path == NULL || !in_the_capture()) return;
  FILE* log = fopen(path, "ae");
  if (log == NULL) return;
  fprintf(log, "%s %llu %s\n", what, (unsigned long long)file->st_ino, b);
  fclose(log);
}

static void log_naming(const char* what, int from_dir, const char* from, int flags,
                       const char* to) {
  struct stat st;
  if (getenv("SWARMSONG_CALL_LOG") == NULL || fstatat(from_dir, from, &st, flags) != 0) return;
  log_call(what, &st, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  if (fault("renameat2", to)) return -1;
  if ((flags & RENAME_EXCHANGE) != 0 && getenv("SWARMSONG_NO_EXCHANGE") != NULL && in_the_capture()) {
    errno = EINVAL;
    return -1;
  }
  log_naming((flags & RENAME_EXCHANGE) != 0 ? "exchange" : "rename", from_dir, from,
             AT_SYMLINK_NOFOLLOW, to);
  return NEXT(int (*)(int, const char*, int, const char*, unsigned int), "renameat2")(
      from_dir, from, to_dir, to, flags);
}

int rename(const char* from, const char* to) {
  if (fault("rename", to)) return -1;
  log_naming("rename", AT_FDCWD, from, AT_SYMLINK_NOFOLLOW, to);
  return NEXT(int (*)(const char*, const char*), "rename")(from, to);
}

/* Renames in a folder open as a descriptor count as renames. */
int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  if (fault("rename", to)) return -1;
  log_naming("rename", from_dir, from, AT_SYMLINK_NOFOLLOW, to);
  return NEXT(int (*)(int, const char*, int, const char*), "renameat")(from_dir, from, to_dir, to);
}

/* SWARMSONG_NO_LINKS=1: a filesystem without hard links (link fails with EPERM, as FAT's
   does); with no_unnamed_files.c loaded too, without unnamed files either. */
static int no_links(void) { return getenv("SWARMSONG_NO_LINKS") != NULL && in_the_capture(); }

int link(const char* from, const char* to) {
  if (no_links()) {
    errno = EPERM;
    return -1;
  }
  if (fault("link", to)) return -1;
  log_naming("link", AT_FDCWD, from, AT_SYMLINK_NOFOLLOW, to);
  return NEXT(int (*)(const char*, const char*), "link")(from, to);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  if (no_links()) {
    errno = EPERM;
    return -1;
  }
  if (fault("linkat", to)) return -1;
  log_naming("link", from_dir, from, flags & AT_EMPTY_PATH ? AT_EMPTY_PATH : 0, to);
  return NEXT(int (*)(int, const char*, int, const char*, int), "linkat")(from_dir, from, to_dir,
                                                                          to, flags);
}

int fsync(int fd) {
  struct stat st;
  const int folder = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  char self[64];
  char path[4096] = "";
  snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(self, path, sizeof path - 1);
  path[n > 0 ? n : 0] = '\0';
  if (fault("fsync", path) || (folder && fault("fsync_folder", path))) return -1;
  if (fstat(fd, &st) == 0) log_call("fsync", &st, folder ? "folder" : "");
  return NEXT(int (*)(int), "fsync")(fd);
}

int unlink(const char* path) {
  if (fault("unlink", path)) return -1;
  return NEXT(int (*)(const char*), "unlink")(path);
}

/* Removals in a folder open as a descriptor count as removals (not a folder's). */
int unlinkat(int dir, const char* path, int flags) {
  if ((flags & AT_REMOVEDIR) == 0 && fault("unlink", path)) return -1;
  return NEXT(int (*)(int, const char*, int), "unlinkat")(dir, path, flags);
}
