// swarmsong-live: streams the piece live, for ever, paced by the wall clock. Statuses in
// status.hpp, as the manual lists them.
#include <iostream>

#include "broadcast.hpp"
#include "common/interrupt.hpp"
#include "common/startup.hpp"
#include "settings.hpp"
#include "status.hpp"

namespace {

// The one line a failure is told in: a bad command line, wherever it is found, sends the
// user to --help.
int tell(const std::string& what, int status) {
  std::cerr << live::program_name << ": " << what << (status == live::bad_usage ? " (see --help)" : "") << "\n";
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  common::start_tool();
  try {
    const live::ParseResult parsed = live::parse_command_line(argc, argv);
    if (parsed.step.status == common::Parsed::exit_now) {
      std::cout << parsed.step.text << std::flush;
      return std::cout ? live::ended : live::failed;
    }
    if (parsed.step.status == common::Parsed::bad) return tell(parsed.step.text, live::bad_usage);
    live::broadcast(parsed.settings);
  } catch (const common::Failure& failure) {
    return tell(failure.what(), failure.status);
  } catch (const common::Interrupted& interrupted) {
    common::end_by_signal(interrupted.signal_number);
  } catch (const std::exception& error) {
    return tell(error.what(), live::failed);
  }
  if (const int s = common::interruption(); s != 0) common::end_by_signal(s);
  return live::ended;
}
