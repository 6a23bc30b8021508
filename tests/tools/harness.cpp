// What the capture tests share.
#include "harness.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>

#include "support/png_file.hpp"
#include "support/process.hpp"
#include "synth/synth.hpp"

namespace capture_test {

// Reads the whole file as raw bytes. If the file cannot be opened, the stream fails at once and
// the result is an empty string.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

pid_t start(const std::vector<std::string>& argv, const std::vector<std::string>& changes,
            const fs::path& scratch, const Streams& streams) {
  // The capture needs no display, and must show it.
  std::vector<std::string> all_changes{"DISPLAY", "WAYLAND_DISPLAY"};
  // The caller's changes follow the two display variables, in the order given.
  all_changes.insert(all_changes.end(), changes.begin(), changes.end());
  // The child's stdout and stderr go to run.out and run.err in scratch, which finish later reads
  // back.
  const fs::path out = scratch / "run.out";
  support::Streams set_up{out.string(), (scratch / "run.err").string()};
  switch (streams.out) {
    case StdoutSetUp::empty_file:
      break;
    // Both cases first write head_line into run.out. They differ only in the Opening handed to
    // spawn: from_its_end or appended.
    case StdoutSetUp::file_after_head:
    case StdoutSetUp::appending_after_head:
      std::ofstream(out, std::ios::binary) << head_line;
      set_up.out_opening = streams.out == StdoutSetUp::file_after_head
                               ? support::Opening::from_its_end
                               : support::Opening::appended;
      break;
    // With closed, no stdout file is used at all.
    case StdoutSetUp::closed:
      set_up.out_opening = support::Opening::closed;
      break;
    case StdoutSetUp::dev_full:
      // Writes to /dev/full fail with ENOSPC, so this exercises how the capture handles a failing
      // stdout.
      set_up.out = "/dev/full";
      break;
  }
  set_up.umask = streams.umask;
  set_up.core_files = streams.core_files;
  // The folder is set to scratch only when core files are enabled.
  if (streams.core_files) set_up.folder = scratch.string();
  set_up.close_err = streams.close_stderr;
  set_up.own_session = streams.own_session;
  set_up.file_size_limit = streams.file_size_limit;
  set_up.user = streams.user;
  return support::spawn(argv, support::environment_with(all_changes), set_up);
}

// Blocks until the child ends. status is -1 unless the child exited normally, and signal is 0
// unless it was killed; a SIGSEGV kill gives status -1 and signal 11. Both output files are then
// deleted, so the next run in the same scratch starts without them.
Outcome finish(pid_t pid, const fs::path& scratch) {
  const fs::path out_file = scratch / "run.out";
  const fs::path err_file = scratch / "run.err";
  int status = 0;
  waitpid(pid, &status, 0);
  Outcome o;
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  o.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  o.out = read_text(out_file);
  o.err = read_text(err_file);
  fs::remove(out_file);
  fs::remove(err_file);
  return o;
}

Outcome run(const std::vector<std::string>& argv, const std::vector<std::string>& changes,
            const fs::path& scratch, const Streams& streams) {
  return finish(start(argv, changes, scratch, streams), scratch);
}

Outcome run_capture(const std::vector<std::string>& options,
                    const std::vector<std::string>& changes, const fs::path& scratch,
                    const Streams& streams) {
  std::vector<std::string> argv = {SWARMSONG_CAPTURE};
  argv.insert(argv.end(), options.begin(), options.end());
  return run(argv, changes, scratch, streams);
}

// Resets info, then returns the interleaved 16-bit samples: 100 stereo frames give 200 values. If
// the file cannot be opened, it records a non-fatal test failure and returns an empty vector.
std::vector<std::int16_t> read_wav(const fs::path& path, SF_INFO& info) {
  info = SF_INFO{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) {
    ADD_FAILURE() << "cannot read " << path << ": " << sf_strerror(nullptr);
    return {};
  }
  std::vector<std::int16_t> samples(static_cast<std::size_t>(info.frames * info.channels));
  sf_read_short(f, samples.data(), static_cast<sf_count_t>(samples.size()));
  sf_close(f);
  return samples;
}

std::vector<std::uint8_t> read_png(const fs::path& path, int& w, int& h) {
  std::optional<png_file::Image> image = png_file::read(path.string());
  if (!image) {
    ADD_FAILURE() << "cannot read " << path << " as a PNG";
    return {};
  }
  w = image->width;
  h = image->height;
  return std::move(image->rgb);
}

std::string decode_video(const fs::path& video, const fs::path& scratch) {
  const fs::path raw = scratch / "decoded.rgb";
  // Decodes every frame to packed rgb24, 3 bytes per pixel, with frames placed one after another
  // in a single file.
  const Outcome decoded = run({"/usr/bin/ffmpeg", "-v", "error", "-i", video.string(), "-f",
                               "rawvideo", "-pix_fmt", "rgb24", raw.string()},
                              {}, scratch);
  // This check is non-fatal. If ffmpeg fails, the raw file may not exist and read_text returns an
  // empty string.
  EXPECT_EQ(decoded.status, 0) << decoded.err;
  std::string frames = read_text(raw);
  fs::remove(raw);
  return frames;
}

std::vector<std::int16_t> fresh_render(std::int64_t count) {
  // A new Synth is built on each call, so every render starts from a freshly constructed instance.
  auto synth = std::make_unique<synth::Synth>();
  std::vector<std::int16_t> samples(static_cast<std::size_t>(count));
  synth::render(*synth, samples.data(), static_cast<std::int32_t>(count));
  return samples;
}

std::string frame_name(std::int64_t n) {
  std::array<char, 32> name{};
  // Pads the number to six digits, so 42 becomes frame_000042.png. Larger numbers simply grow
  // wider, and 32 bytes holds any 64-bit value.
  std::snprintf(name.data(), name.size(), "frame_%06lld.png", static_cast<long long>(n));
  return name.data();
}

std::vector<std::string> Capture::names_in(const fs::path& folder) {
  std::vector<std::string> names;
  // Lists only the folder's direct entries, by file name.
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // Sorting makes the result independent of the order the directory returns entries in.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace capture_test
