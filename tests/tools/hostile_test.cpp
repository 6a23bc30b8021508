// swarmsong-capture in folders that hold other people's work, tried as an adversary
// would: devices, FIFOs and sockets at the output names, links among the frames, the
// same name twice, a full disk, awkward names, an ffmpeg that lies, fails or hangs, and
// signals at any moment. Nothing it was not asked to replace may change, no output may
// be reported that was lost, and no temporary file or process may stay behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <map>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"

namespace {

using namespace capture_test;

constexpr const char* precious = "someone's work\n";

// What a name in the test folder must be afterwards.
enum class After {
  absent,
  unchanged,      // as the set-up left it: content, kind and permission bits
  wav_20_frames,  // a WAV of one second at 22050 Hz (the length the cases capture)
  video,          // a non-empty regular file
  png_frames,     // a folder of complete PNG frames, none temporary
  same_link,      // the same symbolic link, pointing where it did
};

struct Expect {
  const char* name;
  After after;
};

struct HostileCase {
  const char* name;
  const char* setup;                     // see prepare()
  std::vector<std::string> options;      // "@" stands for the test's folder
  std::vector<std::string> environment;  // "@" too
  int status;
  const char* message;  // a part of stderr's first line; "" for a clean success
  std::vector<Expect> expect;
};

void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }

const std::string long_name = std::string(240, 'n') + ".mkv";  // NAME_MAX is 255

const std::vector<HostileCase>& hostile_cases() {
  static const std::vector<HostileCase> cases = {
      {"wav_into_dev_null", "", {"--wav", "/dev/null", "--seconds", "1"}, {}, 0, "", {}},
      {"wav_into_fifo", "fifo out.wav", {"--wav", "@/out.wav", "--seconds", "1"}, {}, 0, "",
       {{"out.wav", After::unchanged}}},
      {"video_into_fifo", "fifo out.mkv", {"-o", "@/out.mkv", "--seconds", "1", "--fps", "10"}, {}, 0,
       "", {{"out.mkv", After::unchanged}}},
      {"wav_into_socket", "socket out.wav", {"--wav", "@/out.wav", "--seconds", "1"}, {}, 0, "",
       {{"out.wav", After::unchanged}}},
      {"wav_into_stdout_redirected_to_a_file", "", {"--wav", "/dev/stdout", "--seconds", "1"}, {},
       0, "", {}},
      {"link_named_as_output", "link mine.wav", {"--wav", "@/mine.wav", "--seconds", "1"}, {}, 0, "",
       {{"mine.wav", After::same_link}, {"target.wav", After::wav_20_frames}}},
      {"block_device_refused", "block disk.wav", {"--wav", "@/disk.wav", "--seconds", "1"}, {}, 1,
       "block device", {{"disk.wav", After::unchanged}}},
      {"folder_as_wav", "", {"--wav", "@", "--seconds", "1"}, {}, 1, "it is a folder", {}},
      {"folder_as_video", "file keep.txt", {"-o", "@", "--wav", "@/a.wav", "--seconds", "30"}, {}, 1,
       "it is a folder", {{"a.wav", After::absent}, {"keep.txt", After::unchanged}}},
      {"link_among_frames", "frames_with_link",
       {"--frames", "@/frames", "--seconds", "1", "--fps", "10"}, {}, 0, "",
       {{"outside.txt", After::unchanged}, {"frames", After::png_frames}}},
      {"same_name_twice", "file same.mkv", {"-o", "@/same.mkv", "--wav", "@/same.mkv"}, {}, 2,
       "name the same file", {{"same.mkv", After::unchanged}}},
      {"same_file_two_names", "file a.wav", {"--wav", "@/a.wav", "-o", "@/./a.wav"}, {}, 2,
       "name the same file", {{"a.wav", After::unchanged}}},
      {"frames_folder_is_the_video", "", {"-o", "@/x", "--frames", "@/x", "--seconds", "30"}, {}, 2,
       "name the same file", {{"x", After::absent}}},
      {"disk_full_while_framing", "small_disk",
       {"--frames", "@/small/frames", "--seconds", "2", "--fps", "10"}, {}, 1,
       "No space left on device", {{"small/frames", After::png_frames}}},
      {"colon_in_video_name", "", {"-o", "@/2026-12-13T10:30.mkv", "--seconds", "1", "--fps", "10"},
       {}, 0, "", {{"2026-12-13T10:30.mkv", After::video}}},
      {"longest_name", "", {"-o", "@/" + long_name, "--seconds", "1", "--fps", "10"}, {}, 0, "",
       {{long_name.c_str(), After::video}}},
      {"replaced_file_keeps_its_mode", "file_0640 a.wav", {"--wav", "@/a.wav", "--seconds", "1"}, {},
       0, "", {{"a.wav", After::wav_20_frames}}},
      {"ffmpeg_writes_nothing", "fake_ffmpeg writes_nothing",
       {"-o", "@/old.mkv", "--wav", "@/a.wav", "--seconds", "1", "--fps", "10"},
       {"PATH=@/bin:/usr/bin:/bin"}, 1, "wrote nothing to",
       {{"old.mkv", After::unchanged}, {"a.wav", After::absent}}},
      {"ffmpeg_fails", "fake_ffmpeg fails", {"-o", "@/old.mkv", "--seconds", "1", "--fps", "10"},
       {"PATH=@/bin:/usr/bin:/bin"}, 1, "ffmpeg failed: cannot encode",
       {{"old.mkv", After::unchanged}}},
      {"ffmpeg_hangs", "fake_ffmpeg hangs", {"-o", "@/old.mkv", "--seconds", "1", "--fps", "10"},
       {"PATH=@/bin:/usr/bin:/bin", "SWARMSONG_CAPTURE_STALL_SECONDS=2"}, 1, "took no frame for 2 s",
       {{"old.mkv", After::unchanged}}},
      {"ffmpeg_hangs_at_the_end", "fake_ffmpeg hangs_at_the_end",
       {"-o", "@/old.mkv", "--seconds", "1", "--fps", "10"},
       {"PATH=@/bin:/usr/bin:/bin", "SWARMSONG_CAPTURE_STALL_SECONDS=2"}, 1,
       "did not finish within 2 s", {{"old.mkv", After::unchanged}}},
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

// Sets the folder up for a case; false when this machine cannot (a test not run as root).
bool prepare(const std::string& setup, const fs::path& dir, Reader& reader) {
  const std::string kind = setup.substr(0, setup.find(' '));
  const std::string name = setup.find(' ') == std::string::npos ? "" : setup.substr(setup.find(' ') + 1);
  const fs::path path = dir / name;
  if (kind == "file" || kind == "file_0640") {
    write_file(path, precious);
    if (kind == "file_0640") chmod(path.c_str(), 0640);
  } else if (kind == "fifo") {
    mkfifo(path.c_str(), 0644);
    reader.thread = std::thread([path, &reader] {
      std::ifstream in(path, std::ios::binary);
      reader.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    });
  } else if (kind == "socket") {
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
      for (ssize_t n; (n = read(peer, buffer.data(), buffer.size())) > 0;) reader.bytes.append(buffer.data(), static_cast<std::size_t>(n));
      close(peer);
      close(listener);
    });
  } else if (kind == "link") {
    write_file(dir / "target.wav", precious);
    fs::create_symlink("target.wav", path);
  } else if (kind == "block") {
    if (mknod(path.c_str(), S_IFBLK | 0600, makedev(7, 200)) != 0) return false;
  } else if (kind == "frames_with_link") {
    write_file(dir / "outside.txt", precious);
    fs::create_directories(dir / "frames");
    fs::create_symlink(dir / "outside.txt", dir / "frames" / frame_name(3));
    write_file(dir / "frames" / frame_name(99), precious);  // another capture's frame
  } else if (kind == "small_disk") {
    fs::create_directories(dir / "small");
    if (mount("tmpfs", (dir / "small").c_str(), "tmpfs", 0, "size=1m") != 0) return false;
  } else if (kind == "fake_ffmpeg") {
    write_file(dir / "old.mkv", precious);
    fs::create_directories(dir / "bin");
    const std::string body =
        name == "writes_nothing"   ? "cat >/dev/null; exit 0"
        : name == "fails"          ? "echo 'cannot encode' >&2; exit 1"
        : name == "hangs"          ? "exec sleep 1000"
                                   : "cat >/dev/null; exec sleep 1000";
    write_file(dir / "bin" / "ffmpeg", "#!/bin/sh\n" + body + "\n");
    chmod((dir / "bin" / "ffmpeg").c_str(), 0755);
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

// The processes whose parent is this one: orphans come here, as this test reaps them.
std::vector<pid_t> children() {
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
        parent == getpid()) {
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
    Capture::TearDown();
  }
};

TEST_P(Hostile, LeavesOthersFilesAloneAndTellsTheTruth) {
  const HostileCase& c = GetParam();
  Reader reader;
  if (!prepare(c.setup, dir, reader)) GTEST_SKIP() << "this machine cannot set up " << c.setup;
  std::map<std::string, Snapshot> before;
  for (const Expect& e : c.expect) before[e.name] = snapshot(dir / e.name);
  const Snapshot dev_null = snapshot("/dev/null");
  const Snapshot dev_stdout = snapshot("/dev/stdout");

  std::vector<std::string> options;
  std::vector<std::string> environment;
  for (const std::string& o : c.options) options.push_back(with_folder(o, dir));
  for (const std::string& e : c.environment) environment.push_back(with_folder(e, dir));
  const auto started = std::chrono::steady_clock::now();
  const Outcome o = run_capture(options, environment, dir);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (reader.thread.joinable()) reader.thread.join();

  EXPECT_EQ(o.status, c.status) << o.err;
  const std::string first_line = o.err.substr(0, o.err.find('\n'));
  if (*c.message == '\0') {
    EXPECT_EQ(o.err, "");
  } else {
    EXPECT_NE(first_line.find(c.message), std::string::npos) << o.err;
    EXPECT_EQ(o.err, first_line + "\n") << "one line";
    EXPECT_EQ(first_line.find(".swarmsong-"), std::string::npos) << "names a temporary file";
  }
  if (c.status != 0 && std::string(c.setup).rfind("fake_ffmpeg", 0) != 0 &&
      std::string(c.setup) != "small_disk") {
    // Rendering 30 s of frames takes far longer than this.
    EXPECT_LT(seconds, 5.0) << "a capture that is going to fail fails before it renders";
  }
  EXPECT_TRUE(temporary_names(dir).empty()) << temporary_names(dir)[0];
  EXPECT_TRUE(children().empty()) << "a process was left behind";
  EXPECT_TRUE(S_ISCHR(snapshot("/dev/null").mode)) << "/dev/null is no longer a device";
  EXPECT_EQ(snapshot("/dev/null").mode, dev_null.mode);
  EXPECT_EQ(snapshot("/dev/stdout").link, dev_stdout.link) << "/dev/stdout was replaced";

  for (const Expect& e : c.expect) {
    const fs::path path = dir / e.name;
    const Snapshot now = snapshot(path);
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
        EXPECT_GT(fs::file_size(path), 0u) << e.name;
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
  // What went into a FIFO or a socket is the whole output.
  if (std::string(c.setup).rfind("fifo out.wav", 0) == 0 || std::string(c.setup).rfind("socket", 0) == 0) {
    EXPECT_EQ(reader.bytes.size(), 44u + 2 * 22050);
  }
  if (std::string(c.name) == "wav_into_stdout_redirected_to_a_file") {
    EXPECT_EQ(o.out.size(), 44u + 2 * 22050) << "the WAV goes where stdout went";
  }
  if (std::string(c.setup) == "fifo out.mkv") {
    EXPECT_GT(reader.bytes.size(), 1000u);
  }
  if (std::string(c.name) == "disk_full_while_framing") {
    const std::size_t frames = static_cast<std::size_t>(std::distance(
        fs::directory_iterator(dir / "small" / "frames"), fs::directory_iterator()));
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

}  // namespace
