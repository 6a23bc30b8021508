// swarmsong-live: streams the piece live, for ever, paced by the wall clock. Statuses in
// status.hpp, as the manual lists them.
#include <signal.h>

#include <iostream>

#include "broadcast.hpp"
#include "interrupt.hpp"
#include "settings.hpp"
#include "startup.hpp"
#include "status.hpp"

int main(int argc, char** argv) {
  capture::guard_standard_descriptors();
  capture::watch_signals();
  // A dead ffmpeg shows as a failed write, not as the end of this process.
  signal(SIGPIPE, SIG_IGN);
  capture::reuse_large_blocks();

  const live::ParseResult parsed = live::parse_command_line(argc, argv);
  if (parsed.status == live::Parsed::exit_now) {
    std::cout << parsed.text << std::flush;
    return std::cout ? live::ended : live::failed;
  }
  if (parsed.status == live::Parsed::bad) {
    std::cerr << live::program_name << ": " << parsed.text << " (see --help)\n";
    return live::bad_usage;
  }
  try {
    live::broadcast(parsed.settings);
  } catch (const capture::Failure& failure) {
    std::cerr << live::program_name << ": " << failure.what() << "\n";
    return failure.status;
  } catch (const capture::Interrupted& interrupted) {
    capture::end_by_signal(interrupted.signal_number);
  } catch (const std::exception& error) {
    std::cerr << live::program_name << ": " << error.what() << "\n";
    return live::failed;
  }
  if (const int s = capture::interruption(); s != 0) capture::end_by_signal(s);
  return live::ended;
}
