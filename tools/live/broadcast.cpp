// The stream's loop. Its clock is the wall clock: slot n is due n / fps seconds after
// the start and always shows frame n of the piece, drawn or not, so that a slow machine
// or a lost connection never makes the stream fall behind the piece's real-time position.
#include "broadcast.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "common/drawing.hpp"
#include "common/interrupt.hpp"
#include "common/process.hpp"
#include "common/scene_clock.hpp"
#include "common/span.hpp"
#include "common/yuv.hpp"
#include "hls_folder.hpp"
#include "key.hpp"
#include "offscreen/offscreen.hpp"
#include "outage.hpp"
#include "pacing.hpp"
#include "page.hpp"
#include "sound_ahead.hpp"
#include "status.hpp"
#include "stream.hpp"
#include "telling.hpp"
#include "watches.hpp"

namespace live {
namespace {

// A connection that has run this long counts as made: one that fails sooner, the first
// time, means the destination cannot be reached.
constexpr auto settled_after = std::chrono::seconds(5);
// More than this behind the clock, the stream was held (stopped, suspended, stalled), not
// only slow: it starts again on time rather than sending what is late.
constexpr auto most_behind = std::chrono::seconds(1);

// Where the stream goes, opened once: ffmpeg found, the key read, the HLS folder made,
// taken for this stream and its page written, and the names ffmpeg's complaints are
// told in.
struct Target {
  Destination destination;
  std::optional<std::string> key;
  std::string ffmpeg;
  common::UniqueFd folder;
  common::UniqueFd folder_lock;  // held while the stream runs
  common::GivenName names;
};

Target open_target(const Settings& s, std::optional<std::string> key, const Teller& teller) {
  Target t{s.destination, std::move(key), common::find_program("ffmpeg"), {}, {}, {}};
  if (t.destination.kind != Kind::hls && !t.key) {
    teller.say("no stream key (neither --key-file nor $" + std::string(key_variable) + "): publishing to " +
               shown(t.destination) + " without one");
  }
  if (t.ffmpeg.empty()) teller.fail("ffmpeg not found on the PATH", failed);
  if (t.destination.kind == Kind::hls) {
    t.folder = open_hls_folder(t.destination.text);
    t.folder_lock = take_hls_folder(t.folder.get(), t.destination.text, s.claim_folder);
    write_page(t.folder.get(), t.destination.text);
    t.names = {"/dev/fd/" + std::to_string(folder_fd), t.destination.text};
  } else {
    t.names = {t.destination.text, shown(t.destination)};
  }
  return t;
}

// The frames drawn on one context on this thread (Mesa's own threads take the cores
// left over), each converted for x264; the last one is kept for a slot left undrawn.
class Pictures {
 public:
  explicit Pictures(const Picture& picture)
      : picture_(picture),
        matrix_(common::matrix_for_height(picture.height)),
        rgba_(static_cast<std::size_t>(picture.width) * picture.height * 4),
        yuv_(static_cast<std::size_t>(picture.width) * picture.height * 3 / 2) {
    offscreen::share_cores(1);
    display_.emplace();
    common::check_drawable(*display_, picture.width, picture.height, picture.supersample);
    context_.emplace(*display_, picture.width, picture.height,
                     common::picture_in_frame(picture.width, picture.height), picture.supersample);
  }
  void draw(float scene_time) {
    context_->draw(scene_time, rgba_.data());
    common::rgba_to_yuv420(rgba_.data(), picture_.width, picture_.height, matrix_, yuv_.data());
  }
  const std::vector<std::uint8_t>& last() const { return yuv_; }

 private:
  Picture picture_;
  common::Matrix matrix_;
  std::optional<offscreen::Display> display_;
  std::optional<offscreen::Context> context_;
  std::vector<std::uint8_t> rgba_;
  std::vector<std::uint8_t> yuv_;
};

// The one connection there is at a time, or none: its ffmpeg, when it started, whether
// it has settled (and whether any ever has), and whether it has been sent a frame.
class Connection {
 public:
  Connection(const Target& target, const Picture& picture) : target_(target), picture_(picture) {}

  bool up() const { return stream_ != nullptr; }
  void start(std::int64_t slot, Clock::time_point now) {
    if (target_.folder) remove_leftovers(target_.folder.get());
    const bool with_key = target_.key.has_value();
    const FfmpegCommand command = ffmpeg_command(target_.destination, picture_, with_key,
                                                 slot_time(slot, picture_.fps).count() / 1000);
    const std::optional<std::string> options =
        with_key ? std::optional<std::string>(key_options(target_.destination.kind, *target_.key)) : std::nullopt;
    stream_ = std::make_unique<Stream>(target_.ffmpeg, command, options,
                                       target_.folder ? target_.folder.get() : -1, target_.names);
    started_ = now;
    settled_ = false;
    has_frame_ = false;  // a new connection starts on a frame of its own
  }
  // Whether it settled at now, for the first time.
  bool settles(Clock::time_point now) {
    if (!stream_ || settled_ || now - started_ < settled_after) return false;
    settled_ = true;
    ever_settled_ = true;
    return true;
  }
  bool settled() const { return settled_; }
  bool ever_settled() const { return ever_settled_; }
  Clock::time_point started() const { return started_; }
  bool has_frame() const { return has_frame_; }

  // Sends a slot; false when it could not be sent.
  bool send(std::span<const std::int16_t> sound, const std::vector<std::uint8_t>& frame) {
    has_frame_ = true;
    return stream_->send(sound.data(), sound.size(), frame);
  }
  bool running() const { return stream_->running(); }
  // Ends it; why it ended, given or ffmpeg's.
  std::string drop(std::string why) {
    if (why.empty() && stream_) why = stream_->why();
    stream_.reset();
    return why;
  }
  // At the end of the run: ffmpeg's words when it did not end well, or nothing.
  std::optional<std::string> finish() {
    if (!stream_ || stream_->finish()) return std::nullopt;
    return stream_->why();
  }

 private:
  const Target& target_;
  Picture picture_;
  std::unique_ptr<Stream> stream_;
  Clock::time_point started_;
  bool settled_ = false;
  bool ever_settled_ = false;
  bool has_frame_ = false;
};

// The connection was lost (or never made), for why: a folder that went away ends the
// run, as does the first connection when it never settled; anything else is an outage,
// tried again.
void lose(Connection& connection, Outage& outage, const Target& target, const Teller& teller,
          Clock::time_point now, const std::string& given_why) {
  const std::string why = connection.drop(given_why);
  if (target.folder && folder_vanished(target.folder.get())) {
    teller.fail("the HLS folder " + target.destination.text + " went away", folder_lost);
  }
  if (!connection.ever_settled()) {
    if (target.destination.kind == Kind::hls) {
      teller.fail("cannot write HLS into " + target.destination.text + ": " + why, folder_lost);
    }
    teller.fail("cannot stream to " + target.destination.text + ": " + why, unreachable);
  }
  if (const std::optional<std::string> line = outage.lost(now, why)) teller.say(*line);
}

// Waits for due; false when a signal came first.
bool wait_for(Clock::time_point due) {
  while (Clock::now() < due && common::interruption() == 0) {
    std::this_thread::sleep_for(std::min<Clock::duration>(due - Clock::now(), common::poll_interval));
  }
  return common::interruption() == 0;
}

}  // namespace

void broadcast(const Settings& s) {
  const Picture& picture = s.picture;
  const std::optional<std::string> key =
      s.destination.kind == Kind::hls ? std::nullopt : read_key(s.key_file);
  const Teller teller(key, s.destination);
  const Target target = open_target(s, key, teller);
  Pictures pictures(picture);

  const std::int64_t first_frame = common::round_count(s.start_ns, picture.fps);
  const std::int64_t slots = s.seconds_ns ? common::round_count(*s.seconds_ns, picture.fps) : INT64_MAX;
  common::SceneClock scene(first_frame, picture.fps);
  SoundAhead sound(first_frame, picture.fps);
  Connection connection(target, picture);
  Outage outage(target.destination);
  DiskRoom room(target.folder ? target.folder.get() : -1, picture);
  const auto frame_period = slot_time(1, picture.fps);
  const Clock::time_point start = Clock::now();
  RateWatch rate(picture, start);
  Report report(start);

  for (std::int64_t slot = 0; slot < slots; ++slot) {
    const Clock::time_point due = start + slot_time(slot, picture.fps);
    if (!wait_for(due)) break;
    const Clock::time_point now = Clock::now();
    // The piece moves on whether or not this slot is sent.
    const float scene_time = scene.next();
    sound.render_slot(first_frame + slot);
    // More than a second late on a slot: this process was stopped, the machine suspended,
    // or something stalled it. The connection starts again at the slot that is due, its
    // timestamps that far on, so that the stream keeps to the wall clock.
    const Clock::duration behind = now - due;
    if (behind > most_behind && connection.up()) {
      teller.say(held_line(behind));
      connection.drop("");
      rate.restart(now);
    }
    // The viewers' playlist follows ffmpeg's once what it lists is whole; a segment cut
    // short (a disk filled at once) stops the stream, as a full disk does.
    if (target.folder && connection.up()) {
      if (const std::string cut = publish_playlist(target.folder.get()); !cut.empty()) {
        lose(connection, outage, target, teller, now,
             "the segment " + cut + " was not written whole (is the disk full?) and is not listed");
      }
    }
    bool starts = false;
    if (const auto& full = room.full(now); full && (connection.up() || outage.may_try(now))) {
      lose(connection, outage, target, teller, now, *full);
    } else if (!connection.up() && outage.may_try(now) && behind < frame_period) {
      connection.start(slot, now);
      starts = true;
    }
    const bool first_settling = !connection.ever_settled();
    if (connection.settles(now)) {
      if (first_settling) teller.say("streaming to " + shown(target.destination) + " since " + clock_time(connection.started()));
      if (const std::optional<std::string> line = outage.over(connection.started())) teller.say(*line);
    }
    if (const std::optional<std::string> line = report.look(now, shown(target.destination))) teller.say(*line);
    if (!connection.up()) {
      report.missed();
      sound.pass_slot();
      continue;
    }
    const bool drawn = behind < frame_period || !connection.has_frame();
    rate.slot(drawn);
    if (drawn) pictures.draw(scene_time);
    const bool sent = connection.send(starts ? sound.from_slot_start() : sound.fresh(), pictures.last());
    if (sent) report.sent(drawn);
    sound.pass_slot();
    if (!sent || !connection.running()) {
      lose(connection, outage, target, teller, Clock::now(), "");
      continue;
    }
    if (const std::optional<std::string> line = rate.look(now, connection.settled())) teller.say(*line);
  }
  const std::optional<std::string> why = connection.finish();
  if (target.folder) publish_playlist(target.folder.get());  // with its end
  if (why && common::interruption() == 0) {
    teller.fail("ffmpeg did not end well: " + *why, failed);
  }
}

}  // namespace live
