// The stream's loop. Its clock is the wall clock: slot n is due n / fps seconds after
// the start and always shows frame n of the piece, drawn or not, so that a slow machine
// or a lost connection never makes the stream fall behind the piece's real-time position.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <memory>
#include <thread>

#include <sys/statvfs.h>

#include "broadcast.hpp"
#include "common/drawing.hpp"
#include "common/interrupt.hpp"
#include "common/process.hpp"
#include "common/sound.hpp"
#include "common/span.hpp"
#include "common/yuv.hpp"
#include "hls_folder.hpp"
#include "key.hpp"
#include "offscreen/offscreen.hpp"
#include "pacing.hpp"
#include "page.hpp"
#include "site_rates.hpp"
#include "status.hpp"
#include "stream.hpp"
#include "synth/synth.hpp"

namespace live {
namespace {

using common::Clock;
using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A connection that has run this long counts as made: one that fails sooner, the first
// time, means the destination cannot be reached.
constexpr auto settled_after = seconds(5);
// The waits between tries after a drop: doubling from the first to the longest, which
// bounds how long the stream stays away after the server is back.
constexpr auto first_retry = seconds(1);
constexpr auto longest_retry = seconds(8);
// While it stays away, a line says so again at this interval at most.
constexpr auto retell_interval = std::chrono::minutes(10);
// More than this behind the clock, the stream was held (stopped, suspended, stalled), not
// only slow: it starts again on time rather than sending what is late.
constexpr auto most_behind = seconds(1);
// While all is well, a line at this interval says how the stream goes.
constexpr auto report_interval = std::chrono::hours(1);
// The frames drawn are counted over this window to tell whether the machine keeps up.
constexpr auto rate_window = seconds(10);
// The sound goes this far ahead of the pictures: ffmpeg reads a packet of sound (1024
// samples) before it takes a picture, and a picture larger than its pipe would otherwise
// wait on sound that waits on it.
constexpr std::int64_t sound_lead = synth::sample_rate / 10;

// ffmpeg's HLS writer goes on when the disk is full, listing empty segments in the
// playlist; so the room left is watched, and the stream is stopped, and tried again like a
// dropped connection, while less is left than this many segments take.
constexpr int least_room_in_segments = 3;
// The room is looked at this often.
constexpr auto room_check_interval = seconds(1);

std::int64_t segment_bytes(const Picture& picture) {
  return (video_bits_per_second(picture.width, picture.height, picture.fps) + audio_bits_per_second) *
         keyframe_seconds / 8;
}

// Why the disk under the HLS folder cannot take the next segments, or "" while it can.
std::string no_room(int folder, std::int64_t least_bytes) {
  struct statvfs room {};
  if (fstatvfs(folder, &room) != 0) return "";
  const auto left = static_cast<std::int64_t>(room.f_bavail) * static_cast<std::int64_t>(room.f_frsize);
  if (left >= least_bytes) return "";
  return "the disk is full: less than " + std::to_string(least_bytes / 1024) +
         " kB left, the room of " + std::to_string(least_room_in_segments) + " segments";
}

double as_seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string one_decimal(double value) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%.1f", value);
  return text.data();
}

// Every line told passes through here, cleaned of the secrets: the key and the URL's
// password.
// The wall clock's time when the steady clock read then: the date and time, local.
std::string clock_time(Clock::time_point then) {
  const auto wall = std::chrono::system_clock::now() -
                    duration_cast<std::chrono::system_clock::duration>(Clock::now() - then);
  const std::time_t t = std::chrono::system_clock::to_time_t(wall);
  std::tm local{};
  std::array<char, 64> text{};
  if (localtime_r(&t, &local) == nullptr || std::strftime(text.data(), text.size(), "%Y-%m-%d %H:%M:%S %Z", &local) == 0) {
    return "?";
  }
  return text.data();
}

// What the stream has done, for the hourly line.
struct Tally {
  std::int64_t sent = 0;      // frames sent
  std::int64_t repeated = 0;  // of them, the frame before sent again: not drawn in time
  std::int64_t missed = 0;    // slots not sent at all: while the stream was away or held
};

class Teller {
 public:
  Teller(std::optional<std::string> key, const Destination& destination)
      : key_(std::move(key)), destination_(destination) {}
  void say(const std::string& line) const {
    std::cerr << program_name << ": " << clean(line) << std::endl;
  }
  [[noreturn]] void fail(const std::string& line, Status status) const {
    throw failure(clean(line), status);
  }

 private:
  std::string clean(const std::string& line) const {
    return without_key(without_password(line, destination_), key_);
  }
  std::optional<std::string> key_;
  const Destination& destination_;
};

// The tries to connect after a drop, and what is told of them.
struct Outage {
  bool on = false;
  Clock::time_point since;
  Clock::time_point next_try;
  Clock::duration wait = first_retry;
  Clock::time_point last_told;
  std::string last_why;
};

}  // namespace

void broadcast(const Settings& s) {
  const Destination& destination = s.destination;
  const Picture& picture = s.picture;
  const std::optional<std::string> key =
      destination.kind == Kind::hls ? std::nullopt : read_key(s.key_file);
  const Teller teller(key, destination);
  if (destination.kind != Kind::hls && !key) {
    teller.say("no stream key (neither --key-file nor $" + std::string(key_variable) + "): publishing to " +
               shown(destination) + " without one");
  }
  const std::string ffmpeg = common::find_program("ffmpeg");
  if (ffmpeg.empty()) teller.fail("ffmpeg not found on the PATH", failed);

  common::UniqueFd folder;
  common::UniqueFd folder_lock;  // held while the stream runs
  if (destination.kind == Kind::hls) {
    folder = open_hls_folder(destination.text);
    folder_lock = take_hls_folder(folder.get(), destination.text, s.claim_folder);
    write_page(folder.get(), destination.text);
  }
  const common::GivenName names =
      destination.kind == Kind::hls ? common::GivenName{"/dev/fd/" + std::to_string(folder_fd), destination.text}
                                    : common::GivenName{destination.text, shown(destination)};

  // One context draws on this thread; Mesa's own threads take the cores left over.
  offscreen::share_cores(1);
  const offscreen::Display display;
  common::check_drawable(display, picture.width, picture.height, picture.supersample);
  offscreen::Context context(display, picture.width, picture.height,
                             common::picture_in_frame(picture.width, picture.height), picture.supersample);

  const std::int64_t first_frame = common::round_count(s.start_ns, picture.fps);
  SceneClock scene(first_frame, picture.fps);
  const std::unique_ptr<synth::Synth> sound = common::sound_at(first_sample_of_frame(first_frame, picture.fps));
  const std::int64_t slots =
      s.seconds_ns ? common::round_count(*s.seconds_ns, picture.fps) : INT64_MAX;
  const auto frame_period = slot_time(1, picture.fps);
  const common::Matrix matrix = common::matrix_for_height(picture.height);
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(picture.width) * picture.height * 4);
  std::vector<std::uint8_t> yuv(static_cast<std::size_t>(picture.width) * picture.height * 3 / 2);
  // The samples rendered and not yet behind the current slot: from this slot's first on.
  std::vector<std::int16_t> ahead;
  std::int64_t ahead_from = first_sample_of_frame(first_frame, picture.fps);
  bool have_frame = false;

  std::unique_ptr<Stream> stream;
  Clock::time_point stream_started;
  bool ever_settled = false;
  bool settled = false;
  Outage outage;
  std::int64_t window_slots = 0;
  std::int64_t window_drawn = 0;
  Clock::time_point window_start;
  bool told_slow = false;
  const std::int64_t least_room = least_room_in_segments * segment_bytes(picture);
  Clock::time_point next_room_check;
  std::string full;  // why the HLS folder's disk had no room when last looked at, or ""

  const auto start_stream = [&](std::int64_t slot, Clock::time_point now) {
    if (folder) remove_leftovers(folder.get());
    const FfmpegCommand command = ffmpeg_command(destination, picture, key.has_value(),
                                                 slot_time(slot, picture.fps).count() / 1000);
    const std::optional<std::string> options =
        key ? std::optional<std::string>(key_options(destination.kind, *key)) : std::nullopt;
    stream = std::make_unique<Stream>(ffmpeg, command, options, folder ? folder.get() : -1, names);
    stream_started = now;
    settled = false;
    have_frame = false;  // a new connection starts on a frame of its own
  };
  // The connection ended (or was ended: why): the first one that never settled ends the
  // run; a folder that went away too; anything else is tried again, after a wait that
  // grows.
  const auto lost = [&](Clock::time_point now, std::string why) {
    if (why.empty() && stream) why = stream->why();
    stream.reset();
    if (folder && folder_vanished(folder.get())) {
      teller.fail("the HLS folder " + destination.text + " went away", folder_lost);
    }
    if (!ever_settled) {
      if (destination.kind == Kind::hls) teller.fail("cannot write HLS into " + destination.text + ": " + why, folder_lost);
      teller.fail("cannot stream to " + destination.text + ": " + why, unreachable);
    }
    const bool first = !outage.on;
    if (first) {
      outage = Outage{};
      outage.on = true;
      outage.since = now;
    } else {
      outage.wait = std::min<Clock::duration>(outage.wait * 2, longest_retry);
    }
    outage.next_try = now + outage.wait;
    const std::string retry = "; trying again in " + std::to_string(duration_cast<seconds>(outage.wait).count()) + " s";
    if (first) {
      teller.say((destination.kind == Kind::hls ? "writing HLS into " : "the stream to ") + destination.text +
                 (destination.kind == Kind::hls ? " failed: " : " dropped: ") + why + retry);
      outage.last_told = now;
    } else if (why != outage.last_why || now - outage.last_told >= retell_interval) {
      teller.say("still cannot " + std::string(destination.kind == Kind::hls ? "write into " : "reach ") +
                 destination.text + " (for " + std::to_string(duration_cast<seconds>(now - outage.since).count()) +
                 " s): " + why + retry);
      outage.last_told = now;
    }
    outage.last_why = why;
  };

  const Clock::time_point start = Clock::now();
  window_start = start;
  Tally tally;
  Clock::time_point next_report = start + report_interval;
  for (std::int64_t slot = 0; slot < slots; ++slot) {
    const Clock::time_point due = start + slot_time(slot, picture.fps);
    while (Clock::now() < due && common::interruption() == 0) {
      std::this_thread::sleep_for(std::min<Clock::duration>(due - Clock::now(), common::poll_interval));
    }
    if (common::interruption() != 0) break;
    const Clock::time_point now = Clock::now();

    // The piece moves on whether or not this slot is sent.
    const float scene_time = scene.next();
    const std::int64_t frame = first_frame + slot;
    const std::int64_t slot_end = first_sample_of_frame(frame + 1, picture.fps);
    const std::size_t fresh_from = ahead.size();
    ahead.resize(static_cast<std::size_t>(slot_end + sound_lead - ahead_from));
    synth::render(*sound, ahead.data() + fresh_from, static_cast<std::int32_t>(ahead.size() - fresh_from));
    // A new connection takes the sound from this slot's first sample; one running, what
    // was rendered since the last slot.
    std::size_t send_from = fresh_from;
    const auto behind_slot = [&] {
      const auto done = static_cast<std::ptrdiff_t>(slot_end - ahead_from);
      ahead.erase(ahead.begin(), ahead.begin() + done);
      ahead_from = slot_end;
    };

    // More than a second late on a slot: this process was stopped, the machine suspended,
    // or something stalled it. The connection starts again at the slot that is due, its
    // timestamps that far on, so that the stream keeps to the wall clock.
    const Clock::duration behind = now - due;
    if (behind > most_behind && stream) {
      teller.say("held for " + one_decimal(as_seconds(behind)) +
                 " s (this process stopped, the machine suspended or stalled): the stream goes on at the "
                 "piece's real-time position, its timestamps as far on");
      stream.reset();
      window_start = now;
      window_slots = 0;
      window_drawn = 0;
    }

    if (folder && now >= next_room_check) {
      next_room_check = now + room_check_interval;
      full = no_room(folder.get(), least_room);
    }
    // The viewers' playlist follows ffmpeg's once what it lists is whole; a segment cut
    // short (a disk filled at once) stops the stream, as a full disk does.
    if (folder && stream) {
      if (const std::string cut = publish_playlist(folder.get()); !cut.empty()) {
        lost(now, "the segment " + cut + " was not written whole (is the disk full?) and is not listed");
      }
    }
    if (!full.empty() && (stream || now >= outage.next_try)) {
      lost(now, full);
    } else if (!stream && now >= outage.next_try && behind < frame_period) {
      start_stream(slot, now);
      send_from = 0;
    }
    if (stream && !settled && now - stream_started >= settled_after) {
      settled = true;
      if (!ever_settled) teller.say("streaming to " + shown(destination) + " since " + clock_time(stream_started));
      ever_settled = true;
      if (outage.on) {
        teller.say("streaming to " + destination.text + " again since " +
                   one_decimal(as_seconds(stream_started - outage.since)) + " s after it dropped");
        outage = Outage{};
      }
    }
    if (now >= next_report) {
      next_report += report_interval;
      teller.say("streaming to " + shown(destination) + " for " +
                 std::to_string(duration_cast<std::chrono::hours>(now - start).count()) + " h: " +
                 std::to_string(tally.sent) + " frames sent (" + std::to_string(tally.repeated) +
                 " of them the frame before again, not drawn in time), " + std::to_string(tally.missed) +
                 " not sent while the stream was away or held");
    }
    if (!stream) {
      ++tally.missed;
      behind_slot();
      continue;
    }

    ++window_slots;
    const bool draw = behind < frame_period || !have_frame;
    if (draw) {
      context.draw(scene_time, rgba.data());
      common::rgba_to_yuv420(rgba.data(), picture.width, picture.height, matrix, yuv.data());
      have_frame = true;
      ++window_drawn;
    }
    const bool sent = stream->send(ahead.data() + send_from, ahead.size() - send_from, yuv);
    if (sent) {
      ++tally.sent;
      if (!draw) ++tally.repeated;
    }
    behind_slot();
    if (!sent || !stream->running()) {
      lost(Clock::now(), "");
      continue;
    }
    if (now - window_start >= rate_window) {
      if (window_drawn < window_slots && settled && !told_slow) {
        told_slow = true;
        teller.say("this machine draws " + one_decimal(static_cast<double>(window_drawn) / as_seconds(now - window_start)) + " of " +
                   std::to_string(picture.fps) + " frames a second at " + std::to_string(picture.width) + "x" +
                   std::to_string(picture.height) + "; frames are dropped to keep the stream on time");
      }
      window_start = now;
      window_slots = 0;
      window_drawn = 0;
    }
  }
  const bool finished = !stream || stream->finish();
  if (folder && stream) publish_playlist(folder.get());  // with its end
  if (!finished && common::interruption() == 0) {
    teller.fail("ffmpeg did not end well: " + stream->why(), failed);
  }
}

}  // namespace live
