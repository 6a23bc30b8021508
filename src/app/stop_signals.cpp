#include "app/stop_signals.hpp"

#include <signal.h>
#include <unistd.h>

namespace app {
namespace {

constexpr int stop_signals[] = {SIGTERM, SIGINT};
constexpr unsigned ending_grace_seconds = 5;  // for the orderly ending after a stop signal

// Read and written by the handlers, so of the one type a handler may touch safely.
volatile sig_atomic_t end_status = 0;
volatile sig_atomic_t loop_running = 0;
volatile sig_atomic_t stop_asked = 0;

// Only async-signal-safe calls: _exit and alarm.
void on_stop_signal(int) {
  if (loop_running == 0) _exit(end_status);
  stop_asked = 1;
  alarm(ending_grace_seconds);
}

void on_ending_overdue(int) { _exit(end_status); }

void handle(int signal_number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = SA_RESTART;  // the frame loop reads the flag; nothing need be cut short
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, nullptr);
}

void set_stop_signal_mask(int how) {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal_number : stop_signals) sigaddset(&set, signal_number);
  sigaddset(&set, SIGALRM);
  pthread_sigmask(how, &set, nullptr);
}

}  // namespace

void end_start_up_on_stop_signal(int status) {
  end_status = status;
  for (const int signal_number : stop_signals) {
    struct sigaction found {};
    sigaction(signal_number, nullptr, &found);
    if (found.sa_handler != SIG_IGN) handle(signal_number, on_stop_signal);
  }
}

void frame_loop_begins() {
  handle(SIGALRM, on_ending_overdue);
  loop_running = 1;
}

bool stop_requested() { return stop_asked != 0; }

void hold_stop_signals() { set_stop_signal_mask(SIG_BLOCK); }
void release_stop_signals() { set_stop_signal_mask(SIG_UNBLOCK); }

}  // namespace app
