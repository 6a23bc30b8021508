// Ctrl-C, Ctrl-\\, SIGTERM and SIGHUP end a run the way a failure does: the signal is only
// noted here, and the threads that wait on anything look at the note at least every
// poll interval and throw, so ffmpeg is stopped and waited for, and temporary files
// removed, by the objects that own them, whatever the moment.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "common/interrupt.hpp"

namespace common {
namespace {

std::atomic<int> arrived{0};

sigset_t stopping_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, s);
  return set;
}

}  // namespace

void watch_signals() {
  const sigset_t set = stopping_signals();
  // Blocked here, and so in every thread started from now on: they stay pending until
  // the watcher takes them, and no thread is ever cut off in the middle of a call.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    for (;;) {
      int s = 0;
      if (sigwait(&set, &s) == 0) {
        int none = 0;
        arrived.compare_exchange_strong(none, s);
      }
    }
  }).detach();
}

int interruption() { return arrived.load(); }

void stop_if_interrupted() {
  if (const int s = interruption(); s != 0) throw Interrupted(s);
}

void end_by_signal(int signal_number) {
  // Ctrl-\\ would leave a core file, perhaps gigabytes, in the user's folder: of no use
  // once everything is cleaned up.
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  signal(signal_number, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal_number);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal_number);
  _exit(128 + signal_number);  // not reached
}

}  // namespace common
