// What the capture tests share.
#include "harness.hpp"

#include <png.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>

#include "synth/synth.hpp"

extern char** environ;

namespace capture_test {

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

pid_t start(const std::vector<std::string>& argv, const std::vector<std::string>& changes,
            const fs::path& scratch) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string s = *e;
    const auto eq = s.find('=');
    if (eq != std::string::npos) env[s.substr(0, eq)] = s.substr(eq + 1);
  }
  env.erase("DISPLAY");  // the capture needs none, and must show it
  env.erase("WAYLAND_DISPLAY");
  for (const std::string& c : changes) {
    const auto eq = c.find('=');
    if (eq == std::string::npos) {
      env.erase(c);
    } else {
      env[c.substr(0, eq)] = c.substr(eq + 1);
    }
  }
  std::vector<std::string> settings;
  for (const auto& [name, value] : env) settings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& s : settings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> arg_pointers;
  for (std::string& a : args) arg_pointers.push_back(a.data());
  arg_pointers.push_back(nullptr);

  const fs::path out_file = scratch / "run.out";
  const fs::path err_file = scratch / "run.err";
  const pid_t pid = fork();
  if (pid == 0) {
    if (std::freopen(out_file.c_str(), "w", stdout) == nullptr ||
        std::freopen(err_file.c_str(), "w", stderr) == nullptr) {
      _exit(126);
    }
    execve(arg_pointers[0], arg_pointers.data(), envp.data());
    _exit(127);
  }
  return pid;
}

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
            const fs::path& scratch) {
  return finish(start(argv, changes, scratch), scratch);
}

Outcome run_capture(const std::vector<std::string>& options,
                    const std::vector<std::string>& changes, const fs::path& scratch) {
  std::vector<std::string> argv = {SWARMSONG_CAPTURE};
  argv.insert(argv.end(), options.begin(), options.end());
  return run(argv, changes, scratch);
}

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

// RGB, top row first.
std::vector<std::uint8_t> read_png(const fs::path& path, int& w, int& h) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, path.c_str()) == 0) {
    ADD_FAILURE() << "cannot read " << path << ": " << image.message;
    return {};
  }
  image.format = PNG_FORMAT_RGB;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr);
  w = static_cast<int>(image.width);
  h = static_cast<int>(image.height);
  return pixels;
}

std::string decode_video(const fs::path& video, const fs::path& scratch) {
  const fs::path raw = scratch / "decoded.rgb";
  const Outcome decoded = run({"/usr/bin/ffmpeg", "-v", "error", "-i", video.string(), "-f",
                               "rawvideo", "-pix_fmt", "rgb24", raw.string()},
                              {}, scratch);
  EXPECT_EQ(decoded.status, 0) << decoded.err;
  std::string frames = read_text(raw);
  fs::remove(raw);
  return frames;
}

std::vector<std::int16_t> fresh_render(std::int64_t count) {
  auto synth = std::make_unique<synth::Synth>();
  std::vector<std::int16_t> samples(static_cast<std::size_t>(count));
  synth::render(*synth, samples.data(), static_cast<std::int32_t>(count));
  return samples;
}

std::string frame_name(std::int64_t n) {
  std::array<char, 32> name{};
  std::snprintf(name.data(), name.size(), "frame_%06lld.png", static_cast<long long>(n));
  return name.data();
}

void Capture::SetUp() {
  std::string pattern = (fs::temp_directory_path() / "capture-test-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  dir = pattern;
}

void Capture::TearDown() { fs::remove_all(dir); }

std::vector<std::string> Capture::names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace capture_test
