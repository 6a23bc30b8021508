// swarmsong-capture in folders that hold other people's work, tried as an adversary
// would: devices, FIFOs and sockets at the output names, links among the frames, the
// same name twice, a full disk, awkward names, an ffmpeg that lies, fails or hangs, and
// signals at any moment. Nothing it was not asked to replace may change, no output may
// be reported that was lost, and no temporary file or process may stay behind.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <map>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"

namespace {

using namespace capture_test;

constexpr const char* precious = "someone's work\n";
constexpr const char* newer = "someone's newer work\n";
constexpr std::size_t wav_bytes = 44 + 2 * 22050;  // the one second the cases capture

// What a name in the test folder must be afterwards.
enum class After {
  absent,
  unchanged,      // as the set-up left it: content, kind and permission bits
  wav_20_frames,  // a WAV of one second at 22050 Hz (the length the cases capture)
  video,          // a regular file that ffprobe reads as video with sound
  video_for_players,  // MP4 with H.264 in 4:2:0 and AAC, as every player takes
  lossless_video,     // FFV1 and FLAC
  png_frames,     // a folder of complete PNG frames, none temporary
  same_link,      // the same symbolic link, pointing where it did
  present,        // a regular file
  newer_file,     // the newer file the test put there while the capture ran
  folder,         // a folder (that the test put there while the capture ran)
};

struct Expect {
  const char* name;
  After after;
  mode_t mode = 0;  // its permission bits, when not 0
};

// What stands in the test folder before the capture runs. target is the name the set-up
// makes, where it makes one.
enum class SetUp {
  nothing,
  precious_file,         // target holds someone's work
  precious_file_0640,    // the same, readable by its group only
  fifo_with_reader,      // target is a FIFO a reader empties
  socket_with_reader,    // target is a listening socket a reader empties
  link_to_file,          // target is a link to target.wav, which holds someone's work
  link_to_nowhere,       // target is a link to a name that does not exist
  link_to_stdout,        // target is a link to /dev/stdout
  block_device,          // target is a block device
  frames_with_link,      // frames/ holds a link to outside.txt and another capture's frame
  small_disk,            // small/ is a 1 MiB tmpfs
  disk_filling_late,     // small/ is a tmpfs a little too small for the video, small/v.mp4 old
  fake_ffmpeg,           // bin/ffmpeg (or bin/ffprobe) is the script fake, and old.mkv and
                         // target (when given) hold someone's work
  immutable_beside_video,  // target and old.mkv hold someone's work, target marked immutable
  immutable_frame,       // frames/frame_000002.png holds someone's work, marked immutable
  old_frames_and_video,  // old.mkv and frames/frame_000000.png to 000004 hold someone's work
  sticky_folder,         // target is root's, in a folder anyone may write into; nobody runs
  lossless_source,       // target is a lossless video of the first second at 10 fps
  damaged_source,        // the same, with 4000 bytes in its middle spoiled
};

constexpr int nobody = 65534;

// The ffmpeg a case puts first on the PATH, as a shell script.
enum class Fake {
  none,
  writes_nothing,       // takes everything, writes nothing, succeeds
  writes_two_bytes,     // takes everything, writes two bytes, succeeds
  cuts_the_file_short,  // the real one, then the file cut to half with a success
  cuts_every_file_short,  // the same for every file it was given (a clip's segments)
  drops_frames,         // the real one, told to keep only five frames of those it takes
  fails,
  hangs,
  hangs_at_the_end,
  forks_and_hangs,      // a wrapper without exec whose child holds the pipes
  wraps_without_exec,   // the real one, run by a wrapper that waits for it
  not_runnable,         // a file without execute permission
  adds_arguments,       // the real one, given $FAKE_ARGS before the output's name
  waits_for_the_test,   // the real one, once the test has done what the case does during it
  leaves_a_helper,      // the real one, run by a wrapper that starts a helper and leaves it
  ffprobe_hangs,        // bin/ffprobe, not bin/ffmpeg: it never answers
};

// What the test does while the capture runs, once the fake ffmpeg has started (the
// sound is written by then, nothing is named yet); the fake waits for it.
enum class During {
  nothing,
  folder_replaces_target,      // target removed and a folder made at its name
  newer_file_replaces_target,  // target removed and a newer file written at its name
  target_made_immutable,       // chattr +i
};

// When the test sends the capture a signal.
enum class SignalWhen {
  never,
  ffmpeg_started,  // once the fake has started (it notes that in started)
  soon,            // a moment after the start, whatever it is doing by then
};

struct HostileCase {
  const char* name;
  SetUp set_up;
  const char* target;
  std::vector<std::string> options;      // "@" stands for the test's folder
  std::vector<std::string> environment;  // "@" too
  int status;           // -1: ended by the signal sent
  const char* message;  // a part of stderr's first line; "" for a clean success
  std::vector<Expect> expect;
  // Extra expectations and conditions, each a field a few rows set.
  Fake fake = Fake::none;
  bool before_rendering = false;  // fails with nothing drawn or encoded
  std::size_t stream_bytes = 0;   // what a FIFO or socket reader must get (more than, for a video)
  Streams streams = {};
  std::size_t stdout_bytes = 0;   // what stdout must hold afterwards, when not 0
  bool counts_frames = false;     // the message counts exactly the frames left complete
  SignalWhen signal_when = SignalWhen::never;
  int signal_number = SIGINT;
  During during = During::nothing;
  // A fault the probe library puts into the capture: "CALL:N:ERRNO", the Nth call of
  // CALL failing with errno ERRNO (see render_probe.c).
  const char* fault = "";
  bool stream_is_video = false;  // what the FIFO or socket reader got is a whole video
};

void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }

const std::string long_name = std::string(240, 'n') + ".mkv";  // NAME_MAX is 255
const std::vector<std::string> fake_path = {"PATH=@/bin:/usr/bin:/bin"};
const std::vector<std::string> fake_path_stall_2 = {"PATH=@/bin:/usr/bin:/bin",
                                                    "SWARMSONG_CAPTURE_STALL_SECONDS=2"};
const std::vector<std::string> video_1s = {"-o", "@/old.mkv", "--seconds", "1", "--fps", "10"};
const std::vector<std::string> clip_1s = {"--clip", "1", "--clips", "1", "--seconds", "1", "--fps",
                                          "10", "-o", "@/v.mp4", "--clip-file", "@/1.clip"};

const std::vector<HostileCase>& hostile_cases() {
  using S = SetUp;
  static const std::vector<HostileCase> cases = {
      {"wav_into_dev_null", S::nothing, "", {"--wav", "/dev/null", "--seconds", "1"}, {}, 0, "", {}},
      {.name = "wav_into_fifo", .set_up = S::fifo_with_reader, .target = "out.wav",
       .options = {"--wav", "@/out.wav", "--seconds", "1"}, .environment = {}, .status = 0,
       .message = "", .expect = {{"out.wav", After::unchanged}}, .stream_bytes = wav_bytes},
      {.name = "video_into_fifo", .set_up = S::fifo_with_reader, .target = "out.mkv",
       .options = {"-o", "@/out.mkv", "--seconds", "1", "--fps", "10"}, .environment = {},
       .status = 0, .message = "", .expect = {{"out.mkv", After::unchanged}},
       .stream_bytes = 1000},
      {.name = "wav_into_socket", .set_up = S::socket_with_reader, .target = "out.wav",
       .options = {"--wav", "@/out.wav", "--seconds", "1"}, .environment = {}, .status = 0,
       .message = "", .expect = {{"out.wav", After::unchanged}}, .stream_bytes = wav_bytes},
      {.name = "wav_into_stdout_redirected_to_a_file", .set_up = S::nothing, .target = "",
       .options = {"--wav", "/dev/stdout", "--seconds", "1"}, .environment = {}, .status = 0,
       .message = "", .expect = {}, .stdout_bytes = wav_bytes},
      // `{ echo HEAD; capture --wav /dev/stdout; } > out` keeps the head: written where
      // the descriptor points, not over the file it is open on.
      {.name = "wav_into_stdout_after_a_head", .set_up = S::nothing, .target = "",
       .options = {"--wav", "/dev/stdout", "--seconds", "1"}, .environment = {}, .status = 0,
       .message = "", .expect = {}, .streams = {.out = StdoutSetUp::file_after_head},
       .stdout_bytes = 5 + wav_bytes},
      // `capture --wav /dev/stdout >> log` appends.
      {.name = "wav_into_stdout_appending", .set_up = S::nothing, .target = "",
       .options = {"--wav", "/dev/fd/1", "--seconds", "1"}, .environment = {}, .status = 0,
       .message = "", .expect = {}, .streams = {.out = StdoutSetUp::appending_after_head},
       .stdout_bytes = 5 + wav_bytes},
      {.name = "link_to_stdout_named_as_output", .set_up = S::link_to_stdout, .target = "out.wav",
       .options = {"--wav", "@/out.wav", "--seconds", "1"}, .environment = {}, .status = 0,
       .message = "", .expect = {{"out.wav", After::same_link}},
       .streams = {.out = StdoutSetUp::file_after_head}, .stdout_bytes = 5 + wav_bytes},
      {.name = "video_into_stdout_after_a_head", .set_up = S::nothing, .target = "",
       .options = {"-o", "/proc/self/fd/1", "--seconds", "1", "--fps", "10"}, .environment = {},
       .status = 0, .message = "", .expect = {},
       .streams = {.out = StdoutSetUp::file_after_head}},
      {.name = "wav_into_closed_stdout", .set_up = S::nothing, .target = "",
       .options = {"--wav", "/dev/stdout", "--seconds", "1"}, .environment = {}, .status = 1,
       .message = "stdout is closed", .expect = {}, .before_rendering = true,
       .streams = {.out = StdoutSetUp::closed}},
      {.name = "link_to_nowhere_is_left_alone", .set_up = S::link_to_nowhere, .target = "gone.wav",
       .options = {"--wav", "@/gone.wav", "--seconds", "1"}, .environment = {}, .status = 1,
       .message = "leads nowhere", .expect = {{"gone.wav", After::same_link}},
       .before_rendering = true},
      {.name = "terminal_without_a_terminal", .set_up = S::nothing, .target = "",
       .options = {"--wav", "/dev/tty", "--seconds", "1"}, .environment = {}, .status = 1,
       .message = "cannot write /dev/tty", .expect = {}, .before_rendering = true,
       .streams = {.own_session = true}},
      // Mesa's messages for a closed stderr must not land in the first file opened.
      {.name = "stderr_closed", .set_up = S::nothing, .target = "",
       .options = {"--wav", "@/a.wav", "--frames", "@/f", "--seconds", "1", "--fps", "5"},
       .environment = {"EGL_LOG_LEVEL=debug", "LIBGL_DEBUG=verbose", "MESA_DEBUG=1"},
       .status = 0, .message = "", .expect = {{"a.wav", After::wav_20_frames}, {"f", After::png_frames}},
       .streams = {.close_stderr = true}},
      {"link_named_as_output", S::link_to_file, "mine.wav", {"--wav", "@/mine.wav", "--seconds", "1"},
       {}, 0, "", {{"mine.wav", After::same_link}, {"target.wav", After::wav_20_frames}}},
      {.name = "block_device_refused", .set_up = S::block_device, .target = "disk.wav",
       .options = {"--wav", "@/disk.wav", "--seconds", "1"}, .environment = {}, .status = 1,
       .message = "block device", .expect = {{"disk.wav", After::unchanged}},
       .before_rendering = true},
      {.name = "folder_as_wav", .set_up = S::nothing, .target = "",
       .options = {"--wav", "@", "--seconds", "1"}, .environment = {}, .status = 1,
       .message = "it is a folder", .expect = {}, .before_rendering = true},
      {.name = "folder_as_video", .set_up = S::precious_file, .target = "keep.txt",
       .options = {"-o", "@", "--wav", "@/a.wav", "--seconds", "30"}, .environment = {},
       .status = 1, .message = "it is a folder",
       .expect = {{"a.wav", After::absent}, {"keep.txt", After::unchanged}},
       .before_rendering = true},
      // A GL that draws less than the picture needs: refused before any output is touched.
      {.name = "picture_larger_than_the_gl", .set_up = S::nothing, .target = "",
       .options = {"-o", "@/v.mp4", "--frames", "@/f", "--size", "1920x1080", "--seconds", "1"},
       .environment = {"SWARMSONG_LARGEST_GL_SIDE=1024"}, .status = 2,
       .message = "the picture would be drawn 1440 x 1080 pixels; this GL draws at most 1024 a side",
       .expect = {{"v.mp4", After::absent}, {"f", After::absent}}, .before_rendering = true},
      {"link_among_frames", S::frames_with_link, "", {"--frames", "@/frames", "--seconds", "1", "--fps", "10"},
       {}, 0, "", {{"outside.txt", After::unchanged}, {"frames", After::png_frames}}},
      {.name = "same_name_twice", .set_up = S::precious_file, .target = "same.mkv",
       .options = {"-o", "@/same.mkv", "--wav", "@/same.mkv"}, .environment = {}, .status = 2,
       .message = "name the same file", .expect = {{"same.mkv", After::unchanged}},
       .before_rendering = true},
      {.name = "same_file_two_names", .set_up = S::precious_file, .target = "a.wav",
       .options = {"--wav", "@/a.wav", "-o", "@/./a.wav"}, .environment = {}, .status = 2,
       .message = "name the same file", .expect = {{"a.wav", After::unchanged}},
       .before_rendering = true},
      {.name = "frames_folder_is_the_video", .set_up = S::nothing, .target = "",
       .options = {"-o", "@/x", "--frames", "@/x", "--seconds", "30"}, .environment = {},
       .status = 2, .message = "name the same file", .expect = {{"x", After::absent}},
       .before_rendering = true},
      // The frames are all or none too: the folder the capture made goes again.
      {.name = "disk_full_while_framing", .set_up = S::small_disk, .target = "",
       .options = {"--frames", "@/small/frames", "--seconds", "2", "--fps", "10"},
       .environment = {}, .status = 1, .message = "No space left on device",
       .expect = {{"small/frames", After::absent}}, .counts_frames = true},
      // ffmpeg ends with status 0 after a write failed near the end: the file lacks its
      // index, and must not replace the old one; the full disk is named as the cause.
      {"disk_filling_late", S::disk_filling_late, "", {"-o", "@/small/v.mp4", "--seconds", "3", "--fps", "10"},
       {}, 1, "No space left on device", {{"small/v.mp4", After::unchanged}}},
      {"colon_in_video_name", S::nothing, "", {"-o", "@/2026-12-13T10:30.mkv", "--seconds", "1", "--fps", "10"},
       {}, 0, "", {{"2026-12-13T10:30.mkv", After::video}}},
      {"longest_name", S::nothing, "", {"-o", "@/" + long_name, "--seconds", "1", "--fps", "10"}, {}, 0, "",
       {{long_name.c_str(), After::video}}},
      {"replaced_file_keeps_its_mode", S::precious_file_0640, "a.wav", {"--wav", "@/a.wav", "--seconds", "1"},
       {}, 0, "", {{"a.wav", After::wav_20_frames}}},
      // A late start renders the sound from the beginning of the piece first (here
      // several times longer than the stall limit); that is no stall of ffmpeg's.
      {"late_start_is_no_stall", S::precious_file, "old.mkv",
       {"-o", "@/old.mkv", "--start", "5000", "--seconds", "0.5", "--fps", "10"},
       {"SWARMSONG_CAPTURE_STALL_SECONDS=3"}, 0, "", {{"old.mkv", After::video}}},
      // Catching up a day of sound would take minutes; Ctrl-C must end it at once.
      {.name = "interrupted_while_catching_up", .set_up = S::precious_file, .target = "old.mkv",
       .options = {"-o", "@/old.mkv", "--wav", "@/a.wav", "--start", "86400", "--seconds", "1"},
       .environment = {}, .status = -1, .message = "interrupted",
       .expect = {{"old.mkv", After::unchanged}, {"a.wav", After::absent}},
       .signal_when = SignalWhen::soon},
      {.name = "ffmpeg_not_runnable", .set_up = S::fake_ffmpeg, .target = "",
       .options = {"-o", "@/old.mkv", "--wav", "@/a.wav", "--seconds", "1", "--fps", "10"},
       .environment = {"PATH=@/bin"}, .status = 1, .message = "ffmpeg not found",
       .expect = {{"old.mkv", After::unchanged}, {"a.wav", After::absent}},
       .fake = Fake::not_runnable, .before_rendering = true},
      {.name = "ffmpeg_writes_nothing", .set_up = S::fake_ffmpeg, .target = "",
       .options = {"-o", "@/old.mkv", "--wav", "@/a.wav", "--seconds", "1", "--fps", "10"},
       .environment = fake_path, .status = 1, .message = "wrote nothing to",
       .expect = {{"old.mkv", After::unchanged}, {"a.wav", After::absent}},
       .fake = Fake::writes_nothing},
      {.name = "ffmpeg_writes_two_bytes", .set_up = S::fake_ffmpeg, .target = "",
       .options = video_1s, .environment = fake_path, .status = 1, .message = "does not read back",
       .expect = {{"old.mkv", After::unchanged}}, .fake = Fake::writes_two_bytes},
      // Three seconds of sound fill more than the sound's pipe holds: a fake that never
      // reads it ends before it has taken it all.
      {.name = "ffmpeg_leaves_the_sound_unread", .set_up = S::fake_ffmpeg, .target = "",
       .options = {"-o", "@/old.mkv", "--seconds", "3", "--fps", "10"},
       .environment = fake_path, .status = 1,
       .message = "ffmpeg ended before it took all of the sound",
       .expect = {{"old.mkv", After::unchanged}}, .fake = Fake::writes_two_bytes},
      {.name = "ffmpeg_cuts_the_file_short", .set_up = S::fake_ffmpeg, .target = "",
       .options = video_1s, .environment = fake_path, .status = 1, .message = "does not read back",
       .expect = {{"old.mkv", After::unchanged}}, .fake = Fake::cuts_the_file_short},
      {.name = "ffmpeg_drops_frames", .set_up = S::fake_ffmpeg, .target = "",
       .options = video_1s, .environment = fake_path, .status = 1,
       .message = "holds 5 of the 10 frames sent", .expect = {{"old.mkv", After::unchanged}},
       .fake = Fake::drops_frames},
      // A render farm's clip is read back before it is named, as a capture's video is; an
      // ffmpeg that stops taking frames early, though it ends well, is said to have.
      {.name = "clip_segments_cut_short", .set_up = S::fake_ffmpeg, .target = "",
       .options = clip_1s, .environment = fake_path, .status = 1, .message = "do not read back",
       .expect = {{"1.clip", After::absent}}, .fake = Fake::cuts_every_file_short},
      {.name = "clip_ffmpeg_ends_early", .set_up = S::fake_ffmpeg, .target = "",
       .options = clip_1s, .environment = {"PATH=@/bin:/usr/bin:/bin", "FAKE_ARGS=-frames:v 3"},
       .status = 1, .message = "ffmpeg ended before it took all of the frames",
       .expect = {{"1.clip", After::absent}}, .fake = Fake::adds_arguments},
      {.name = "ffmpeg_fails", .set_up = S::fake_ffmpeg, .target = "", .options = video_1s,
       .environment = fake_path, .status = 1, .message = "ffmpeg failed: cannot encode",
       .expect = {{"old.mkv", After::unchanged}}, .fake = Fake::fails},
      {.name = "ffmpeg_hangs", .set_up = S::fake_ffmpeg, .target = "", .options = video_1s,
       .environment = fake_path_stall_2, .status = 1, .message = "took no frame for 2 s",
       .expect = {{"old.mkv", After::unchanged}}, .fake = Fake::hangs},
      {.name = "ffmpeg_hangs_at_the_end", .set_up = S::fake_ffmpeg, .target = "",
       .options = video_1s, .environment = fake_path_stall_2, .status = 1,
       .message = "did not finish within 2 s", .expect = {{"old.mkv", After::unchanged}},
       .fake = Fake::hangs_at_the_end},
      // The watchdog stops the wrapper's whole group, and the sound thread, blocked on a
      // pipe the orphan holds, is not waited for in vain.
      {.name = "forking_ffmpeg_hangs", .set_up = S::fake_ffmpeg, .target = "", .options = video_1s,
       .environment = fake_path_stall_2, .status = 1, .message = "took no frame for 2 s",
       .expect = {{"old.mkv", After::unchanged}}, .fake = Fake::forks_and_hangs},
      {.name = "forking_ffmpeg_interrupted", .set_up = S::fake_ffmpeg, .target = "",
       .options = video_1s, .environment = fake_path, .status = -1, .message = "interrupted",
       .expect = {{"old.mkv", After::unchanged}}, .fake = Fake::forks_and_hangs,
       .signal_when = SignalWhen::ffmpeg_started},
      // Names said in capitals, or .m4v, are the same containers with the same codecs.
      {"capitals_mp4", S::nothing, "", {"-o", "@/V.MP4", "--seconds", "1", "--fps", "10"}, {}, 0, "",
       {{"V.MP4", After::video_for_players}}},
      {"m4v_is_mp4", S::nothing, "", {"-o", "@/v.m4v", "--seconds", "1", "--fps", "10"}, {}, 0, "",
       {{"v.m4v", After::video_for_players}}},
      {"mixed_case_mkv", S::nothing, "", {"-o", "@/v.Mkv", "--seconds", "1", "--fps", "10"}, {}, 0, "",
       {{"v.Mkv", After::lossless_video}}},
      // A short option takes what follows it whole: "-o=v.mp4" would name "=v.mp4".
      {.name = "equals_after_short_option", .set_up = S::nothing, .target = "",
       .options = {"-o=@/v.mp4", "--seconds", "1"}, .environment = {}, .status = 2,
       .message = "after a space", .expect = {{"=", After::absent}, {"v.mp4", After::absent}},
       .before_rendering = true},
      {.name = "output_is_one_of_the_frames", .set_up = S::nothing, .target = "",
       .options = {"--frames", "@/f", "--wav", "@/f/frame_000004.png", "--seconds", "1", "--fps", "5"},
       .environment = {}, .status = 2, .message = "name the same file",
       .expect = {{"f", After::absent}}, .before_rendering = true},
      // Found before rendering, and nothing replaced: not the video either.
      {.name = "immutable_wav_beside_a_video", .set_up = S::immutable_beside_video,
       .target = "a.wav", .options = {"-o", "@/old.mkv", "--wav", "@/a.wav", "--seconds", "1"},
       .environment = {}, .status = 1, .message = "cannot replace",
       .expect = {{"old.mkv", After::unchanged}, {"a.wav", After::unchanged}},
       .before_rendering = true},
      {.name = "immutable_frame", .set_up = S::immutable_frame, .target = "",
       .options = {"--frames", "@/frames", "--seconds", "1", "--fps", "5"}, .environment = {},
       .status = 1, .message = "marked immutable",
       .expect = {{"frames/frame_000002.png", After::unchanged}, {"frames/frame_000000.png", After::absent}},
       .before_rendering = true},
      {.name = "another_users_file_in_a_sticky_folder", .set_up = S::sticky_folder,
       .target = "shared/a.wav", .options = {"--wav", "@/shared/a.wav", "--stems", "@/shared/st", "--seconds", "1"},
       .environment = {}, .status = 1, .message = "another user's",
       .expect = {{"shared/a.wav", After::unchanged}, {"shared/st", After::absent}},
       .streams = {.user = nobody}},
      // ulimit -f: the write fails (EFBIG) and is told, rather than the tool being killed.
      {.name = "file_size_limit", .set_up = S::precious_file, .target = "old.mkv",
       .options = {"-o", "@/old.mkv", "--wav", "@/a.wav", "--seconds", "1"}, .environment = {},
       .status = 1, .message = "File too large",
       .expect = {{"a.wav", After::absent}, {"old.mkv", After::unchanged}},
       .streams = {.file_size_limit = 16384}},
      // Ctrl-\ cleans up as Ctrl-C does.
      {.name = "quit_while_encoding", .set_up = S::fake_ffmpeg, .target = "",
       .options = {"-o", "@/old.mkv", "--wav", "@/a.wav", "--frames", "@/f", "--seconds", "2", "--fps", "10"},
       .environment = fake_path, .status = -1, .message = "interrupted",
       .expect = {{"old.mkv", After::unchanged}, {"a.wav", After::absent}},
       .fake = Fake::forks_and_hangs, .signal_when = SignalWhen::ffmpeg_started,
       .signal_number = SIGQUIT},
      {.name = "ffmpeg_wrapped_without_exec", .set_up = S::fake_ffmpeg, .target = "",
       .options = video_1s, .environment = fake_path, .status = 0, .message = "",
       .expect = {{"old.mkv", After::video}}, .fake = Fake::wraps_without_exec},
      // A wrapper's helper left running is stopped with the wrapper.
      {.name = "ffmpeg_wrapper_leaves_a_helper", .set_up = S::fake_ffmpeg, .target = "",
       .options = video_1s, .environment = fake_path, .status = 0, .message = "",
       .expect = {{"old.mkv", After::video}}, .fake = Fake::leaves_a_helper},
      {.name = "ffprobe_hangs", .set_up = S::fake_ffmpeg, .target = "", .options = video_1s,
       .environment = fake_path_stall_2, .status = 1, .message = "ffprobe took more than 2 s",
       .expect = {{"old.mkv", After::unchanged}}, .fake = Fake::ffprobe_hangs},
      // The read-back lets nothing short through: a frame, a quarter second of sound, the
      // whole sound.
      {.name = "video_one_frame_short", .set_up = S::fake_ffmpeg, .target = "",
       .options = video_1s, .environment = {"PATH=@/bin:/usr/bin:/bin", "FAKE_ARGS=-vf select=lt(n\\,9)"},
       .status = 1, .message = "holds 9 of the 10 frames sent",
       .expect = {{"old.mkv", After::unchanged}}, .fake = Fake::adds_arguments},
      {.name = "mkv_sound_a_quarter_second_short", .set_up = S::fake_ffmpeg, .target = "",
       .options = video_1s, .environment = {"PATH=@/bin:/usr/bin:/bin", "FAKE_ARGS=-af atrim=end=0.75"},
       .status = 1, .message = "does not read back", .expect = {{"old.mkv", After::unchanged}},
       .fake = Fake::adds_arguments},
      {.name = "mp4_sound_a_quarter_second_short", .set_up = S::fake_ffmpeg, .target = "",
       .options = {"-o", "@/v.mp4", "--seconds", "1", "--fps", "10"},
       .environment = {"PATH=@/bin:/usr/bin:/bin", "FAKE_ARGS=-af atrim=end=0.75", "FAKE_ONLY_WITH=aac"},
       .status = 1, .message = "does not read back", .expect = {{"v.mp4", After::absent}},
       .fake = Fake::adds_arguments},
      {.name = "video_without_sound", .set_up = S::fake_ffmpeg, .target = "",
       .options = video_1s, .environment = {"PATH=@/bin:/usr/bin:/bin", "FAKE_ARGS=-an"},
       .status = 1, .message = "one video and one audio stream",
       .expect = {{"old.mkv", After::unchanged}}, .fake = Fake::adds_arguments},
      // All or nothing to the end: whatever fails while the outputs take their names,
      // and whatever someone does to a name meanwhile, every old file stays as it was.
      {.name = "second_rename_fails", .set_up = S::fake_ffmpeg, .target = "a.wav",
       .options = {"-o", "@/old.mkv", "--wav", "@/a.wav", "--seconds", "1", "--fps", "10"},
       .environment = fake_path, .status = 1, .message = "a.wav: Input/output error",
       .expect = {{"old.mkv", After::unchanged}, {"a.wav", After::unchanged}},
       .fake = Fake::wraps_without_exec, .fault = "renameat2:2:5"},
      // The folder's flush after the swaps (the first flush is the journal's).
      {.name = "folder_flush_fails", .set_up = S::fake_ffmpeg, .target = "a.wav",
       .options = {"-o", "@/old.mkv", "--wav", "@/a.wav", "--seconds", "1", "--fps", "10"},
       .environment = fake_path, .status = 1, .message = "Input/output error",
       .expect = {{"old.mkv", After::unchanged}, {"a.wav", After::unchanged}},
       .fake = Fake::wraps_without_exec, .fault = "fsync_folder:2:5"},
      // A filesystem that cannot exchange two names (EINVAL): the old file is kept under a
      // second name while the new one is renamed over it; all or none still.
      {.name = "no_exchange_on_this_filesystem", .set_up = S::fake_ffmpeg, .target = "a.wav",
       .options = {"-o", "@/old.mkv", "--wav", "@/a.wav", "--seconds", "1", "--fps", "10"},
       .environment = fake_path, .status = 0, .message = "",
       .expect = {{"old.mkv", After::video}, {"a.wav", After::wav_20_frames}},
       .fake = Fake::wraps_without_exec, .fault = "renameat2:0:22"},
      {.name = "no_exchange_and_a_failing_rename", .set_up = S::fake_ffmpeg, .target = "a.wav",
       .options = {"-o", "@/old.mkv", "--wav", "@/a.wav", "--seconds", "1", "--fps", "10"},
       .environment = {"PATH=@/bin:/usr/bin:/bin", "SWARMSONG_NO_EXCHANGE=1"}, .status = 1,
       .message = "Input/output error",
       .expect = {{"old.mkv", After::unchanged}, {"a.wav", After::unchanged}},
       .fake = Fake::wraps_without_exec, .fault = "rename:2:5"},
      // The record of the swaps cannot be rewritten as decided (its third rename: the
      // record, the marker, then the decision): the set is not decided, so it goes back,
      // and the next capture finds nothing of it to undo.
      {.name = "decision_cannot_be_written", .set_up = S::fake_ffmpeg, .target = "a.wav",
       .options = {"-o", "@/old.mkv", "--wav", "@/a.wav", "--seconds", "1", "--fps", "10"},
       .environment = {"PATH=@/bin:/usr/bin:/bin", "SWARMSONG_FAIL_NAME=.journal"}, .status = 1,
       .message = "Input/output error",
       .expect = {{"old.mkv", After::unchanged}, {"a.wav", After::unchanged}},
       .fake = Fake::wraps_without_exec, .fault = "rename:3:5"},
      // Old frames are old files like any: a video that cannot take its name leaves them.
      {.name = "old_frames_stay_when_the_video_cannot_take_its_name",
       .set_up = S::old_frames_and_video, .target = "",
       .options = {"-o", "@/old.mkv", "--frames", "@/frames", "--seconds", "0.5", "--fps", "10"},
       .environment = {"SWARMSONG_FAIL_NAME=old.mkv"}, .status = 1, .message = "No space left on device",
       .expect = {{"old.mkv", After::unchanged}, {"frames/frame_000000.png", After::unchanged},
                  {"frames/frame_000004.png", After::unchanged}},
       .fault = "renameat2:1:28"},
      // A frame's name taken by someone while the frames are drawn (at the first frame's
      // flush, before the tenth is drawn) is theirs: left alone, and no frame named.
      {.name = "a_file_put_at_a_frames_name_meanwhile", .set_up = S::nothing, .target = "",
       .options = {"--frames", "@/f", "--seconds", "1", "--fps", "10"}, .environment = {},
       .status = 1, .message = "frame_000009.png: another file took its place",
       .expect = {{"f/frame_000009.png", After::newer_file}, {"f/frame_000000.png", After::absent}},
       .fault = "fsync:1:put:@/f/frame_000009.png"},
      // Someone's file takes a name at the very moment of its exchange: it goes back to its
      // name untouched, and nothing else is replaced.
      {.name = "a_newer_file_takes_a_name_at_its_exchange", .set_up = S::fake_ffmpeg, .target = "a.wav",
       .options = {"-o", "@/old.mkv", "--wav", "@/a.wav", "--seconds", "1", "--fps", "10"},
       .environment = fake_path, .status = 1, .message = "a.wav: another file took its place",
       .expect = {{"old.mkv", After::unchanged}, {"a.wav", After::newer_file}},
       .fake = Fake::wraps_without_exec, .fault = "renameat2:2:put:@/a.wav"},
      {.name = "a_folder_takes_a_name_meanwhile", .set_up = S::fake_ffmpeg, .target = "a.wav",
       .options = {"-o", "@/old.mkv", "--wav", "@/a.wav", "--seconds", "1", "--fps", "10"},
       .environment = fake_path, .status = 1, .message = "another file took its place",
       .expect = {{"old.mkv", After::unchanged}, {"a.wav", After::folder}},
       .fake = Fake::waits_for_the_test, .during = During::folder_replaces_target},
      {.name = "a_newer_file_takes_a_name_meanwhile", .set_up = S::fake_ffmpeg, .target = "a.wav",
       .options = {"-o", "@/old.mkv", "--wav", "@/a.wav", "--seconds", "1", "--fps", "10"},
       .environment = fake_path, .status = 1, .message = "a.wav: another file took its place",
       .expect = {{"old.mkv", After::unchanged}, {"a.wav", After::newer_file}},
       .fake = Fake::waits_for_the_test, .during = During::newer_file_replaces_target},
      {.name = "made_immutable_meanwhile", .set_up = S::fake_ffmpeg, .target = "a.wav",
       .options = {"-o", "@/old.mkv", "--wav", "@/a.wav", "--seconds", "1", "--fps", "10"},
       .environment = fake_path, .status = 1, .message = "marked immutable",
       .expect = {{"old.mkv", After::unchanged}, {"a.wav", After::unchanged}},
       .fake = Fake::waits_for_the_test, .during = During::target_made_immutable},
      // New files get the mode the umask gives, as any program's would.
      {.name = "new_files_under_umask_022", .set_up = S::nothing, .target = "",
       .options = {"-o", "@/n.mkv", "--wav", "@/n.wav", "--seconds", "1", "--fps", "10"},
       .environment = {}, .status = 0, .message = "",
       .expect = {{"n.mkv", After::video, 0644}, {"n.wav", After::wav_20_frames, 0644}},
       .streams = {.umask = 022}},
      {.name = "new_files_under_umask_027", .set_up = S::nothing, .target = "",
       .options = {"--frames", "@/f", "--wav", "@/n.wav", "--seconds", "1", "--fps", "5"},
       .environment = {}, .status = 0, .message = "",
       .expect = {{"n.wav", After::wav_20_frames, 0640}, {"f", After::png_frames}, {"f/frame_000004.png", After::present, 0640}},
       .streams = {.umask = 027}},
      // A folder the capture made for a failed run goes again when nothing of it is kept.
      {.name = "folders_made_for_a_failed_run", .set_up = S::precious_file, .target = "old.mkv",
       .options = {"-o", "@/old.mkv", "--wav", "@/a.wav", "--frames", "@/nf/deeper", "--stems", "@/ns",
                   "--seconds", "1"},
       .environment = {}, .status = 1, .message = "File too large",
       .expect = {{"a.wav", After::absent}, {"old.mkv", After::unchanged}, {"nf", After::absent},
                  {"ns", After::absent}},
       .streams = {.file_size_limit = 16384}},
      // Players and browsers take H.264 in 4:2:0 only, in a .mov too.
      {"mov_for_players", S::nothing, "", {"-o", "@/v.mov", "--seconds", "1", "--fps", "10"}, {}, 0, "",
       {{"v.mov", After::video_for_players}}},
      {"mp4_for_players", S::nothing, "", {"-o", "@/v.mp4", "--seconds", "1", "--fps", "10"}, {}, 0, "",
       {{"v.mp4", After::video_for_players}}},
      // An MP4 streamed can be played as it comes: in fragments, its index first.
      {.name = "mp4_into_fifo", .set_up = S::fifo_with_reader, .target = "out.mp4",
       .options = {"-o", "@/out.mp4", "--seconds", "1", "--fps", "10"}, .environment = {},
       .status = 0, .message = "", .expect = {{"out.mp4", After::unchanged}},
       .stream_bytes = 1000, .stream_is_video = true},
      {.name = "mp4_into_socket", .set_up = S::socket_with_reader, .target = "out.mp4",
       .options = {"-o", "@/out.mp4", "--seconds", "1", "--fps", "10"}, .environment = {},
       .status = 0, .message = "", .expect = {{"out.mp4", After::unchanged}},
       .stream_bytes = 1000, .stream_is_video = true},
      // With core files allowed (ulimit -c unlimited), Ctrl-\ still leaves none.
      {.name = "quit_leaves_no_core_file", .set_up = S::fake_ffmpeg, .target = "",
       .options = {"-o", "@/old.mkv", "--wav", "@/a.wav", "--seconds", "2", "--fps", "10"},
       .environment = fake_path, .status = -1, .message = "interrupted",
       .expect = {{"old.mkv", After::unchanged}, {"a.wav", After::absent}},
       .fake = Fake::forks_and_hangs, .streams = {.core_files = true},
       .signal_when = SignalWhen::ffmpeg_started, .signal_number = SIGQUIT},
      // A container whose files cannot be checked is refused before anything is drawn, not
      // after the whole render.
      {.name = "transport_stream_refused_up_front", .set_up = S::nothing, .target = "",
       .options = {"-o", "@/v.ts", "--wav", "@/a.wav", "--seconds", "30"}, .environment = {},
       .status = 2, .message = "cannot be read back",
       .expect = {{"v.ts", After::absent}, {"a.wav", After::absent}}, .before_rendering = true},
      {.name = "m2ts_refused_up_front", .set_up = S::nothing, .target = "",
       .options = {"-o", "@/v.M2TS", "--seconds", "30"}, .environment = {}, .status = 2,
       .message = "use .mp4", .expect = {{"v.M2TS", After::absent}}, .before_rendering = true},
      // --from takes only what says it is the span asked for, and undamaged.
      {.name = "from_another_span", .set_up = S::lossless_source, .target = "src.mkv",
       .options = {"--from", "@/src.mkv", "-o", "@/v.mp4", "--seconds", "2", "--fps", "10"},
       .environment = {}, .status = 1,
       .message = "src.mkv holds frames 0 to 9, not the frames 0 to 19 asked for",
       .expect = {{"v.mp4", After::absent}, {"src.mkv", After::unchanged}}},
      {.name = "from_another_rate", .set_up = S::lossless_source, .target = "src.mkv",
       .options = {"--from", "@/src.mkv", "-o", "@/v.mp4", "--seconds", "1", "--fps", "20"},
       .environment = {}, .status = 1, .message = "holds 10 frames per second, not the 20",
       .expect = {{"v.mp4", After::absent}, {"src.mkv", After::unchanged}}},
      {.name = "from_a_damaged_clip", .set_up = S::damaged_source, .target = "src.mkv",
       .options = {"--from", "@/src.mkv", "-o", "@/v.mp4", "--seconds", "1", "--fps", "10"},
       .environment = {}, .status = 1, .message = "cannot read",
       .expect = {{"v.mp4", After::absent}, {"src.mkv", After::unchanged}}},
      // Whoever reads the plan, the help or the version must be told when it did not all
      // arrive.
      {.name = "plan_into_a_full_disk", .set_up = S::nothing, .target = "",
       .options = {"--plan", "--seconds", "30"}, .environment = {}, .status = 1,
       .message = "cannot write to stdout", .expect = {}, .before_rendering = true,
       .streams = {.out = StdoutSetUp::dev_full}},
      {.name = "help_into_a_full_disk", .set_up = S::nothing, .target = "",
       .options = {"--help"}, .environment = {}, .status = 1,
       .message = "cannot write to stdout", .expect = {}, .before_rendering = true,
       .streams = {.out = StdoutSetUp::dev_full}},
      {.name = "version_into_closed_stdout", .set_up = S::nothing, .target = "",
       .options = {"--version"}, .environment = {}, .status = 1,
       .message = "stdout: it is closed", .expect = {},
       .streams = {.out = StdoutSetUp::closed}},
      {.name = "plan_into_closed_stdout", .set_up = S::nothing, .target = "",
       .options = {"--plan", "--seconds", "30"}, .environment = {}, .status = 1,
       .message = "stdout: it is closed", .expect = {}, .before_rendering = true,
       .streams = {.out = StdoutSetUp::closed}},
  };
  return cases;
}
std::string with_folder(const std::string& text, const fs::path& dir) {
  const auto at = text.find('@');
  return at == std::string::npos ? text : text.substr(0, at) + dir.string() + text.substr(at + 1);
}

// Reads everything a capture writes into a FIFO or a socket, as a consumer would.
struct Reader {
  std::thread thread;
  std::string bytes;
  ~Reader() {
    if (thread.joinable()) thread.join();
  }
};

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

std::string fake_body(Fake fake) {
  // Each notes that it started, for a test that signals the capture then.
  const std::string started = "touch \"$(dirname \"$0\")/../started\"\n";
  switch (fake) {
    case Fake::writes_nothing: return started + "cat >/dev/null; exit 0";
    case Fake::writes_two_bytes:
      return started + "for last; do :; done\ncat >/dev/null\nprintf xx > \"${last#file:}\"";
    case Fake::cuts_the_file_short:
      return started + "for last; do :; done\n/usr/bin/ffmpeg \"$@\" || exit\n"
                       "f=${last#file:}; truncate -s $(($(stat -c %s \"$f\") / 2)) \"$f\"";
    case Fake::cuts_every_file_short:
      return started + "/usr/bin/ffmpeg \"$@\" || exit\nfor a; do case $a in file:*) "
                       "f=${a#file:}; truncate -s $(($(stat -c %s \"$f\") / 2)) \"$f\";; esac; done";
    case Fake::drops_frames:  // a filter before the output keeps the first five
      return started + "for a; do shift; [ \"$a\" = \"${a#file:}\" ] || "
                       "set -- \"$@\" -vf 'select=lt(n\\,5)'; set -- \"$@\" \"$a\"; done\n"
                       "exec /usr/bin/ffmpeg \"$@\"";
    case Fake::fails: return started + "echo 'cannot encode' >&2; exit 1";
    case Fake::hangs: return started + "exec sleep 1000";
    case Fake::hangs_at_the_end: return started + "cat >/dev/null; exec sleep 1000";
    case Fake::forks_and_hangs: return started + "sleep 1000";
    case Fake::wraps_without_exec: return started + "/usr/bin/ffmpeg \"$@\"";
    case Fake::adds_arguments:  // before the output, the last argument; with $FAKE_ONLY_WITH,
                                // only to a command that has that argument
      return started + "[ -z \"$FAKE_ONLY_WITH\" ] || case \" $* \" in *\" $FAKE_ONLY_WITH \"*) ;; "
                       "*) exec /usr/bin/ffmpeg \"$@\";; esac\n"
                       "n=$#; for a; do shift; n=$((n - 1)); [ $n -gt 0 ] || "
                       "set -- \"$@\" $FAKE_ARGS; set -- \"$@\" \"$a\"; done\n"
                       "exec /usr/bin/ffmpeg \"$@\"";
    case Fake::waits_for_the_test:
      return started + "i=0; while [ ! -e \"$(dirname \"$0\")/../acted\" ] && [ $i -lt 1200 ]; do "
                       "sleep 0.1; i=$((i + 1)); done\nexec /usr/bin/ffmpeg \"$@\"";
    case Fake::leaves_a_helper:
      return started + "sleep 1000 </dev/null >/dev/null 2>&1 &\n/usr/bin/ffmpeg \"$@\"";
    case Fake::ffprobe_hangs: return started + "exec sleep 1000";
    case Fake::not_runnable:
    case Fake::none: break;
  }
  return started;
}

// Marks a file immutable (chattr +i) or clears the mark; false where the filesystem or
// the user cannot.
bool set_immutable(const fs::path& path, bool on) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  int flags = 0;
  bool done = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  if (fd >= 0) close(fd);
  return done;
}

// Sets the folder up for a case; false when this machine cannot (a test not run as root).
bool prepare(const HostileCase& c, const fs::path& dir, Reader& reader) {
  const fs::path path = dir / c.target;
  switch (c.set_up) {
    case SetUp::nothing:
      break;
    case SetUp::precious_file:
    case SetUp::precious_file_0640:
      write_file(path, precious);
      if (c.set_up == SetUp::precious_file_0640) chmod(path.c_str(), 0640);
      break;
    case SetUp::fifo_with_reader:
      mkfifo(path.c_str(), 0644);
      reader.thread = std::thread([path, &reader] {
        std::ifstream in(path, std::ios::binary);
        reader.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      });
      break;
    case SetUp::socket_with_reader: {
      const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
      if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
          listen(listener, 1) != 0) {
        return false;
      }
      reader.thread = std::thread([listener, &reader] {
        const int peer = accept(listener, nullptr, nullptr);
        std::array<char, 65536> buffer;
        for (ssize_t n; (n = read(peer, buffer.data(), buffer.size())) > 0;) {
          reader.bytes.append(buffer.data(), static_cast<std::size_t>(n));
        }
        close(peer);
        close(listener);
      });
      break;
    }
    case SetUp::link_to_file:
      write_file(dir / "target.wav", precious);
      fs::create_symlink("target.wav", path);
      break;
    case SetUp::link_to_nowhere:
      fs::create_symlink("nowhere/none.wav", path);
      break;
    case SetUp::link_to_stdout:
      fs::create_symlink("/dev/stdout", path);
      break;
    case SetUp::block_device:
      if (mknod(path.c_str(), S_IFBLK | 0600, makedev(7, 200)) != 0) return false;
      break;
    case SetUp::frames_with_link:
      write_file(dir / "outside.txt", precious);
      fs::create_directories(dir / "frames");
      fs::create_symlink(dir / "outside.txt", dir / "frames" / frame_name(3));
      write_file(dir / "frames" / frame_name(99), precious);  // another capture's frame
      break;
    case SetUp::small_disk:
    case SetUp::disk_filling_late:
      fs::create_directories(dir / "small");
      // The late case: room for most of the video (about 470 KiB), not all of it.
      if (mount("tmpfs", (dir / "small").c_str(), "tmpfs", 0,
                c.set_up == SetUp::small_disk ? "size=1m" : "size=404k") != 0) {
        return false;
      }
      if (c.set_up == SetUp::disk_filling_late) write_file(dir / "small" / "v.mp4", precious);
      break;
    case SetUp::fake_ffmpeg: {
      write_file(dir / "old.mkv", precious);
      if (*c.target != '\0') write_file(path, precious);
      if (c.during == During::target_made_immutable) {
        // Tried now, so that a machine that cannot skips the case.
        if (!set_immutable(path, true) || !set_immutable(path, false)) return false;
      }
      fs::create_directories(dir / "bin");
      const fs::path fake = dir / "bin" / (c.fake == Fake::ffprobe_hangs ? "ffprobe" : "ffmpeg");
      write_file(fake, "#!/bin/sh\n" + fake_body(c.fake) + "\n");
      chmod(fake.c_str(), c.fake == Fake::not_runnable ? 0644 : 0755);
      break;
    }
    case SetUp::immutable_beside_video:
      write_file(dir / "old.mkv", precious);
      write_file(path, precious);
      if (!set_immutable(path, true)) return false;
      break;
    case SetUp::immutable_frame:
      fs::create_directories(dir / "frames");
      write_file(dir / "frames" / frame_name(2), precious);
      if (!set_immutable(dir / "frames" / frame_name(2), true)) return false;
      break;
    case SetUp::old_frames_and_video:
      write_file(dir / "old.mkv", precious);
      fs::create_directories(dir / "frames");
      for (int n = 0; n < 5; ++n) write_file(dir / "frames" / frame_name(n), precious);
      break;
    case SetUp::lossless_source:
    case SetUp::damaged_source: {
      if (run_capture({"-o", path.string(), "--seconds", "1", "--fps", "10"}, {}, dir).status != 0) {
        return false;
      }
      if (c.set_up == SetUp::damaged_source) {
        std::string bytes = read_text(path);
        for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 4000; ++i) bytes[i] ^= 0x5a;
        std::ofstream(path, std::ios::binary) << bytes;
      }
      break;
    }
    case SetUp::sticky_folder:
      if (geteuid() != 0) return false;  // the file must be someone else's
      fs::create_directories(path.parent_path());
      chmod(dir.c_str(), 0755);
      chmod(path.parent_path().c_str(), 01777);
      write_file(path, precious);
      break;
  }
  return true;
}

struct Snapshot {
  bool exists = false;
  mode_t mode = 0;
  std::string content;
  std::string link;  // where a symbolic link points
};

Snapshot snapshot(const fs::path& path) {
  Snapshot s;
  struct stat st {};
  s.exists = lstat(path.c_str(), &st) == 0;
  s.mode = st.st_mode;
  if (s.exists && S_ISREG(st.st_mode)) s.content = read_text(path);
  if (s.exists && S_ISLNK(st.st_mode)) s.link = fs::read_symlink(path).string();
  return s;
}

// The live processes whose parent is this one: orphans come here, as this test reaps
// them (the dead first, so only what still runs is found).
std::vector<pid_t> children() {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_text(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int parent = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2 &&
        parent == getpid() && state != 'Z') {
      found.push_back(std::stoi(pid));
    }
  }
  return found;
}

std::vector<std::string> temporary_names(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(".swarmsong-", 0) == 0) found.push_back(entry.path().string());
  }
  return found;
}

class Hostile : public Capture, public ::testing::WithParamInterface<HostileCase> {
 protected:
  static void SetUpTestSuite() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
  void TearDown() override {
    umount2((dir / "small").c_str(), MNT_DETACH);
    // A file marked immutable could not be removed with the folder.
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (entry.is_regular_file()) set_immutable(entry.path(), false);
    }
    Capture::TearDown();
  }
};

// ffprobe's streams in a file, as "video,audio," or the like.
std::string stream_types(const fs::path& file, const fs::path& scratch) {
  const Outcome o = run({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "stream=codec_type",
                         "-of", "csv=p=0", file.string()},
                        {}, scratch);
  std::string types = o.out;
  std::replace(types.begin(), types.end(), '\n', ',');
  return types;
}

// Each stream's codec (with the picture's pixel format) and the container's names, as
// "h264,yuv420p,aac,mov,mp4,...".
std::string stream_codecs(const fs::path& file, const fs::path& scratch) {
  const Outcome o = run({"/usr/bin/ffprobe", "-v", "error", "-show_entries",
                         "stream=codec_name,pix_fmt:format=format_name", "-of", "csv=p=0", file.string()},
                        {}, scratch);
  std::string text = o.out;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::replace(text.begin(), text.end(), '\n', ',');
  text.erase(std::remove(text.begin(), text.end(), '"'), text.end());
  return text;
}

TEST_P(Hostile, LeavesOthersFilesAloneAndTellsTheTruth) {
  const HostileCase& c = GetParam();
  Reader reader;
  if (!prepare(c, dir, reader)) GTEST_SKIP() << "this machine cannot set up " << c.name;
  std::map<std::string, Snapshot> before;
  for (const Expect& e : c.expect) before[e.name] = snapshot(dir / e.name);
  const Snapshot dev_null = snapshot("/dev/null");
  const Snapshot dev_stdout = snapshot("/dev/stdout");

  std::vector<std::string> argv = {SWARMSONG_CAPTURE};
  if (c.streams.user >= 0) {
    // Another user may not reach the build (a checkout under /root, say): it runs a copy
    // in the test's folder, which it can reach.
    fs::create_directories(dir / "program");
    fs::copy_file(SWARMSONG_CAPTURE, dir / "program" / "swarmsong-capture");
    chmod((dir / "program").c_str(), 0755);
    argv[0] = (dir / "program" / "swarmsong-capture").string();
  }
  std::vector<std::string> environment;
  for (const std::string& o : c.options) argv.push_back(with_folder(o, dir));
  for (const std::string& e : c.environment) environment.push_back(with_folder(e, dir));
  const fs::path probe_log = dir / "rendered.log";
  if (c.before_rendering) {
    environment.push_back(std::string("LD_PRELOAD=") + SWARMSONG_RENDER_PROBE);
    environment.push_back("SWARMSONG_RENDER_LOG=" + probe_log.string());
  }
  if (*c.fault != '\0') {
    const std::string fault = c.fault;
    const auto colon = fault.find(':');
    const auto second = fault.find(':', colon + 1);
    environment.push_back(std::string("LD_PRELOAD=") + SWARMSONG_RENDER_PROBE);
    environment.push_back("SWARMSONG_FAIL_CALL=" + fault.substr(0, colon));
    environment.push_back("SWARMSONG_FAIL_AT=" + fault.substr(colon + 1, second - colon - 1));
    environment.push_back("SWARMSONG_FAIL_ERRNO=" + with_folder(fault.substr(second + 1), dir));
  }
  const pid_t pid = start(argv, environment, dir, c.streams);
  if (c.during != During::nothing) {
    for (int waited = 0; waited < 600 && !fs::exists(dir / "started"); ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const fs::path target = dir / c.target;
    switch (c.during) {
      case During::folder_replaces_target:
        fs::remove(target);
        fs::create_directory(target);
        break;
      case During::newer_file_replaces_target:
        fs::remove(target);
        write_file(target, newer);
        break;
      case During::target_made_immutable:
        set_immutable(target, true);
        break;
      case During::nothing:
        break;
    }
    write_file(dir / "acted", "");
  }
  if (c.signal_when == SignalWhen::ffmpeg_started) {
    // Generous: on a loaded machine the start can take long; the run ends either way.
    for (int waited = 0; waited < 600 && !fs::exists(dir / "started"); ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  } else if (c.signal_when == SignalWhen::soon) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  if (c.signal_when != SignalWhen::never) kill(pid, c.signal_number);
  const Outcome o = finish(pid, dir);
  if (reader.thread.joinable()) reader.thread.join();
  fs::remove(dir / "started");
  fs::remove(dir / "acted");

  if (c.status < 0) {
    EXPECT_EQ(o.signal, c.signal_number) << "status " << o.status << ": " << o.err;
  } else {
    EXPECT_EQ(o.status, c.status) << o.err;
  }
  const std::string first_line = o.err.substr(0, o.err.find('\n'));
  if (*c.message == '\0') {
    // A success says what it wrote, in one line, but never into an output on stdout.
    const std::string told = "swarmsong-capture: wrote ";
    if (c.stdout_bytes == 0 && !o.err.empty()) {
      EXPECT_EQ(o.err.rfind(told, 0), 0U) << o.err;
      EXPECT_EQ(o.err, first_line + "\n") << "one line";
    } else {
      EXPECT_EQ(o.err, "");
    }
  } else {
    EXPECT_NE(first_line.find(c.message), std::string::npos) << o.err;
    EXPECT_EQ(o.err, first_line + "\n") << "one line";
    EXPECT_EQ(first_line.find(".swarmsong-"), std::string::npos) << "names a temporary file: " << first_line;
  }
  if (c.before_rendering) {
    EXPECT_EQ(read_text(probe_log), "") << "drew or started something before it failed";
    fs::remove(probe_log);
  }
  EXPECT_TRUE(temporary_names(dir).empty()) << temporary_names(dir)[0];
  // Orphans come to this process; give a straggler a moment to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(children().empty()) << "a process was left behind";
  EXPECT_TRUE(S_ISCHR(snapshot("/dev/null").mode)) << "/dev/null is no longer a device";
  EXPECT_EQ(snapshot("/dev/null").mode, dev_null.mode);
  EXPECT_EQ(snapshot("/dev/stdout").link, dev_stdout.link) << "/dev/stdout was replaced";

  for (const Expect& e : c.expect) {
    const fs::path path = dir / e.name;
    const Snapshot now = snapshot(path);
    if (e.mode != 0) {
      EXPECT_EQ(now.mode & 07777, e.mode) << e.name;
    }
    switch (e.after) {
      case After::absent:
        EXPECT_FALSE(now.exists) << e.name;
        break;
      case After::unchanged:
        EXPECT_EQ(now.mode, before[e.name].mode) << e.name;
        EXPECT_EQ(now.content, before[e.name].content) << e.name;
        break;
      case After::wav_20_frames: {
        SF_INFO info;
        EXPECT_EQ(read_wav(path, info), fresh_render(22050)) << e.name;
        EXPECT_EQ(now.mode & 0777, before[e.name].exists ? before[e.name].mode & 0777 : now.mode & 0777)
            << e.name << " lost its permission bits";
        break;
      }
      case After::same_link:
        EXPECT_TRUE(S_ISLNK(now.mode)) << e.name;
        EXPECT_EQ(now.link, before[e.name].link) << e.name;
        break;
      case After::video:
        EXPECT_TRUE(S_ISREG(now.mode)) << e.name;
        EXPECT_EQ(stream_types(path, dir), "video,audio,") << e.name;
        break;
      case After::video_for_players: {
        EXPECT_EQ(stream_codecs(path, dir), "h264,yuv420p,aac,mov,mp4,m4a,3gp,3g2,mj2") << e.name;
        // The speed the encoder was asked for, as x264 records its settings in the file:
        // superfast's motion search (a slower preset makes captures crawl, a faster one
        // files much larger).
        const std::string bytes = read_text(path);
        const auto options = bytes.find("options: ");
        ASSERT_NE(options, std::string::npos) << e.name << " records no encoder settings";
        const std::string settings = bytes.substr(options, bytes.find('\0', options) - options);
        EXPECT_NE(settings.find(" me=dia subme=1 "), std::string::npos) << settings;
        EXPECT_NE(settings.find(" ref=1 "), std::string::npos) << settings;
        break;
      }
      case After::present:
        EXPECT_TRUE(S_ISREG(now.mode)) << e.name;
        break;
      case After::newer_file:
        EXPECT_EQ(now.content, newer) << e.name;
        break;
      case After::folder:
        EXPECT_TRUE(S_ISDIR(now.mode)) << e.name;
        break;
      case After::lossless_video:
        EXPECT_EQ(stream_codecs(path, dir), "ffv1,bgr0,flac,matroska,webm") << e.name;
        break;
      case After::png_frames:
        for (const auto& entry : fs::directory_iterator(path)) {
          EXPECT_TRUE(entry.is_regular_file() && !entry.is_symlink()) << entry.path();
          if (entry.path().filename() == frame_name(99)) {
            EXPECT_EQ(read_text(entry.path()), precious) << "another frame was touched";
            continue;
          }
          int w = 0;
          int h = 0;
          EXPECT_EQ(read_png(entry.path(), w, h).size(), std::size_t{width * height * 3})
              << entry.path();
        }
        break;
    }
  }
  // What went into a FIFO or a socket is the whole output: a WAV exactly, a video more
  // than a little.
  if (c.stream_is_video) {
    write_file(dir / "streamed", reader.bytes);
    EXPECT_EQ(stream_types(dir / "streamed", dir), "video,audio,") << "what the reader got";
  }
  if (c.streams.core_files) {
    for (const auto& entry : fs::directory_iterator(dir)) {
      EXPECT_NE(entry.path().filename().string().rfind("core", 0), 0u) << entry.path();
    }
  }
  if (c.stream_bytes == wav_bytes) {
    EXPECT_EQ(reader.bytes.size(), wav_bytes);
  } else if (c.stream_bytes != 0) {
    EXPECT_GE(reader.bytes.size(), c.stream_bytes);
  }
  if (c.stdout_bytes != 0) {
    EXPECT_EQ(o.out.size(), c.stdout_bytes) << "the output goes where stdout went";
  }
  if (c.streams.out == StdoutSetUp::file_after_head ||
      c.streams.out == StdoutSetUp::appending_after_head) {
    EXPECT_EQ(o.out.substr(0, 5), head_line) << "what stdout held before was overwritten";
    EXPECT_GT(o.out.size(), 5u) << "nothing was written after it";
  }
  if (c.counts_frames) {
    const fs::path folder = dir / "small" / "frames";
    const std::size_t frames =
        fs::exists(folder) ? static_cast<std::size_t>(std::distance(fs::directory_iterator(folder),
                                                                    fs::directory_iterator()))
                           : 0;
    EXPECT_NE(first_line.find("(" + std::to_string(frames) + " frames written to"), std::string::npos)
        << "the count must be of the complete frames, " << frames << ": " << first_line;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Hostile, ::testing::ValuesIn(hostile_cases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Signals at random early moments: whatever the timing, the run ends by the signal or
// completes, and leaves no temporary file and no process.
TEST_F(Capture, SignalAtAnyMomentLeavesNoTemporaryFileAndNoProcess) {
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::mt19937 random(20261213);
  std::uniform_int_distribution<int> delay_ms(0, 700);
  const int signals[] = {SIGTERM, SIGINT, SIGHUP};
  for (int run = 0; run < 15; ++run) {
    const fs::path work = dir / ("run" + std::to_string(run));
    fs::create_directories(work);
    const pid_t pid = start({SWARMSONG_CAPTURE, "-o", (work / "v.mkv").string(), "--wav",
                             (work / "a.wav").string(), "--frames", (work / "f").string(),
                             "--seconds", "1", "--fps", "20"},
                            {}, dir);
    const int wait = delay_ms(random);
    const int s = signals[run % 3];
    std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    kill(pid, s);
    const Outcome o = finish(pid, dir);
    EXPECT_TRUE(o.signal == s || o.status == 0)
        << "run " << run << " after " << wait << " ms: status " << o.status << ", " << o.err;
    EXPECT_TRUE(temporary_names(work).empty()) << "run " << run << " after " << wait << " ms";
    // Orphans would be this process's children now; give a straggler a moment to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(children().empty()) << "run " << run << " after " << wait << " ms left a process";
  }
}

// Killed outright at random moments (SIGKILL, as the out-of-memory killer does): no
// cleaning up is possible, and still no name is left on anything unfinished.
TEST_F(Capture, KilledAtAnyMomentLeavesNoNameOnAnythingUnfinished) {
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::mt19937 random(20261214);
  std::uniform_int_distribution<int> delay_ms(0, 2500);
  for (int run = 0; run < 8; ++run) {
    const fs::path work = dir / ("run" + std::to_string(run));
    fs::create_directories(work);
    const pid_t pid = start({SWARMSONG_CAPTURE, "-o", (work / "v.mp4").string(), "--wav",
                             (work / "a.wav").string(), "--frames", (work / "f").string(),
                             "--seconds", "1", "--fps", "20"},
                            {}, dir);
    const int wait = delay_ms(random);
    std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    kill(pid, SIGKILL);
    finish(pid, dir);
    // ffmpeg, orphaned, ends when its input does; generous, for a loaded machine.
    for (int waited = 0; waited < 600 && !children().empty(); ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const std::string when = "run " + std::to_string(run) + " killed after " + std::to_string(wait) + " ms";
    // Killed before its commit point, it leaves nothing: its watcher removes the hidden
    // files it made (the finished frames among them).
    const std::vector<std::string> left = temporary_names(work);
    const bool journal_left = std::any_of(left.begin(), left.end(), [](const std::string& name) {
      return name.size() > 8 && name.substr(name.size() - 8) == ".journal";
    });
    if (!journal_left) {
      EXPECT_TRUE(left.empty()) << when << ": " << left[0];
    }
    // Killed while the files took their names, it leaves hidden ones (finished files, or
    // old ones kept aside): the next capture into those folders clears them.
    if (!temporary_names(work).empty() && fs::exists(work / "f")) {
      const Outcome next = run_capture({"--wav", (work / "next.wav").string(), "--frames",
                                        (work / "f").string(), "--seconds", "0.05", "--fps", "20"},
                                       {}, dir);
      EXPECT_EQ(next.status, 0) << when << ": " << next.err;
      fs::remove(work / "next.wav");
    }
    EXPECT_TRUE(temporary_names(work).empty()) << when << ": " << temporary_names(work)[0];
    if (fs::exists(work / "a.wav")) {
      SF_INFO info;
      EXPECT_EQ(read_wav(work / "a.wav", info), fresh_render(22050)) << when;
    }
    if (fs::exists(work / "v.mp4")) {
      EXPECT_EQ(stream_types(work / "v.mp4", dir), "video,audio,") << when;
    }
    if (fs::exists(work / "f")) {
      for (const auto& entry : fs::directory_iterator(work / "f")) {
        int w = 0;
        int h = 0;
        EXPECT_EQ(read_png(entry.path(), w, h).size(), std::size_t{width * height * 3}) << when;
      }
    }
  }
}

// How the commit's fault sweep puts its fault in: the call fails, the call fails and
// then so does every exchange or rename that would undo it, or the capture is killed at
// the call as a machine stops there.
enum class FaultKind { failing, failing_then_undo_failing, killed };

struct SweepMode {
  bool exchange;  // false: a filesystem that cannot exchange two names
  FaultKind kind;
  bool links = true;  // false: nor make a second link (nor an unnamed file), as FAT
};

void PrintTo(const SweepMode& m, std::ostream* out) {
  *out << (m.exchange ? "exchange" : m.links ? "no_exchange" : "no_links") << "_"
       << (m.kind == FaultKind::failing ? "failing" : m.kind == FaultKind::killed ? "killed" : "failing_twice");
}

class CommitSweep : public Capture, public ::testing::WithParamInterface<SweepMode> {
 protected:
  static void SetUpTestSuite() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
};

// The names in a folder that are not hidden ones.
std::vector<std::string> visible_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(".swarmsong-", 0) != 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Which set a WAV and five stems in two folders hold: "old", "new" or "a mix".
std::string which_set(const fs::path& work) {
  const std::vector<std::string> stems = visible_names(work / "st");
  const bool old_wav = read_text(work / "a.wav") == precious;
  const bool old_melody = read_text(work / "st" / "melody.wav") == precious;
  if (old_wav && old_melody && stems == std::vector<std::string>{"melody.wav"}) return "old";
  if (!old_wav && !old_melody && stems.size() == 5) {
    SF_INFO info{};
    const std::vector<std::int16_t> samples = read_wav(work / "a.wav", info);
    if (!samples.empty() && samples == fresh_render(static_cast<std::int64_t>(samples.size()))) return "new";
  }
  return "a mix";
}

// Where a capture killed at some call stopped, read from its journals and names: "making"
// (no journal, the old set), "recording" (an undecided record, no name changed),
// "swapping" (an undecided record and a name changed), "decided" (a decided record).
std::string state_left(const fs::path& work) {
  bool record = false;
  bool decided = false;
  for (const std::string& name : temporary_names(work)) {
    if (name.size() < 8 || name.substr(name.size() - 8) != ".journal") continue;
    const std::string text = read_text(name);
    if (text.find(std::string("\0record\0", 8)) == std::string::npos) continue;
    record = true;
    decided = decided || text.find(std::string("\0decided\0", 9)) != std::string::npos;
  }
  if (!record) return which_set(work) == "old" ? "making" : "done";
  if (decided) return "decided";
  return which_set(work) == "old" ? "recording" : "swapping";
}

// The old set or the new one, never a mix: a WAV and five stems (six names in two
// folders) replaced while the Nth rename, link, flush or removal fails (then, in one mode,
// whatever would undo it fails too), or the capture is killed there as a machine stops.
// A failure leaves every old file as it was and no hidden name, unless its message says
// what the next capture puts right; a success leaves the new set and no hidden name at
// once. The next captures into the two folders, in either order, finish what is left:
// after each, the names show the old set or the new one, and after both no hidden name
// is left and no line says something could not be done.
TEST_P(CommitSweep, EveryFaultLeavesTheOldSetOrTheNew) {
  const SweepMode mode = GetParam();
  const bool killed = mode.kind == FaultKind::killed;
  // Where the filesystem cannot exchange two names, the old files are kept under second
  // names (links) instead, with renames and links of their own.
  const std::vector<std::string> calls = {"linkat", "renameat2", "fsync", "fsync_folder",
                                          "link",   "rename",    "unlink"};
  std::map<std::string, int> outcomes;
  int faults = 0;
  for (const std::string& call : calls) {
    for (int n = 1;; ++n) {
      bool all_done = false;
      // A killed run is cleared in both orders: the record's folder first, then the other.
      for (int order = 0; order < (killed ? 2 : 1); ++order) {
        const std::string when = call + " " + std::to_string(n) + " " +
                                 ::testing::PrintToString(mode) + (order == 1 ? ", stems first" : "");
        const fs::path work = dir / "work";
        fs::remove_all(work);
        fs::create_directories(work / "st");
        std::ofstream(work / "a.wav") << precious;
        std::ofstream(work / "st" / "melody.wav") << precious;
        // Without links, a filesystem has no unnamed files either.
        const std::string preload = std::string(SWARMSONG_RENDER_PROBE) +
                                    (mode.links ? "" : std::string(":") + SWARMSONG_NO_UNNAMED_FILES);
        std::vector<std::string> environment = {
            "LD_PRELOAD=" + preload, "SWARMSONG_FAIL_CALL=" + call,
            "SWARMSONG_FAIL_AT=" + std::to_string(n),
            killed ? "SWARMSONG_FAIL_ERRNO=kill" : "SWARMSONG_FAIL_ERRNO=5",
            mode.exchange ? "SWARMSONG_NO_EXCHANGE" : "SWARMSONG_NO_EXCHANGE=1",
            mode.links ? "SWARMSONG_NO_LINKS" : "SWARMSONG_NO_LINKS=1"};
        if (mode.kind == FaultKind::failing_then_undo_failing) {
          // What puts an old file back fails; what removes a journal still works, so that a
          // journal removed too early shows.
          environment.push_back("SWARMSONG_FAIL_THEN=renameat2,rename");
        }
        const Outcome o = run_capture({"--wav", (work / "a.wav").string(), "--stems",
                                       (work / "st").string(), "--seconds", "0.2"},
                                      environment, dir);
        if (o.status == 0) {
          // Fewer calls than n: every fault point has been tried.
          EXPECT_EQ(which_set(work), "new") << when;
          EXPECT_TRUE(temporary_names(work).empty()) << when << ": " << temporary_names(work)[0];
          all_done = true;
          break;
        }
        ASSERT_LT(n, 60) << when;
        ++faults;
        const bool promised = o.err.find("the next capture into") != std::string::npos;
        const bool new_in_place = o.err.find("the new files") != std::string::npos;
        std::string outcome;
        if (killed) {
          EXPECT_EQ(o.signal, SIGKILL) << when << ": " << o.err;
          // Its watcher clears what it made before any journal: let it finish first.
          for (int waited = 0; waited < 600 && !children().empty(); ++waited) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
          outcome = "killed while " + state_left(work);
        } else {
          EXPECT_EQ(o.status, 1) << when;
          EXPECT_NE(o.err.find("Input/output error"), std::string::npos) << when << ": " << o.err;
          outcome = new_in_place ? "failed after the commit point"
                    : promised   ? "failed, an old file to put back"
                                 : "failed, all back";
          if (!new_in_place && !promised) {
            EXPECT_EQ(which_set(work), "old") << when << ": " << o.err;
          }
          if (!promised && mode.kind == FaultKind::failing) {
            EXPECT_TRUE(temporary_names(work).empty()) << when << ": " << temporary_names(work)[0];
          }
        }
        ++outcomes[outcome];
        const std::vector<fs::path> folders =
            order == 0 ? std::vector<fs::path>{work, work / "st"} : std::vector<fs::path>{work / "st", work};
        for (const fs::path& folder : folders) {
          const Outcome next = run_capture({"--wav", (folder / "next.wav").string(), "--seconds", "0.1"}, {}, dir);
          EXPECT_EQ(next.status, 0) << when << ": " << next.err;
          EXPECT_EQ(next.err.find("could not"), std::string::npos) << when << ": " << next.err;
          EXPECT_EQ(next.err.find("as it is"), std::string::npos) << when << ": " << next.err;
          fs::remove(folder / "next.wav");
          EXPECT_NE(which_set(work), "a mix") << when << ", cleared in " << folder;
        }
        EXPECT_TRUE(temporary_names(work).empty()) << when << ": " << temporary_names(work)[0];
        if (!killed) {
          EXPECT_EQ(which_set(work), new_in_place ? "new" : "old") << when << ": " << o.err;
        }
        EXPECT_EQ(visible_names(work), (std::vector<std::string>{"a.wav", "st"})) << when;
      }
      if (all_done) break;
    }
  }
  for (const auto& [outcome, count] : outcomes) std::cout << count << " x " << outcome << "\n";
  std::cout << faults << " faults\n";
  // Every state of the commit is reached by some fault.
  if (killed) {
    for (const char* state : {"making", "recording", "swapping", "decided"}) {
      EXPECT_GT(outcomes["killed while " + std::string(state)], 0) << state;
    }
  } else {
    EXPECT_GT(outcomes["failed, all back"], 0);
    EXPECT_GT(outcomes["failed after the commit point"], 0);
    if (mode.kind == FaultKind::failing_then_undo_failing) {
      EXPECT_GT(outcomes["failed, an old file to put back"], 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, CommitSweep,
    ::testing::Values(SweepMode{true, FaultKind::failing}, SweepMode{true, FaultKind::failing_then_undo_failing},
                      SweepMode{true, FaultKind::killed}, SweepMode{false, FaultKind::failing},
                      SweepMode{false, FaultKind::failing_then_undo_failing},
                      SweepMode{false, FaultKind::killed}, SweepMode{false, FaultKind::failing, false},
                      SweepMode{false, FaultKind::killed, false}),
    [](const auto& param_info) { return ::testing::PrintToString(param_info.param); });

// A WAV and a stem replaced by a capture killed as it swaps the stem in (its second
// renameat2): the WAV is swapped, the record says undecided, the old files are kept aside.
void kill_while_swapping(const fs::path& work, const fs::path& scratch) {
  fs::create_directories(work / "st");
  std::ofstream(work / "a.wav") << precious;
  std::ofstream(work / "st" / "melody.wav") << precious;
  const Outcome killed = run_capture(
      {"--wav", (work / "a.wav").string(), "--stems", (work / "st").string(), "--seconds", "0.2"},
      {std::string("LD_PRELOAD=") + SWARMSONG_RENDER_PROBE, "SWARMSONG_FAIL_CALL=renameat2",
       "SWARMSONG_FAIL_AT=2", "SWARMSONG_FAIL_ERRNO=kill"},
      scratch);
  ASSERT_EQ(killed.signal, SIGKILL) << killed.err;
}

// A damaged journal left by a capture that stopped in the middle (a number in it that is
// not one) is named and left as it is, with every hidden file of that capture: the next
// capture into the folder goes on, and touches none of it.
TEST_F(Capture, DamagedJournalIsNamedAndLeftWithItsFiles) {
  const fs::path work = dir / "work";
  ASSERT_NO_FATAL_FAILURE(kill_while_swapping(work, dir));
  std::vector<std::string> journals;
  for (const std::string& name : temporary_names(work)) {
    if (name.size() < 8 || name.substr(name.size() - 8) != ".journal") continue;
    if (fs::path(name).parent_path() != work) continue;
    // The first swap's inode field, after its hidden, backup and final names (the record
    // lists no swap).
    std::string text = read_text(name);
    std::size_t at = text.find(std::string("\0swap\0", 6));
    if (at == std::string::npos) continue;
    at += 6;
    for (int field = 0; field < 3; ++field) at = text.find('\0', at) + 1;
    text.replace(at, text.find('\0', at) - at, "x");
    std::ofstream(name, std::ios::binary | std::ios::trunc) << text;
    journals.push_back(name);
  }
  ASSERT_FALSE(journals.empty());
  std::vector<std::string> left = temporary_names(work);
  std::sort(left.begin(), left.end());
  const std::string wav = read_text(work / "a.wav");
  const Outcome next = run_capture({"--wav", (work / "next.wav").string(), "--seconds", "0.1"}, {}, dir);
  EXPECT_EQ(next.status, 0) << next.err;
  for (const std::string& journal : journals) {
    EXPECT_NE(next.err.find(journal + " as it is"), std::string::npos) << next.err;
  }
  std::vector<std::string> after = temporary_names(work);
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, left) << "a file of the damaged journal's capture was touched";
  EXPECT_EQ(read_text(work / "a.wav"), wav);
}

// What a capture killed in the middle of replacing a WAV and a stem left (the WAV swapped,
// the record undecided), tampered with before the next capture: another user's file at
// the record's name, a journal that names a file outside its folder, journals copied into
// another folder, the user's own new file at the WAV's name, a FIFO at a journal's name,
// the stems' folder moved, the record gone. The next capture goes on and ends 0, names
// what it leaves in a line, and removes, renames or overwrites nothing.
struct Tampering {
  const char* name;
  bool needs_root;
  const char* told;  // in the next capture's lines
  // Folders (under the test's) where not even a hidden file may change: those of a set of
  // which a journal was refused. Elsewhere the capture's own hidden files may be cleared;
  // the user's files never change anywhere.
  std::vector<std::string> frozen;
};

class LeftoversTamperedWith : public Capture, public ::testing::WithParamInterface<Tampering> {
 protected:
  static void SetUpTestSuite() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
};

void PrintTo(const Tampering& t, std::ostream* out) { *out << t.name; }

// The journals under a folder (not below it), the record or the markers.
std::vector<fs::path> journals_in(const fs::path& folder, bool records) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(".swarmsong-", 0) != 0 || name.size() < 8 || name.substr(name.size() - 8) != ".journal") continue;
    const bool record = read_text(entry.path()).find(std::string("\0record\0", 8)) != std::string::npos;
    if (record == records) found.push_back(entry.path());
  }
  return found;
}

// Every name under a folder with what it holds (a FIFO as "fifo"), to show nothing changed.
std::map<std::string, std::string> everything_under(const fs::path& folder) {
  std::map<std::string, std::string> all;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const fs::file_status st = fs::symlink_status(entry.path());
    all[entry.path().string()] = fs::is_regular_file(st) ? read_text(entry.path())
                                 : fs::is_fifo(st)       ? "fifo"
                                                         : "folder";
  }
  return all;
}

TEST_P(LeftoversTamperedWith, NothingIsActedOnAndEachIsNamed) {
  const Tampering t = GetParam();
  if (t.needs_root && geteuid() != 0) GTEST_SKIP() << "needs root to make another user's file";
  const std::string case_name = t.name;
  const fs::path work = dir / "work";
  fs::create_directories(dir / "elsewhere");
  std::ofstream(dir / "elsewhere" / "outside.txt") << precious;
  ASSERT_NO_FATAL_FAILURE(kill_while_swapping(work, dir));
  for (int waited = 0; waited < 600 && !children().empty(); ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(journals_in(work, true).size(), 1u);
  ASSERT_EQ(journals_in(work, false).size(), 1u);
  const fs::path record = journals_in(work, true)[0];
  const fs::path marker = journals_in(work, false)[0];
  fs::path next_into = work;  // the folder the next capture writes into

  if (case_name == "another_users_record") {
    // Someone else's file at the record's name, saying the set was decided.
    std::string text = read_text(record);
    const std::size_t at = text.find(std::string("\0undecided\0", 11));
    ASSERT_NE(at, std::string::npos);
    text.replace(at + 1, 9, "decided");
    fs::remove(record);
    std::ofstream(record, std::ios::binary) << text;
    fs::permissions(record, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_EQ(chown(record.c_str(), 65534, 65534), 0);
  } else if (case_name == "journal_names_a_file_elsewhere") {
    // The marker's first swap names ../elsewhere/outside.txt as its final name.
    std::string text = read_text(marker);
    std::size_t at = text.find(std::string("\0swap\0", 6));
    ASSERT_NE(at, std::string::npos);
    at += 6;
    for (int field = 0; field < 2; ++field) at = text.find('\0', at) + 1;
    text.replace(at, text.find('\0', at) - at, "../elsewhere/outside.txt");
    std::ofstream(marker, std::ios::binary | std::ios::trunc) << text;
  } else if (case_name == "journals_copied_into_another_folder") {
    // As an archive or a sync would bring them: every hidden file beside a file of that name.
    fs::create_directories(dir / "copy");
    std::ofstream(dir / "copy" / "a.wav") << precious;
    for (const auto& entry : fs::directory_iterator(work)) {
      if (entry.path().filename().string().rfind(".swarmsong-", 0) != 0) continue;
      fs::copy_file(entry.path(), dir / "copy" / entry.path().filename());
      fs::permissions(dir / "copy" / entry.path().filename(), fs::perms::owner_read | fs::perms::owner_write);
    }
    next_into = dir / "copy";
  } else if (case_name == "users_new_file_at_the_name") {
    // The user removed the new a.wav and saved a file of their own there, under the same
    // inode number where the filesystem gives it again.
    struct stat st {};
    ASSERT_EQ(stat((work / "a.wav").c_str(), &st), 0);
    fs::remove(work / "a.wav");
    for (int tries = 0; tries < 20; ++tries) {
      std::ofstream(work / "a.wav") << precious;
      struct stat now {};
      if (stat((work / "a.wav").c_str(), &now) == 0 && now.st_ino == st.st_ino) break;
      fs::rename(work / "a.wav", dir / ("spare" + std::to_string(tries)));
    }
  } else if (case_name == "fifo_at_a_journal") {
    fs::remove(marker);
    ASSERT_EQ(mkfifo(marker.c_str(), 0600), 0);
  } else if (case_name == "folder_moved") {
    fs::rename(work / "st", dir / "moved");
    next_into = dir / "moved";
  } else if (case_name == "record_gone") {
    // As a filesystem emptied and mounted again would leave it.
    fs::remove(record);
  }
  const std::map<std::string, std::string> before = everything_under(dir);
  const Outcome next = run({"timeout", "60", SWARMSONG_CAPTURE, "--wav", (next_into / "next.wav").string(),
                            "--seconds", "0.1"},
                           {}, dir);
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_NE(next.err.find(t.told), std::string::npos) << next.err;
  EXPECT_EQ(next.err.find("put back"), std::string::npos) << next.err;
  EXPECT_EQ(next.err.find("removed"), std::string::npos) << next.err;
  EXPECT_EQ(next.err.find("had decided"), std::string::npos) << next.err;
  std::map<std::string, std::string> after = everything_under(dir);
  for (auto name = after.begin(); name != after.end();) {
    const bool made_by_next = name->first.find("/next") != std::string::npos;
    name = made_by_next ? after.erase(name) : std::next(name);
  }
  const auto checked = [&](const std::string& name) {
    const fs::path path(name);
    if (path.filename().string().rfind(".swarmsong-", 0) != 0) return true;
    const fs::path folder = fs::relative(path.parent_path(), dir);
    return std::find(t.frozen.begin(), t.frozen.end(), folder.string()) != t.frozen.end();
  };
  for (const auto& [name, content] : before) {
    if (!checked(name)) continue;
    EXPECT_TRUE(after.count(name) == 1 && after[name] == content) << name << " was changed or removed\n" << next.err;
  }
  for (const auto& [name, content] : after) {
    if (checked(name)) {
      EXPECT_EQ(before.count(name), 1u) << name << " was made";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LeftoversTamperedWith,
    ::testing::Values(
        Tampering{"another_users_record", true, "cannot be found or used", {"work", "work/st"}},
        Tampering{"journal_names_a_file_elsewhere", false, "not a journal this version of the tool can read",
                  {"work", "work/st", "elsewhere"}},
        Tampering{"journals_copied_into_another_folder", false, "moved or copied since?", {"copy", "work", "work/st"}},
        Tampering{"users_new_file_at_the_name", false,
                  "it is not the file a capture that stopped in the middle put there", {"work"}},
        Tampering{"fifo_at_a_journal", false, "it is not a regular file", {"work", "work/st"}},
        Tampering{"folder_moved", false, "moved or copied since?", {"work", "moved"}},
        Tampering{"record_gone", false, "cannot be found or used", {"work", "work/st"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A journal of the earlier format, which named files anywhere by path, is named and left:
// the file it names and the journal stay as they are.
TEST_F(Capture, JournalOfTheEarlierFormatIsNamedAndLeft) {
  const fs::path earlier = dir / ".swarmsong-0badf00d-4242-abcdef.journal";
  std::ofstream(dir / "outside.txt") << precious;
  const std::string text = std::string("swarmsong-capture journal 2\0record\0swap\0", 40) +
                           (dir / "outside.txt").string() + std::string("\0end\0", 5);
  std::ofstream(earlier, std::ios::binary) << text;
  fs::permissions(earlier, fs::perms::owner_read | fs::perms::owner_write);
  const Outcome o = run_capture({"--wav", (dir / "next.wav").string(), "--seconds", "0.1"}, {}, dir);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find(earlier.string() + " as it is"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("earlier version of the tool"), std::string::npos) << o.err;
  EXPECT_EQ(read_text(dir / "outside.txt"), precious);
  EXPECT_EQ(read_text(earlier), text);
}

// Two captures into one folder at once, the second in a process namespace of its own
// where the machine allows (as root, as a sandbox would run it): the second takes nothing
// of the first, which is still running, for a leftover, and the first ends well.
TEST_F(Capture, ACaptureRunningBesideAnotherIsLeftAlone) {
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  const fs::path frames = dir / "f";
  const pid_t first = start({SWARMSONG_CAPTURE, "--frames", frames.string(), "--seconds", "3", "--fps", "10",
                             "--wav", (dir / "first.wav").string()},
                            {}, dir);
  // Once the first has finished frames under hidden names.
  bool hidden_frames = false;
  for (int waited = 0; waited < 1200 && !hidden_frames; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(frames, error)) {
      const std::string name = entry.path().filename().string();
      hidden_frames = hidden_frames || (name.rfind(".swarmsong-", 0) == 0 && name.find(".png") != std::string::npos);
    }
  }
  ASSERT_TRUE(hidden_frames);
  std::vector<std::string> second = {SWARMSONG_CAPTURE, "--wav", (frames / "second.wav").string(), "--seconds", "0.1"};
  const bool own_namespace = geteuid() == 0 && run({"unshare", "-p", "-f", "--mount-proc", "true"}, {}, dir).status == 0;
  if (own_namespace) second.insert(second.begin(), {"unshare", "-p", "-f", "--mount-proc"});
  const Outcome beside = run(second, {}, dir);
  EXPECT_EQ(beside.status, 0) << beside.err;
  EXPECT_EQ(beside.err.find("removed"), std::string::npos) << beside.err;
  EXPECT_EQ(beside.err.find("put back"), std::string::npos) << beside.err;
  const Outcome o = finish(first, dir);
  EXPECT_EQ(o.status, 0) << o.err;
  int pngs = 0;
  for (const auto& entry : fs::directory_iterator(frames)) pngs += entry.path().extension() == ".png";
  EXPECT_EQ(pngs, 30) << (own_namespace ? "in another process namespace" : "in this one");
}

// Permissions as the system gives them: a new file in a folder with a default ACL gets
// what a file the shell makes there gets under the same umask; a file replaced keeps its
// ACL and its user attributes.
TEST_F(Capture, NewFilesGetTheFoldersAclAndReplacedOnesKeepTheirs) {
  if (run({"setfacl", "--version"}, {}, dir).status != 0) GTEST_SKIP() << "no setfacl (Debian's acl)";
  fs::create_directories(dir / "shared");
  ASSERT_EQ(run({"setfacl", "-d", "-m", "u:nobody:rw", (dir / "shared").string()}, {}, dir).status, 0);
  const auto acl_of = [](const fs::path& path) {
    std::string value(4096, '\0');
    const ssize_t n = getxattr(path.c_str(), "system.posix_acl_access", value.data(), value.size());
    return n < 0 ? std::string("none") : value.substr(0, static_cast<std::size_t>(n));
  };
  const auto mode_of = [](const fs::path& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
  };
  const Outcome o = run_capture({"--wav", (dir / "shared" / "new.wav").string(), "--seconds", "0.1"},
                                {}, dir, {.umask = 077});
  ASSERT_EQ(o.status, 0) << o.err;
  const mode_t mask = umask(077);
  const int fd = open((dir / "shared" / "shells.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
  umask(mask);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(acl_of(dir / "shared" / "new.wav"), acl_of(dir / "shared" / "shells.txt"));
  EXPECT_EQ(mode_of(dir / "shared" / "new.wav"), mode_of(dir / "shared" / "shells.txt"));

  const fs::path old = dir / "old.wav";
  std::ofstream(old) << precious;
  chmod(old.c_str(), 0640);
  ASSERT_EQ(run({"setfacl", "-m", "u:nobody:r", old.string()}, {}, dir).status, 0);
  const bool attributes = setxattr(old.c_str(), "user.note", "kept", 4, 0) == 0;
  const std::string acl = acl_of(old);
  const mode_t mode = mode_of(old);
  const Outcome replaced = run_capture({"--wav", old.string(), "--seconds", "0.1"}, {}, dir);
  ASSERT_EQ(replaced.status, 0) << replaced.err;
  EXPECT_NE(read_text(old), precious);
  EXPECT_EQ(acl_of(old), acl) << "the ACL was lost";
  EXPECT_EQ(mode_of(old), mode);
  if (attributes) {
    std::string value(16, '\0');
    const ssize_t n = getxattr(old.c_str(), "user.note", value.data(), value.size());
    EXPECT_EQ(n < 0 ? "" : value.substr(0, static_cast<std::size_t>(n)), "kept");
  }
}

// Each file is flushed to the disk before any name is given to it, and the folders after
// the names: a machine that stops can leave a name only on a complete file.
TEST_F(Capture, FilesAreFlushedBeforeTheyAreNamed) {
  const fs::path log = dir / "calls.log";
  std::ofstream(dir / "a.wav") << precious;
  const Outcome o = run_capture({"--wav", (dir / "a.wav").string(), "--stems", (dir / "st").string(),
                                 "--frames", (dir / "f").string(), "--seconds", "0.2", "--fps", "10"},
                                {std::string("LD_PRELOAD=") + SWARMSONG_RENDER_PROBE,
                                 "SWARMSONG_CALL_LOG=" + log.string()},
                                dir);
  ASSERT_EQ(o.status, 0) << o.err;
  // "fsync INODE FOLDER?", "link FROM TO" and "rename FROM TO", FROM's inode after it.
  std::ifstream in(log);
  std::set<std::string> flushed;
  int named = 0;
  bool folder_flushed_after_the_last_name = false;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string call;
    std::string inode;
    words >> call >> inode;
    if (call == "fsync") {
      flushed.insert(inode);
      std::string folder;
      if (words >> folder) folder_flushed_after_the_last_name = true;
      continue;
    }
    ++named;
    folder_flushed_after_the_last_name = false;
    EXPECT_TRUE(flushed.count(inode) == 1) << "named before it was flushed: " << line;
  }
  EXPECT_GE(named, 2 + 6 + 2) << "the frames, the WAV and the stems";
  EXPECT_TRUE(folder_flushed_after_the_last_name);
}

}  // namespace
