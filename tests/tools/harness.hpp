// What the capture tests share: running a program without a shell in a changed
// environment, reading back what it wrote, and a folder of its own for every test.
#pragma once

#include <gtest/gtest.h>
#include <sndfile.h>

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "frame/frame.hpp"
#include "support/scratch.hpp"

namespace capture_test {

namespace fs = std::filesystem;

inline constexpr int width = frame::picture_width;
inline constexpr int height = frame::picture_height;

struct Outcome {
  int status = -1;  // exit status, or -1 when the program did not exit
  int signal = 0;   // the signal that ended it, if one did
  std::string out;
  std::string err;
};

std::string read_text(const fs::path& path);

// How the program's stdout and stderr are set up: files in the scratch folder (stdout
// emptied, or holding "HEAD\n" already, written at its offset or opened to append), or
// closed, or /dev/full; whether it runs in a session of its own, with no controlling terminal; and the
// file-size limit and the user it runs under.
enum class StdoutSetUp { empty_file, file_after_head, appending_after_head, closed, dev_full };
struct Streams {
  StdoutSetUp out = StdoutSetUp::empty_file;
  bool close_stderr = false;
  bool own_session = false;
  long file_size_limit = 0;  // ulimit -f, in bytes, when not 0
  int user = -1;             // run as this user id, when not -1
  int umask = -1;            // its umask, when not -1
  bool core_files = false;   // ulimit -c unlimited, run in the scratch folder
};
inline constexpr const char* head_line = "HEAD\n";

// Runs argv without a shell, in an environment that is the test's with changes:
// "NAME=value" sets, a bare "NAME" removes. Output goes through files in scratch.
Outcome run(const std::vector<std::string>& argv, const std::vector<std::string>& changes,
            const fs::path& scratch, const Streams& streams = {});
// The same in two halves, for a test that acts while the program runs.
pid_t start(const std::vector<std::string>& argv, const std::vector<std::string>& changes,
            const fs::path& scratch, const Streams& streams = {});
Outcome finish(pid_t pid, const fs::path& scratch);
Outcome run_capture(const std::vector<std::string>& options,
                    const std::vector<std::string>& changes, const fs::path& scratch,
                    const Streams& streams = {});

std::vector<std::int16_t> read_wav(const fs::path& path, SF_INFO& info);
// RGB, top row first.
std::vector<std::uint8_t> read_png(const fs::path& path, int& w, int& h);
// Every frame of a video as ffmpeg decodes it, RGB, top row first, one after another.
std::string decode_video(const fs::path& video, const fs::path& scratch);
// The soundtrack from the start, as a fresh synthesizer renders it.
std::vector<std::int16_t> fresh_render(std::int64_t count);
std::string frame_name(std::int64_t n);

// Every test works in a folder of its own, removed afterwards.
class Capture : public ::testing::Test {
 protected:
  // The names in a folder, sorted, to catch temporary files left behind.
  static std::vector<std::string> names_in(const fs::path& folder);

  support::ScratchDir scratch;
  fs::path dir = scratch.path();
};

}  // namespace capture_test
