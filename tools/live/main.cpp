// swarmsong-live: streams the piece live, for ever, paced by the wall clock. Statuses in
// status.hpp, as the manual lists them.
#include <signal.h>

#include <iostream>

#include "broadcast.hpp"
#include "common/interrupt.hpp"
#include "common/startup.hpp"
#include "settings.hpp"
#include "status.hpp"

int main(int argc, char** argv) {
  common::guard_standard_descriptors();
  common::watch_signals();
  // A dead ffmpeg shows as a failed write, not as the end of this process.
  signal(SIGPIPE, SIG_IGN);
  common::reuse_large_blocks();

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
  } catch (const common::Failure& failure) {
    std::cerr << live::program_name << ": " << failure.what() << "\n";
    return failure.status;
  } catch (const common::Interrupted& interrupted) {
    common::end_by_signal(interrupted.signal_number);
  } catch (const std::exception& error) {
    std::cerr << live::program_name << ": " << error.what() << "\n";
    return live::failed;
  }
  if (const int s = common::interruption(); s != 0) common::end_by_signal(s);
  return live::ended;
}
