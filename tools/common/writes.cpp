// Writes that never wait longer than a poll interval, so that a thread feeding a stalled
// or vanished reader still sees an interruption, a stall or a cancel.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

#include "common/failure.hpp"
#include "common/interrupt.hpp"
#include "common/writes.hpp"

namespace common {
namespace {

// A write that never waits: a socket is written with send, so that a descriptor shared
// with others (a socket the tool inherited as its stdout) need not be made
// non-blocking for them all; anything else is written as it was opened.
ssize_t write_some(int fd, const std::uint8_t* bytes, std::size_t size, bool& not_a_socket) {
  if (!not_a_socket) {
    const ssize_t sent = send(fd, bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0 || errno != ENOTSOCK) return sent;
    not_a_socket = true;
  }
  return write(fd, bytes, size);
}

// The one write loop: with heeds_interruption, an interruption or a cancel ends it; a
// write that takes nothing and tells no error has found no room.
void write_loop(int fd, const std::uint8_t* p, std::size_t size, const std::string& shown,
                int stall_seconds, const std::atomic<bool>* cancelled, bool heeds_interruption) {
  auto last_progress = Clock::now();
  bool not_a_socket = false;
  while (size > 0) {
    if (heeds_interruption) stop_if_interrupted();
    if (cancelled != nullptr && cancelled->load()) throw write_failure(shown, ECANCELED);
    const ssize_t n = write_some(fd, p, size, not_a_socket);
    const auto now = Clock::now();
    if (n > 0) {
      p += n;
      size -= static_cast<std::size_t>(n);
      last_progress = now;
      continue;
    }
    if (n == 0) throw write_failure(shown, ENOSPC);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) throw write_failure(shown, errno);
    if (stall_seconds > 0 && now - last_progress >= std::chrono::seconds(stall_seconds)) {
      throw write_failure(shown, ETIMEDOUT);
    }
    pollfd ready{fd, POLLOUT, 0};
    poll(&ready, 1, static_cast<int>(poll_interval.count()));
  }
}

}  // namespace

void write_all(int fd, const void* bytes, std::size_t size, const std::string& shown,
               int stall_seconds, const std::atomic<bool>* cancelled) {
  write_loop(fd, static_cast<const std::uint8_t*>(bytes), size, shown, stall_seconds, cancelled, true);
}

void write_all_uninterrupted(int fd, const void* bytes, std::size_t size, const std::string& shown,
                             int stall_seconds) {
  write_loop(fd, static_cast<const std::uint8_t*>(bytes), size, shown, stall_seconds, nullptr, false);
}

}  // namespace common
