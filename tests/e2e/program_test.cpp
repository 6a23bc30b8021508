// The real swarmsong, each test on an X server of its own: how it ends, how it fails to
// start, the order it starts in, the samples it hands to SDL, and the test hooks that
// other tests rely on.
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "endings.hpp"
#include "harness.hpp"
#include "reference.hpp"
#include "synth/synth.hpp"

namespace e2e {
namespace {

using Lines = std::vector<std::string>;

// The calls the hooks recorded, without the display-list names (the GL's choice).
Lines recorded_calls(const std::string& path) {
  Lines calls = read_lines(path);
  for (auto& call : calls) {
    if (call.rfind("glGenLists ", 0) == 0) call = "glGenLists";
  }
  return calls;
}

// The audio request the piece is written for: 22050 Hz, AUDIO_S16LSB, mono, one score
// step of 4096 samples a buffer. Another rate or two channels would play the whole piece
// at another pitch and tempo.
const std::string audio_request = "SDL_OpenAudio freq=22050 format=0x8010 channels=1 samples=4096";

// The calls of a normal start, in order.
const Lines normal_start{"SDL_Init 0", "SDL_SetVideoMode ok", audio_request + " -> 0",
                         "SDL_PauseAudio 0", "glGenLists"};

// ---- Ending the program ----------------------------------------------------------------

class EndsWithStatusZero : public LoggedProgram, public testing::WithParamInterface<Ending> {};

TEST_P(EndsWithStatusZero, AfterAnOrderlyStop) {
  GetParam().end(x, window);
  EXPECT_EQ(program.wait_for_exit(), 0);
  Lines expected = normal_start;
  expected.push_back("SDL_CloseAudio");
  EXPECT_EQ(recorded_calls(calls), expected) << "start order, then the device closed at the end";
}

INSTANTIATE_TEST_SUITE_P(Program, EndsWithStatusZero, testing::ValuesIn(endings),
                         [](const auto& test) { return std::string(test.param.name); });

// SIGTERM and SIGINT end it as Escape does once it plays: the device closed, status 0.
class EndsOnAStopSignal : public LoggedProgram, public testing::WithParamInterface<StopSignal> {
 protected:
  static void SetUpTestSuite() { hand_sigint_on_at_its_default(); }

  // True once the frame loop draws. Frames alone do not tell: SDL shows the new window
  // with swaps of its own before the scene is set up, while a signal still ends the
  // program at once. A swap after the scene's lists were made is the loop's.
  bool playing() {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
      const Lines made = recorded_calls(calls);
      if (std::find(made.begin(), made.end(), "glGenLists") != made.end()) break;
      if (!program.running() || std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(support::poll_interval);
    }
    return x.wait_for_frames(program, window, 1);
  }
};

TEST_P(EndsOnAStopSignal, WithStatusZeroAfterAnOrderlyStop) {
  ASSERT_TRUE(playing()) << "it must be drawing when the signal comes";
  kill(program.pid(), GetParam().number);
  EXPECT_EQ(program.wait_for_exit(), 0);
  Lines expected = normal_start;
  expected.push_back("SDL_CloseAudio");
  EXPECT_EQ(recorded_calls(calls), expected) << "start order, then the device closed at the end";
}

// A frame stuck on a server that froze never comes back to look at the request: the
// program ends all the same, a few seconds later.
TEST_P(EndsOnAStopSignal, WithStatusZeroWhenItsXServerHasFrozen) {
  ASSERT_TRUE(playing()) << "it must be drawing when the server freezes";
  kill(server.pid(), SIGSTOP);
  kill(program.pid(), GetParam().number);
  EXPECT_EQ(program.wait_for_exit(), 0) << "-1: still running, stuck on the frozen server";
  kill(server.pid(), SIGCONT);  // the test's own client says goodbye to it
}

INSTANTIATE_TEST_SUITE_P(Program, EndsOnAStopSignal, testing::ValuesIn(stop_signals),
                         [](const auto& test) { return std::string(test.param.name); });

// Xlib's own answer to a lost server is exit(), whose atexit SDL_Quit then waits on the
// dead connection for ever; the piece must end at once with its own status instead.
TEST(Program, EndsWithStatusFourWhenItsXServerGoesAway) {
  XServer server;
  Program program{server.display(), {}};
  {
    XClient x{server.display()};
    const Window window = x.wait_for_window(program);
    ASSERT_NE(window, None) << "no window appeared; exit status " << program.wait_for_exit();
    ASSERT_TRUE(x.wait_for_frames(program, window, 2)) << "it must be drawing when the server goes";
  }
  server.stop();
  EXPECT_EQ(program.wait_for_exit(), 4) << "-1: still running after the server went";
}

TEST_F(LoggedProgram, KeepsRunningThroughOtherKeysAndMouse) {
  // Keys a user might try to quit with, each pressed and released, and the mouse.
  for (const KeySym key : {XK_q, XK_space, XK_Return, XK_BackSpace, XK_F10}) {
    x.press_and_release(key);
  }
  x.move_pointer(100, 100);
  x.move_pointer(540, 380);
  for (const unsigned button : {1u, 3u, 4u}) x.click(button);

  // The program takes one event a frame; some 20 were sent, so after 60 frames it has
  // looked at every one of them.
  const bool drew = x.wait_for_frames(program, window, 60);
  ASSERT_TRUE(program.running()) << "it ended, with status " << program.wait_for_exit();
  ASSERT_TRUE(drew) << "it stopped drawing";

  x.press_and_release(XK_Escape);
  EXPECT_EQ(program.wait_for_exit(), 0);
}

// SDL keeps only a small queue of waiting events and drops new ones while it is full, and
// the program takes one event a frame. A mouse moving faster than the frame rate must not
// crowd out the Escape press that comes in the middle of it.
TEST_F(LoggedProgram, EndsOnEscapeWhileTheMouseMoves) {
  // About a thousand motions a second for two seconds, far more than the program draws
  // frames, with Escape pressed halfway.
  for (int n = 0; n < 2000 && program.running(); ++n) {
    x.move_pointer(100 + n % 2 * 400, 100 + n % 3 * 100);
    if (n == 1000) x.press_and_release(XK_Escape);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(program.wait_for_exit(), 0) << "the Escape press was lost";
}

// ---- Failing to start ------------------------------------------------------------------

struct StartFailure {
  const char* name;
  std::vector<std::string> xvfb_options;
  std::vector<std::string> settings;
  int status;
  Lines calls;  // everything recorded, so what is missing is checked too
  bool no_display = false;  // no X server, no DISPLAY
};

constexpr bool without_display = true;

const StartFailure start_failures[] = {
    {"UnknownVideoDriver", {}, {"SDL_VIDEODRIVER=nonexistent"}, 1, {"SDL_Init -1"}},
    {"UnknownAudioDriver", {}, {"SDL_AUDIODRIVER=nonexistent"}, 1, {"SDL_Init -1"}},
    // SDL falls back on its offscreen driver, which shows nothing: stops before any
    // window, and before the music starts.
    {"NoDisplay", {}, {}, 1, {"SDL_Init 0"}, without_display},
    {"DisplayNotAnswering", {}, {"DISPLAY=unix:4242"}, 1, {"SDL_Init 0"}, without_display},
    // A driver that shows nothing, named by the user, is taken; this one has no GL.
    {"DummyVideoDriverChosen", {}, {"SDL_VIDEODRIVER=dummy"}, 3,
     {"SDL_Init 0", "SDL_SetVideoMode null"}, without_display},
    // No GL context: stops before the audio device is opened.
    {"XServerWithoutGlx", {"-extension", "GLX"}, {}, 3, {"SDL_Init 0", "SDL_SetVideoMode null"}},
    // No GL driver: Mesa turns to the X server for an indirect context, which Xvfb
    // refuses, and SDL's window set-up makes that request with no X error handler of its
    // own. Xlib's default handler then ends the program with status 1 from inside
    // SDL_SetVideoMode, so that call is never recorded.
    {"NoGlDriver", {}, {"LIBGL_DRIVERS_PATH=/nonexistent"}, 1, {"SDL_Init 0"}},
    // No audio device: stops before anything of the scene is built.
    {"AudioDeviceCannotOpen",
     {},
     {"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=/nonexistent-dir/audio"},
     2,
     {"SDL_Init 0", "SDL_SetVideoMode ok", audio_request + " -> -1"}},
};

void PrintTo(const StartFailure& failure, std::ostream* out) { *out << failure.name; }

class FailsToStart : public testing::TestWithParam<StartFailure> {};

TEST_P(FailsToStart, WithItsStatusAndNothingAfterTheFailure) {
  const StartFailure& failure = GetParam();
  std::optional<XServer> server;
  if (!failure.no_display) server.emplace(failure.xvfb_options);
  ScratchDir scratch;
  const std::string calls = scratch.file("calls");
  std::vector<std::string> settings = failure.settings;
  settings.push_back("SWARMSONG_HOOK_CALLS=" + calls);
  Program program(server ? server->display() : "", settings);

  EXPECT_EQ(program.wait_for_exit(), failure.status);
  EXPECT_EQ(recorded_calls(calls), failure.calls);
}

INSTANTIATE_TEST_SUITE_P(Program, FailsToStart, testing::ValuesIn(start_failures),
                         [](const auto& test) { return std::string(test.param.name); });

// Offscreen, unseen, is what a user who names the driver asks for: the piece starts as
// usual and draws.
TEST(Program, RunsOnAVideoDriverThatShowsNothingWhenTheUserChoosesIt) {
  ScratchDir scratch;
  const std::string calls = scratch.file("calls");
  const std::string frame = scratch.file("frame.rgba");
  Program program("", {"SDL_VIDEODRIVER=offscreen", "SWARMSONG_HOOK_CALLS=" + calls,
                       "SWARMSONG_HOOK_FRAME=2", "SWARMSONG_HOOK_FRAME_FILE=" + frame,
                       "SWARMSONG_HOOK_EXIT_AFTER_FRAME=1"});
  EXPECT_EQ(program.wait_for_exit(), 0);
  EXPECT_EQ(recorded_calls(calls), normal_start);
  EXPECT_EQ(file_size(frame), 640u * 480u * 4u) << "the third frame read back";
}

// ---- The samples handed to SDL ---------------------------------------------------------

TEST_F(LoggedProgram, HandsSdlTheReferenceSamples) {
  // Ten device buffers reach the echo of sample 38,400; the dummy driver asks for them
  // in real time, so this takes about two seconds.
  constexpr std::size_t wanted_samples = 10 * 4096;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (file_size(audio) < 2 * wanted_samples && program.running() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  x.press_and_release(XK_Escape);
  ASSERT_EQ(program.wait_for_exit(), 0);

  const std::vector<std::int16_t> captured = read_samples(audio);
  ASSERT_GE(captured.size(), wanted_samples);
  synth::Synth fresh;
  std::vector<std::int16_t> expected(captured.size());
  synth::render(fresh, expected.data(), static_cast<std::int32_t>(expected.size()));
  const auto [got, want] = std::mismatch(captured.begin(), captured.end(), expected.begin());
  EXPECT_TRUE(got == captured.end())
      << "first difference at clock " << (got - captured.begin()) << ": " << *got
      << " where a fresh synthesizer gives " << *want;

  int checked = 0;
  for (const auto& sample : reference::load(SWARMSONG_TEST_DATA "/audio.tsv").samples) {
    if (sample.clock >= static_cast<std::int64_t>(captured.size())) continue;
    EXPECT_EQ(captured[static_cast<std::size_t>(sample.clock)], sample.value)
        << "at clock " << sample.clock;
    ++checked;
  }
  EXPECT_GE(checked, 11) << "the reference samples at clocks 0 to 38,400";
}

// ---- The hooks other tests rely on -----------------------------------------------------

// With the clock faked, a frame depends on nothing but its number: two runs read back
// the same picture, and it is not blank.
TEST(TestHooks, FakeClockMakesAFrameRepeatable) {
  constexpr std::size_t frame_bytes = 640 * 480 * 4;
  std::vector<unsigned char> frames[2];
  for (auto& frame : frames) {
    XServer server;
    ScratchDir scratch;
    const std::string file = scratch.file("frame.rgba");
    Program program(server.display(),
                    {"SWARMSONG_HOOK_FPS=30", "SWARMSONG_HOOK_FRAME=12",
                     "SWARMSONG_HOOK_FRAME_FILE=" + file, "SWARMSONG_HOOK_EXIT_AFTER_FRAME=1"});
    ASSERT_EQ(program.wait_for_exit(), 0);
    frame = read_bytes(file);
    ASSERT_EQ(frame.size(), frame_bytes);
  }
  EXPECT_TRUE(frames[0] == frames[1]) << "frame 12 differs between two runs at 30 frames/s";
  const auto lit = std::count_if(frames[0].begin(), frames[0].end(),
                                 [](unsigned char channel) { return channel > 16; });
  EXPECT_GT(lit, 10000) << "frame 12 is nearly black";
}

// The faked clock itself, read by a probe in place of the program: the start tick is 0,
// then frame n reads floor(n * 1000 / F).
struct FakeClock {
  const char* fps;
  Lines ticks;
};

const FakeClock fake_clocks[] = {
    {"30", {"0", "0", "33", "66", "100", "133", "166", "200"}},
    {"23.976", {"0", "0", "41", "83", "125", "166", "208", "250"}},
    {"0.5", {"0", "0", "2000", "4000"}},
};

TEST(TestHooks, FakeClockTicksAtTheGivenFrameRate) {
  ScratchDir scratch;
  for (const FakeClock& clock : fake_clocks) {
    const std::string ticks = scratch.file(std::string("ticks-") + clock.fps);
    Program probe("", {std::string("SWARMSONG_HOOK_FPS=") + clock.fps},
                  {TICKS_PROBE, std::to_string(clock.ticks.size()), ticks});
    EXPECT_EQ(probe.wait_for_exit(), 0);
    EXPECT_EQ(read_lines(ticks), clock.ticks) << "at " << clock.fps << " frames/s";
  }
}

}  // namespace
}  // namespace e2e
