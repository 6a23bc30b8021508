// swarmsong-capture: renders the piece offline, with no display, to a video, PNG
// frames and a WAV. Status 0 done, 1 a failure (told in one line), 2 a bad command line.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>

#include "capture.hpp"

namespace {

using capture::Failure;
using capture::Options;
using Clock = std::chrono::steady_clock;

// Frames done of the total, the rate and the time left, on one line rewritten in place;
// only on a terminal, so logs and pipes stay clean.
struct Progress {
  bool on = isatty(STDERR_FILENO) == 1;
  Clock::time_point start = Clock::now();
  Clock::time_point last_shown{};

  void show(std::int64_t done, std::int64_t total) {
    if (!on) return;
    const auto now = Clock::now();
    if (done < total && now - last_shown < std::chrono::milliseconds(250)) return;
    last_shown = now;
    const double seconds = std::chrono::duration<double>(now - start).count();
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
    const auto left = rate > 0 ? static_cast<long>(static_cast<double>(total - done) / rate) : 0L;
    std::fprintf(stderr, "\rframe %lld of %lld, %.1f frames/s, %ld:%02ld left ",
                 static_cast<long long>(done), static_cast<long long>(total), rate, left / 60,
                 left % 60);
    if (done == total) std::fputc('\n', stderr);
  }
};

void make_frames_folder(const std::string& dir) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error || !std::filesystem::is_directory(dir)) {
    throw Failure("cannot make the frames folder " + dir + ": " +
                  (error ? error.message() : "a file of that name is in the way"));
  }
}

void run(const Options& o, std::int64_t& frames_written) {
  const bool pictures = !o.video_path.empty() || !o.frames_dir.empty();
  // EGL first: when it is missing, nothing has been made yet.
  const EGLDisplay display = pictures ? capture::open_display() : EGL_NO_DISPLAY;
  struct DisplayCloser {
    EGLDisplay display;
    ~DisplayCloser() {
      if (display != EGL_NO_DISPLAY) capture::close_display(display);
    }
  } display_closer{display};

  std::optional<capture::PendingFile> wav_file;
  std::optional<capture::PendingFile> video_file;
  std::optional<capture::PendingFile> video_sound;  // the soundtrack ffmpeg reads, then gone
  if (!o.wav_path.empty()) wav_file.emplace(o.wav_path);
  if (!o.video_path.empty()) {
    video_file.emplace(o.video_path);
    video_sound.emplace(o.video_path + ".wav");
  }
  if (!o.frames_dir.empty()) make_frames_folder(o.frames_dir);

  if (wav_file || video_file) {
    const std::vector<std::int16_t> samples = capture::render_soundtrack(o.sample_count);
    if (wav_file) capture::write_wav(wav_file->temp_path, samples);
    if (video_sound) capture::write_wav(video_sound->temp_path, samples);
  }

  if (pictures) {
    const int width = 640 * o.scale;
    const int height = 480 * o.scale;
    std::optional<capture::Encoder> encoder;
    if (video_file) {
      encoder = capture::start_encoder(video_file->temp_path, o.video_path,
                                       video_sound->temp_path, width, height, o.fps);
    }
    Progress progress;
    try {
      capture::draw_frames(
          display, capture::frame_scene_times(o.frame_count, o.fps), width, height, o.jobs,
          !o.frames_dir.empty(), [&](const capture::Frame& frame) {
            if (!o.frames_dir.empty()) {
              capture::write_file(o.frames_dir + "/" + capture::frame_file_name(frame.index),
                                  frame.png);
              ++frames_written;
            }
            if (encoder) capture::encode_frame(*encoder, frame.rgba);
            progress.show(frame.index + 1, o.frame_count);
          });
      if (encoder) capture::finish_encoder(*encoder);
    } catch (...) {
      if (encoder) capture::abandon_encoder(*encoder);
      if (progress.on) std::fputc('\n', stderr);
      throw;
    }
    if (video_file) video_file->commit();
  }
  if (wav_file) wav_file->commit();
}

}  // namespace

int main(int argc, char** argv) {
  const capture::ParseResult parsed = capture::parse_command_line(argc, argv);
  if (parsed.status == capture::Parsed::help) {
    std::cout << capture::usage_text();
    return 0;
  }
  if (parsed.status == capture::Parsed::bad) {
    std::cerr << capture::program_name << ": " << parsed.error << "\n" << capture::usage_text();
    return 2;
  }
  // A dead ffmpeg should show as a failed write, not end this process unannounced.
  signal(SIGPIPE, SIG_IGN);
  capture::remove_pending_files_on_signals();
  const Options& o = parsed.options;
  std::int64_t frames_written = 0;
  try {
    run(o, frames_written);
  } catch (const Failure& failure) {
    std::cerr << capture::program_name << ": " << failure.what();
    if (!o.frames_dir.empty()) {
      std::cerr << " (" << frames_written << (frames_written == 1 ? " frame" : " frames")
                << " written to " << o.frames_dir << ")";
    }
    std::cerr << "\n";
    return 1;
  }
  return 0;
}
