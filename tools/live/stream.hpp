// One connection of the stream: ffmpeg started on a command built elsewhere, fed a slot
// at a time, its complaints kept in memory (a stream runs for weeks: no log file grows).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/logged.hpp"
#include "ffmpeg_command.hpp"

namespace live {

// How long ffmpeg may take no input before it counts as hung: longer than its own
// network timeout, so that its own words say why when the network is what stopped it.
inline constexpr auto stall_limit = std::chrono::seconds(15);

class Stream {
 public:
  // Starts ffmpeg (a path) on command. key_options, when given, are handed to it on
  // key_options_fd; folder, when not negative, on folder_fd. Its complaints are told with
  // the user's name for what ffmpeg was given (names: given, shown). Throws Failure when
  // it cannot be started.
  Stream(const std::string& ffmpeg, const FfmpegCommand& command,
         const std::optional<std::string>& key_options, int folder, common::GivenName names);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Sends one slot: its samples, then its frame (4:2:0). False when ffmpeg has ended or
  // took nothing for the stall limit; it is stopped then.
  bool send(const std::int16_t* samples, std::size_t count, const std::vector<std::uint8_t>& frame);
  // Whether ffmpeg is still running (it ends by itself when the connection drops).
  bool running();
  // Ends the inputs and waits, at most the stall limit, for ffmpeg to write out what it
  // holds (the last segment, the playlist): true when it ended well.
  bool finish();
  // What ffmpeg said first, told with the user's names, or how it ended.
  std::string why();

 private:
  struct Running;
  std::unique_ptr<Running> running_;
};

}  // namespace live
