// The capture tool's parts: the command line, the frame schedule, drawing on several
// offscreen contexts, the outputs and the encoder. main.cpp ties them together; the benchmark
// uses them one by one.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "offscreen/offscreen.hpp"
#include "owners.hpp"

namespace synth {
struct Synth;
}

namespace capture {

inline constexpr const char* program_name = "swarmsong-capture";

enum ExitStatus { done = 0, failed = 1, bad_usage = 2 };

// A failure the tool reports in one line and ends on, with status 1 or, for outputs
// that cannot go together, 2.
struct Failure : std::runtime_error {
  ExitStatus status;
  explicit Failure(const std::string& what, ExitStatus exit_status = failed)
      : std::runtime_error(what), status(exit_status) {}
};

// ---- command line (options.cpp)

struct Options {
  std::string video_path;  // empty: no video
  std::string frames_dir;  // empty: no PNG frames
  std::string wav_path;    // empty: no WAV
  std::string stems_dir;   // empty: no stems
  std::int64_t first_sample = 0;  // the span, in samples and frames of the whole piece
  std::int64_t sample_count = 0;
  std::int64_t first_frame = 0;
  std::int64_t frame_count = 0;
  int fps = 60;
  int scale = 1;
  int supersample = 1;  // each pixel the mean of an N x N block of a larger picture
  int jobs = 1;  // drawing contexts working side by side
  // The span as typed, in nanoseconds; no end when it is a whole score cycle, which no
  // decimal ends exactly.
  std::int64_t start_ns = 0;
  std::optional<std::int64_t> end_ns;
  // --plan: nothing is captured; the span is cut into clips of whole seconds for a render
  // farm, --clips of them or clips of --clip-seconds, and the cut is printed.
  bool plan = false;
  int clips = 0;  // 0: clips of clip_seconds
  int clip_seconds = 10;
  std::string source_path;  // --from: the frames are read from this video, not drawn
};

enum class Parsed { run, exit_now, bad };

struct ParseResult {
  Parsed status = Parsed::bad;
  Options options;
  std::string text;  // help or version for exit_now, the complaint for bad
};

ParseResult parse_command_line(int argc, const char* const* argv);

// round(nanoseconds x per_second / 10^9), halves rounded up, exactly: the frame or sample
// that a time in the piece falls on.
std::int64_t round_count(std::int64_t nanoseconds, std::int64_t per_second);

// ---- clips for a render farm (plan.cpp)

// The span cut into clips, as lines of tab-separated fields: first
//   span  FIRST_FRAME FRAMES FIRST_SAMPLE SAMPLES WIDTH HEIGHT
// then for each clip, in order,
//   clip  START SECONDS FIRST_FRAME FRAMES FIRST_SAMPLE SAMPLES
// where START and SECONDS are the decimals to capture the clip with. Throws Failure with
// status 2 when the clips asked for do not fit the span.
std::string clip_plan(const Options& options);

// Decimal seconds, exactly, from nanoseconds: 10.5, 3, 0.000000001.
std::string decimal_seconds(std::int64_t nanoseconds);

// ---- the whole capture (run.cpp)

// Makes every output the options ask for, or fails leaving none half-made; counts the
// PNG frames completed in frames_written. Progress is shown when stderr is a terminal.
void run_capture(const Options& options, std::int64_t& frames_written);

// Keeps the large blocks Mesa allocates for every frame in the heap for reuse; a process
// setting, made once at its start.
void reuse_large_blocks();

// ---- interruption (interrupt.cpp)

// SIGINT, SIGTERM, SIGHUP or SIGQUIT asked the capture to stop. Thrown from wherever the tool
// notices, so that every owner of a process or a file cleans up on the way out, the
// same way as after a failure.
struct Interrupted : std::exception {
  int signal_number;
  explicit Interrupted(int s) : signal_number(s) {}
  const char* what() const noexcept override { return "interrupted"; }
};

// Blocks those signals in this thread and every thread started after it, and notes
// their arrival on a thread of its own. Call first, before any other thread starts.
void watch_signals();
// The signal that arrived, or 0.
int interruption();
void stop_if_interrupted();  // throws Interrupted
// Ends the process as the signal would have, once everything is cleaned up.
[[noreturn]] void end_by_signal(int signal_number);

// ---- frame schedule (schedule.cpp)

// What SDL_GetTicks would report at frame n of a loop running at fps frames per
// second, in whole milliseconds since the loop began.
std::uint32_t frame_elapsed_ms(std::int64_t frame, int fps);

// The scene times of frames first .. first + count - 1 by the live loop's smoothing
// rule; each frame's time depends on all the frames before it.
std::vector<float> frame_scene_times(std::int64_t first, std::int64_t count, int fps);

// ---- frames read back (source.cpp)

struct Frame;

// Reads frames first .. first + count - 1 of the piece from a video that holds exactly
// them, at width x height (a farm's lossless clips, joined), and hands them to deliver in
// order, as draw_frames does. Fails when the video holds other frames or another size.
void read_frames(const std::string& path, std::int64_t first, std::int64_t count, int width,
                 int height, const std::function<void(const Frame&)>& deliver);

// ---- drawing in parallel (drawing.cpp)

struct Frame {
  std::int64_t index = -1;         // the frame's number in the piece
  std::vector<std::uint8_t> rgba;  // bottom row first
  std::vector<std::uint8_t> png;   // empty unless asked for
};

// Contexts that fit in memory side by side for pictures of width x height drawn
// supersample times larger each way, at most wanted: the peak stays under a fixed
// budget at every size.
int jobs_that_fit(int wanted, int width, int height, int supersample);

// Draws frames first, first + 1, ... at the given scene times on jobs contexts at once
// and hands them to deliver strictly in order, on the calling thread. A throw from
// deliver, or an interruption, stops the drawing and passes on. The pixel buffers are
// reused once deliver returns.
void draw_frames(const offscreen::Display& display, std::int64_t first,
                 const std::vector<float>& scene_times, int width, int height, int supersample,
                 int jobs, bool want_png,
                 const std::function<void(const Frame&)>& deliver);

// ---- files (files.cpp)

// PNG bytes of an RGBA picture stored bottom row first; alpha is dropped.
std::vector<std::uint8_t> encode_png(const std::uint8_t* rgba, int width, int height);

std::string frame_file_name(std::int64_t frame);  // frame_000000.png, ...

// Writes all of bytes to fd and gives up when it takes nothing for stall_seconds (0: waits
// as long as it takes). It never blocks for longer than the poll interval where fd is
// non-blocking or a socket, so an interruption (thrown) or cancelled (ECANCELED) ends it
// soon. Returns errno of a failed write, ETIMEDOUT for a stall, or 0.
int write_all(int fd, const void* bytes, std::size_t size, int stall_seconds,
              const std::atomic<bool>* cancelled = nullptr);

// The synthesizer's state at sample first, rendered from the start of the piece (its state
// at a sample depends on every sample before it); progress is told the samples done.
// An interruption stops it.
std::unique_ptr<synth::Synth> sound_at(std::int64_t first,
                                       const std::function<void(std::int64_t)>& progress = {});

// The soundtrack from a state on, count samples, as 16-bit mono at 22050 Hz: in a WAV with
// its header, or raw for the encoder (advancing state). Return as write_all does.
int write_wav(int fd, const synth::Synth& start, std::int64_t count);
int write_raw_samples(int fd, synth::Synth& state, std::int64_t count, int stall_seconds = 0,
                      const std::atomic<bool>* cancelled = nullptr);

// ---- 4:2:0 YUV for x264 (yuv.cpp)

// RGBA rows, bottom first, to the three planes of studio-range BT.601 4:2:0 YUV, top first,
// each chroma sample from the mean of its 2 x 2 block. width and height are even.
void rgba_to_yuv420(const std::uint8_t* rgba, int width, int height, std::uint8_t* yuv);

// ---- outputs (outputs.cpp)

// A file made under a short hidden name in its final folder (".swarmsong-XXXXXX" and the
// final name's extension, so a program that goes by the extension sees the same one),
// renamed over the final name by commit, removed otherwise. A link at the final name is
// replaced, never written through; a regular file there keeps its permission bits.
class PendingFile {
 public:
  // Messages name shown_path, the user's name for the file, when it is given.
  explicit PendingFile(std::string final_path, std::string shown_path = "");
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  int fd() const { return fd_.get(); }
  const std::string& temp_path() const { return temp_path_; }
  const std::string& final_path() const { return final_path_; }
  // Flushes the file to the disk, closes it and gives it its final name. The folder is
  // flushed too (the rename is then durable) unless sync_folder is false, for a caller that
  // flushes it once for many files.
  void commit(bool sync_folder = true);

 private:
  std::string final_path_;
  std::string shown_path_;
  std::string temp_path_;
  UniqueFd fd_;
};

// Flushes a folder's entries (new names, renames) to the disk; throws Failure naming shown.
void sync_folder(const std::string& folder, const std::string& shown);

// At start, before anything else opens a file: a standard descriptor that is closed gets
// /dev/null, so that no file the tool opens takes its number (and Mesa's messages for
// stderr never land in an output). Remembers which were closed.
void guard_standard_descriptors();

// Where one named output goes: a pending file when the name is new or a regular file
// (through a link, the file it stands for); straight into the stream when it is a FIFO,
// a character device or a socket; into the descriptor itself, where it points, when the
// name stands for one of this process's (/dev/stdout, /dev/fd/N, /proc/self/fd/N, or a
// link to one). Anything else (a folder, a block device, a link to nothing or to a closed
// descriptor) fails here, before any rendering.
class Output {
 public:
  explicit Output(const std::string& path);
  bool is_stream() const { return static_cast<bool>(stream_fd_); }
  int fd() const { return is_stream() ? stream_fd_.get() : file_->fd(); }
  const std::string& path() const { return path_; }
  // The name a writer opens for a file output.
  const std::string& temp_path() const { return file_->temp_path(); }
  void commit();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

 private:
  std::string path_;
  UniqueFd stream_fd_;
  std::optional<PendingFile> file_;
};

// Checks that no two outputs name the same file, and that the frames folder is not one
// of the files (status 2); makes the frames folder and checks it takes files (status 1).
void check_outputs(const Options& options);

// Makes the frames folder when it is missing and checks that it takes files.
void make_frames_folder(const std::string& dir);

// Writes one PNG frame under its final name in dir through a pending file.
void write_frame(const std::string& dir, std::int64_t index, const std::vector<std::uint8_t>& png);

// ---- the music in parts (stems.cpp)

// melody.wav, chord1.wav, chord2.wav, chord3.wav and bass.wav, in the mix's order.
inline constexpr int stem_count = 5;
std::string stem_path(const std::string& dir, int part);
// The most samples a stem holds: a WAV's sizes are 32-bit.
std::int64_t longest_stems();

// The five parts of the soundtrack in a folder, each a 32-bit float WAV, mono at 22050 Hz,
// 1.0 at 16-bit full scale. Made with the folder and opened as outputs (each a pending file
// or a stream) before anything is rendered; commit gives the files their names.
class Stems {
 public:
  explicit Stems(const std::string& dir);
  // count samples of each part from the synthesizer state start.
  void write(const synth::Synth& start, std::int64_t count);
  void commit();

 private:
  std::string dir_;
  std::array<std::optional<Output>, stem_count> files_;
};

// ---- video through ffmpeg (encoder.cpp, readback.cpp)

// The programs a video needs, found on the PATH before anything is rendered.
struct VideoPrograms {
  std::string ffmpeg;   // encodes
  std::string ffprobe;  // reads the finished file back
};
// Throws Failure when either is missing or cannot be run.
VideoPrograms find_video_programs();

// What was sent to ffmpeg, which the file must hold when it is read back.
struct SentVideo {
  std::int64_t frames = 0;
  std::int64_t samples = 0;
  bool exact_audio = false;  // a container and codec chosen here, whose length is exact
};

// Reads a finished video back with ffprobe, through to its last packet: it must parse and
// hold one video stream of sent.frames frames and one audio stream as long as the samples
// sent. Throws Failure saying what is wrong, naming shown_path.
void read_back_video(const std::string& ffprobe, const std::string& path,
                     const std::string& shown_path, const SentVideo& sent, int stall_seconds);

// A line ffmpeg or ffprobe wrote, without its "[muxer @ 0x...]" tag and with the name it
// was given for a file replaced by the user's.
std::string plain_complaint(std::string line, const std::string& given, const std::string& shown);

// ffmpeg's command for a video: the argument vector (never a shell, so no file name can
// change the command) and what it expects on its pipes.
struct EncoderCommand {
  std::vector<std::string> argv;
  std::string given_path;  // the name ffmpeg is given for the video
  bool sends_yuv = false;  // frames converted to 4:2:0 YUV here, for x264
  bool exact_audio = false;
};
EncoderCommand encoder_command(const Output& video, const Options& options, int width,
                               int height);

// ffmpeg writing a video from raw frames on one pipe and the soundtrack on another, fed
// from the synthesizer state sound by a thread of its own. Stopped, with all it started,
// and waited for when the object goes before finish() succeeded.
class Encoder {
 public:
  Encoder(const VideoPrograms& programs, const Output& video, const Options& options, int width,
          int height, const synth::Synth& sound);
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  void encode_frame(const std::vector<std::uint8_t>& rgba);
  // Closes the pipes, waits for ffmpeg and reads a file back; throws when it did not
  // finish well.
  void finish();

 private:
  [[noreturn]] void fail(const std::string& why);
  std::string first_log_line(int status) const;
  void stop();

  VideoPrograms programs_;
  EncoderCommand command_;
  std::string shown_path_;  // the user's name for the video, for messages
  bool reads_back_ = false;  // a file, not a stream
  int stall_seconds_;       // how long ffmpeg may take nothing before it counts as hung
  SentVideo sent_;
  int width_ = 0;
  int height_ = 0;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> log_{nullptr, std::fclose};
  UniqueFd frames_;
  std::optional<Child> ffmpeg_;
  std::atomic<bool> sound_cancelled_{false};
  std::atomic<int> sound_result_{-1};  // 0 when all the sound went, else why not
  std::thread sound_writer_;
  std::vector<std::uint8_t> yuv_;
};

}  // namespace capture
