// Xvfb started with -displayfd: it writes its display number once it takes clients.
#include "support/xserver.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <stdexcept>

namespace support {
namespace {

// Both ends of a pipe, closed when it goes.
struct Pipe {
  // Minus one marks an end that is already closed; the destructor closes the write end only while
  // it is not -1.
  int read_end = -1;
  int write_end = -1;
  Pipe() {
    int fds[2];
    // O_CLOEXEC closes both ends in any program this process starts with exec, unless the
    // descriptor is handed over otherwise; the write end goes to the server through Streams.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    read_end = fds[0];
    write_end = fds[1];
  }
  ~Pipe() {
    close(read_end);
    if (write_end >= 0) close(write_end);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
};

}  // namespace

XServer::XServer(const std::vector<std::string>& options) {
  Pipe ready;
  // -displayfd takes the descriptor's number as text, and the server writes its display number
  // there, ended by a newline.
  std::vector<std::string> argv{"Xvfb", "-displayfd", std::to_string(ready.write_end),
                                "-screen", "0", "640x480x24", "-nolisten", "tcp"};
  argv.insert(argv.end(), options.begin(), options.end());
  server_ = std::make_unique<Process>(argv, environment_with({}),
                                      Streams{"/dev/null", "/dev/null", ready.write_end});
  // Once the parent's copy is closed, a server that exits without writing makes poll report the
  // hang-up and read return 0, so the failure comes at once instead of at the deadline.
  close(ready.write_end);
  ready.write_end = -1;

  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  pollfd readable{ready.read_end, POLLIN, 0};
  // One byte at a time, up to the newline: the text "1\n" becomes the display ":1".
  while (number.empty() || number.back() != '\n') {
    // The time left is worked out again on every pass, so the whole wait is bounded by one
    // deadline, not each byte.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    char c = 0;
    // Any of these throws: no time left, a poll that times out or fails, or a read that gets no
    // byte.
    if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0 ||
        read(ready.read_end, &c, 1) != 1) {
      throw std::runtime_error("Xvfb gave no display (is the xvfb package installed?)");
    }
    number += c;
  }
  number.pop_back();
  display_ = ":" + number;
}

XServer::~XServer() { server_->stop(SIGTERM); }

}  // namespace support
