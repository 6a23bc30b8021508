// An X server of the test's own, for the tests that run the real program in a window.
#pragma once

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace support {

// Xvfb on the first free display (found through -displayfd), with a 640 x 480 screen and
// the given extra options; stopped when it goes. Throws std::runtime_error when it
// gives no display within patience.
class XServer {
 public:
  explicit XServer(const std::vector<std::string>& options = {});
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  const std::string& display() const { return display_; }  // ":N"
  pid_t pid() const { return server_->pid(); }
  // Ends the server now, as a logout or a lost ssh -X does to its clients. A client of
  // this process must have closed its connection first: Xlib ends a client that finds
  // its server gone.
  void stop() { server_->stop(SIGTERM); }

 private:
  std::unique_ptr<Process> server_;
  std::string display_;
};

}  // namespace support
