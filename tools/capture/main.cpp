// swarmsong-capture: renders the piece offline, with no display, to a video, PNG
// frames and a WAV. Status 0 done, 1 a failure (told in one line), 2 a bad command line.
#include <signal.h>

#include <iostream>

#include "failure.hpp"
#include "interrupt.hpp"
#include "options.hpp"
#include "outputs.hpp"
#include "farm.hpp"
#include "run.hpp"

namespace {

using capture::Failure;
using capture::Options;

std::string frames_told(const Options& o, std::int64_t frames_written) {
  if (o.frames_dir.empty()) return "";
  return " (" + std::to_string(frames_written) + (frames_written == 1 ? " frame" : " frames") +
         " written to " + o.frames_dir + ")";
}

}  // namespace

int main(int argc, char** argv) {
  // First of all, before any file is opened: a closed stdin, stdout or stderr is given
  // /dev/null, so no output takes its number.
  capture::guard_standard_descriptors();
  // Before any thread starts: signals are taken by one watcher thread.
  capture::watch_signals();
  // A dead ffmpeg should show as a failed write, not end this process unannounced.
  signal(SIGPIPE, SIG_IGN);
  // A file-size limit (ulimit -f) should show as a failed write (EFBIG), cleaned up and
  // told like any other, not end this process unannounced.
  signal(SIGXFSZ, SIG_IGN);
  capture::reuse_large_blocks();

  const capture::ParseResult parsed = capture::parse_command_line(argc, argv);
  if (parsed.status == capture::Parsed::exit_now) {
    std::cout << parsed.text;
    return capture::done;
  }
  if (parsed.status == capture::Parsed::bad) {
    std::cerr << capture::program_name << ": " << parsed.text << " (see --help)\n";
    return capture::bad_usage;
  }
  const Options& o = parsed.options;
  if (o.mode != capture::Mode::capture) return capture::run_mode(o);
  std::int64_t frames_written = 0;
  try {
    capture::run_capture(o, frames_written);
  } catch (const Failure& failure) {
    std::cerr << capture::program_name << ": " << failure.what()
              << frames_told(o, frames_written) << "\n";
    return failure.status;
  } catch (const capture::Interrupted& interrupted) {
    std::cerr << capture::program_name << ": interrupted" << frames_told(o, frames_written)
              << "\n";
    capture::end_by_signal(interrupted.signal_number);
  } catch (const std::exception& error) {  // out of memory, say: still one line and tidy
    std::cerr << capture::program_name << ": " << error.what() << frames_told(o, frames_written)
              << "\n";
    return capture::failed;
  }
  return capture::done;
}
