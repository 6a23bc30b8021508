// The tool's process-wide settings, made once at its start.
#include "common/startup.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>

#include "common/interrupt.hpp"

namespace common {
namespace {

// The standard descriptors that were closed when the tool started.
std::array<bool, 3> closed_at_start{};

}  // namespace

void start_tool() {
  // First of all, before any file is opened: a closed stdin, stdout or stderr is given
  // /dev/null, so no output takes its number.
  guard_standard_descriptors();
  // Before any thread starts: signals are taken by one watcher thread.
  watch_signals();
  // A dead ffmpeg should show as a failed write, not end this process unannounced.
  signal(SIGPIPE, SIG_IGN);
  // A file-size limit (ulimit -f) should show as a failed write (EFBIG), cleaned up and
  // told like any other, not end this process unannounced.
  signal(SIGXFSZ, SIG_IGN);
  reuse_large_blocks();
}

bool closed_when_started(int n) { return closed_at_start.at(static_cast<std::size_t>(n)); }

void guard_standard_descriptors() {
  for (int n = 0; n < 3; ++n) {
    if (fcntl(n, F_GETFD) >= 0 || errno != EBADF) continue;
    closed_at_start[static_cast<std::size_t>(n)] = true;
    // The lowest free number: this one, as those below it are open by now.
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0 && null != n) {
      dup2(null, n);
      close(null);
    }
  }
}

void reuse_large_blocks() {
  // Mesa allocates and frees large blocks for every frame; with glibc's defaults each is
  // mapped and unmapped, its pages faulted in anew every time (several percent of a
  // run's time on a virtual machine). Kept in the heap, they are reused.
  mallopt(M_MMAP_THRESHOLD, reused_block_bytes);
  mallopt(M_TRIM_THRESHOLD, 2 * reused_block_bytes);
}

}  // namespace common
