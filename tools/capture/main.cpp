// swarmsong-capture: renders the piece offline, with no display, to a video, PNG
// frames and a WAV. Status 0 done, 1 a failure (told in one line), 2 a bad command line.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "common/failure.hpp"
#include "common/interrupt.hpp"
#include "common/span.hpp"
#include "common/startup.hpp"
#include "containers.hpp"
#include "encoder.hpp"
#include "farm.hpp"
#include "jobs.hpp"
#include "options.hpp"
#include "outputs.hpp"
#include "run.hpp"
#include "status.hpp"

namespace {

using common::Failure;
using capture::Options;

std::string frames_told(const Options& o, std::int64_t frames_written) {
  if (o.frames_dir.empty()) return "";
  return " (" + std::to_string(frames_written) + (frames_written == 1 ? " frame" : " frames") +
         " written to " + o.frames_dir + ")";
}

// Whether path is the file that descriptor fd writes into (/dev/stdout, say).
bool same_file(const std::string& path, int fd) {
  struct stat named{};
  struct stat open{};
  return stat(path.c_str(), &named) == 0 && fstat(fd, &open) == 0 && named.st_dev == open.st_dev &&
         named.st_ino == open.st_ino;
}

// Seconds as people write them, to the millisecond: 10, 95.109, 0.25.
std::string seconds_text(std::int64_t nanoseconds) {
  constexpr std::int64_t per_millisecond = common::nanoseconds_per_second / 1000;
  const std::int64_t milliseconds = (nanoseconds + per_millisecond / 2) / per_millisecond;
  std::string fraction = std::to_string(1000 + milliseconds % 1000).substr(1);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  return std::to_string(milliseconds / 1000) + (fraction.empty() ? "" : "." + fraction);
}

// The line a finished capture ends with, on stderr, naming what it wrote: the run may
// have gone on for minutes with nothing shown (no terminal, so no progress line). Empty
// when an output is stdout or stderr itself, which the line must not run into.
std::string written_line(const Options& o) {
  std::vector<std::string> made;
  for (const std::string& file : {o.video.path, o.wav_path}) {
    if (file.empty()) continue;
    if (same_file(file, STDOUT_FILENO) || same_file(file, STDERR_FILENO)) return "";
    made.push_back(file);
  }
  if (!o.frames_dir.empty()) {
    made.push_back(std::to_string(o.span.frames) + (o.span.frames == 1 ? " frame" : " frames") +
                   " in " + o.frames_dir);
  }
  if (!o.stems_dir.empty()) made.push_back("the stems in " + o.stems_dir);
  std::string line = std::string(capture::program_name) + ": wrote ";
  for (std::size_t i = 0; i < made.size(); ++i) {
    line += (i == 0 ? "" : i + 1 == made.size() ? " and " : ", ") + made[i];
  }
  line += " (" + seconds_text(o.span.end_ns - o.span.start_ns) + " s";
  if (o.span.start_ns != 0) line += " from " + seconds_text(o.span.start_ns) + " s";
  if (!o.video.path.empty() || !o.frames_dir.empty()) {
    line += ", " + std::to_string(o.picture.width) + " x " + std::to_string(o.picture.height) + " at " +
            std::to_string(o.picture.fps) + " fps";
  }
  return line + ")\n";
}

// Writes text, all of it, to stdout after what was written there before, flushed and
// closed: status 0, or 1 told on stderr
// when it could not be (stdout closed or full, a write or the final flush failing), for
// whoever reads it (the render farm reads the plan) must not take a part for the whole.
int print(const std::string& text) {
  const auto fail = [](const std::string& why) {
    std::cerr << capture::program_name << ": cannot write to stdout: " << why << "\n";
    return capture::failed;
  };
  if (common::closed_when_started(STDOUT_FILENO)) return fail("it is closed");
  errno = 0;
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  // What was written before (through std::cout) and failed leaves its mark on both.
  if (!written || std::fflush(stdout) != 0 || std::ferror(stdout) != 0 || !std::cout) {
    return fail(errno != 0 ? std::strerror(errno) : "a write failed");
  }
  if (std::fclose(stdout) != 0) return fail(std::strerror(errno));
  return capture::done;
}

using capture::capture_job;
using capture::farm_job;

// Every mode: what runs it, from the values read off the command line here, whether what
// it prints on stdout is its whole output (closed and checked, for whoever reads it), and
// whether it is a render farm's.
// What a run leaves for main to tell or tidy: the frames it named, the folders it made.
struct RunRecord {
  std::int64_t frames_written = 0;
  capture::FoldersMade folders;
};
using ModeRun = void (*)(const Options&, RunRecord& record);
struct ModeEntry {
  capture::Mode mode;
  ModeRun run;
  bool prints;
  bool farms;
};
constexpr std::array<ModeEntry, 8> modes = {{
    {capture::Mode::capture,
     [](const Options& o, RunRecord& r) { capture::run_capture(capture_job(o), r.frames_written, r.folders); }, false, false},
    {capture::Mode::version, [](const Options&, RunRecord&) { capture::print_version(); }, true, true},
    {capture::Mode::reference_frame,
     [](const Options& o, RunRecord&) { capture::print_reference_frame(o.picture); }, true, true},
    {capture::Mode::plan,
     [](const Options& o, RunRecord&) {
       capture::print_plan(o.span, o.cut, o.picture, o.video);
     },
     true, true},
    {capture::Mode::clip, [](const Options& o, RunRecord&) { capture::make_clip(farm_job(o, true)); }, false, true},
    {capture::Mode::check_clip,
     [](const Options& o, RunRecord&) {
       // ffmpeg and ffprobe are looked for before the span is cut.
       const capture::VideoPrograms programs = capture::find_video_programs();
       capture::check_returned_clip(programs, farm_job(o, true));
     },
     false, true},
    {capture::Mode::join, [](const Options& o, RunRecord&) { capture::join_clips(farm_job(o, true)); }, false, true},
    {capture::Mode::soundtrack,
     [](const Options& o, RunRecord&) { capture::make_soundtrack(farm_job(o, false)); }, false, true},
}};

const ModeEntry& entry_for(capture::Mode mode) {
  for (const ModeEntry& entry : modes) {
    if (entry.mode == mode) return entry;
  }
  throw Failure("no such mode");
}

// The one line a failure is told in: a bad command line, wherever it is found, sends the
// user to --help.
void tell(const std::string& what, const std::string& after) {
  std::cerr << capture::program_name << ": " << what << after << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  common::start_tool();

  const capture::ParseResult parsed = capture::parse_command_line(argc, argv);
  if (parsed.status == common::Parsed::exit_now) return print(parsed.text);
  if (parsed.status == common::Parsed::bad) {
    std::cerr << capture::program_name << ": " << parsed.text << " (see --help)\n";
    return capture::bad_usage;
  }
  const Options& o = parsed.options;
  const ModeEntry& entry = entry_for(o.mode);
  // Mesa keeps compiled shaders in the home folder unless told not to: a farm's machine
  // keeps nothing of a run.
  if (entry.farms) setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
  RunRecord record;
  try {
    entry.run(o, record);
  } catch (const Failure& failure) {
    capture::release_folders();
    record.folders.remove_empty();
    tell(failure.what(), (failure.status == capture::bad_usage ? " (see --help)" : "") +
                             frames_told(o, record.frames_written));
    // A full disk has a status of its own, for the farm to tell the user to make room.
    if (entry.farms && failure.error == ENOSPC && failure.status == capture::failed) {
      return capture::disk_full;
    }
    return failure.status;
  } catch (const common::Interrupted& interrupted) {
    capture::release_folders();
    record.folders.remove_empty();
    tell("interrupted", frames_told(o, record.frames_written));
    common::end_by_signal(interrupted.signal_number);
  } catch (const std::exception& error) {  // out of memory, EGL missing: still one line and tidy
    capture::release_folders();
    record.folders.remove_empty();
    tell(error.what(), frames_told(o, record.frames_written));
    return capture::failed;
  }
  capture::release_folders();
  if (entry.prints) return print("");
  if (entry.farms) {
    std::cout.flush();
    return capture::done;
  }
  std::cerr << written_line(o);
  return capture::done;
}
