// A finished video read back before it replaces anything: ffmpeg can end with status 0
// after a write failed near the end (a disk that fills), and a wrapper standing in for it
// can claim anything. ffprobe reads every packet, without decoding, so the check costs
// little beside the encoding and proves the file holds what was sent to its end.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "common/failure.hpp"
#include "common/logged.hpp"
#include "common/process.hpp"
#include "readback.hpp"
#include "synth/synth.hpp"

namespace capture {

using common::ChildDescriptor;
using common::Failure;
using common::LoggedChild;
using common::child_file_fd;
namespace {

// How far the audio's end may be from the sound sent for codecs not chosen here: the
// padding of a codec frame or the resampling to a rate the codec takes.
constexpr double loose_audio_seconds = 0.25;

// The value of key in one of ffprobe's compact lines ("packet|stream_index=0|pts_time=...").
std::string_view field(std::string_view line, std::string_view key) {
  for (std::size_t at = 0; at < line.size();) {
    const std::size_t end = std::min(line.find('|', at), line.size());
    const std::string_view part = line.substr(at, end - at);
    if (part.size() > key.size() && part.substr(0, key.size()) == key && part[key.size()] == '=') {
      return part.substr(key.size() + 1);
    }
    at = end + 1;
  }
  return {};
}

}  // namespace

Probed probe_packets(const std::string& ffprobe, const std::vector<std::string>& input,
                     const std::vector<ChildDescriptor>& descriptors, const std::string& given,
                     const std::string& shown, const std::string& cannot) {
  std::vector<std::string> argv = {
      "ffprobe", "-v", "error", "-show_entries",
      "stream=index,codec_type,codec_name,width,height:"
      "packet=stream_index,pts_time,duration_time",
      "-of", "compact"};
  argv.insert(argv.end(), input.begin(), input.end());
  std::vector<ChildDescriptor> all = {{STDIN_FILENO, -1}};
  all.insert(all.end(), descriptors.begin(), descriptors.end());
  LoggedChild probe(ffprobe, argv, all, {{given, shown}}, {}, LoggedChild::Stdout::kept);
  const std::optional<int> status = probe.wait_stall_time();
  if (!status) throw Failure(cannot + "ffprobe took more than " + std::to_string(probe.stall_time()) + " s");
  const std::string complaint = probe.first_complaint();
  if (*status != 0 || !complaint.empty()) {
    throw Failure(cannot + (complaint.empty() ? "ffprobe failed" : complaint));
  }

  Probed probed;
  std::vector<ProbedStream>& streams = probed.streams;
  std::FILE* out = probe.output();
  std::array<char, 1024> buffer{};
  const auto small_number = [](std::string_view text) {
    return !text.empty() && text.size() <= 6 && text.find_first_not_of("0123456789") == std::string_view::npos;
  };
  while (std::fgets(buffer.data(), buffer.size(), out) != nullptr) {
    std::string_view line = buffer.data();
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    const bool is_stream = line.rfind("stream|", 0) == 0;
    const std::string_view index = field(line, is_stream ? "index" : "stream_index");
    if (!small_number(index) || index.size() > 2) continue;
    const auto i = static_cast<std::size_t>(std::stoi(std::string(index)));
    if (streams.size() <= i) streams.resize(i + 1);
    if (is_stream) {
      streams[i].type = field(line, "codec_type");
      streams[i].codec = field(line, "codec_name");
      const std::string_view w = field(line, "width");
      const std::string_view h = field(line, "height");
      if (small_number(w) && small_number(h)) {
        streams[i].width = std::stoi(std::string(w));
        streams[i].height = std::stoi(std::string(h));
      }
      continue;
    }
    ++streams[i].packets;
    const std::string pts(field(line, "pts_time"));
    const std::string duration(field(line, "duration_time"));
    char* end = nullptr;
    const double start = std::strtod(pts.c_str(), &end);
    if (end == pts.c_str()) continue;
    const double length = std::strtod(duration.c_str(), &end);
    streams[i].end_seconds = std::max(streams[i].end_seconds, start + (end == duration.c_str() ? 0 : length));
  }
  return probed;
}

void read_back_video(const std::string& ffprobe, const std::string& given, int file_fd,
                     const std::string& shown_path, const SentVideo& sent) {
  const std::string cannot = "the video ffmpeg made for " + shown_path + " does not read back: ";
  const std::vector<ProbedStream> streams =
      probe_packets(ffprobe, {given}, {{child_file_fd, file_fd}}, given, shown_path, cannot)
          .streams;
  const auto count_of = [&](const char* type) {
    return std::count_if(streams.begin(), streams.end(), [&](const ProbedStream& s) { return s.type == type; });
  };
  if (count_of("video") != 1 || count_of("audio") != 1 || streams.size() != 2) {
    throw Failure(cannot + "it does not hold one video and one audio stream");
  }
  for (const ProbedStream& s : streams) {
    if (s.type == "video" && s.packets != sent.frames) {
      throw Failure(cannot + "it holds " + std::to_string(s.packets) + " of the " +
                    std::to_string(sent.frames) + " frames sent");
    }
    // Seconds, whatever rate the sound was resampled to on the way.
    const double sent_seconds = static_cast<double>(sent.samples) / synth::sample_rate + sent.lead_seconds;
    const double tolerance = sent.exact_audio ? exact_audio_seconds : loose_audio_seconds;
    if (s.type == "audio" && std::fabs(s.end_seconds - sent_seconds) > tolerance) {
      char told[160];
      std::snprintf(told, sizeof told, "its sound lasts %.3f s of the %.3f s sent", s.end_seconds,
                    sent_seconds);
      throw Failure(cannot + told);
    }
  }
}

}  // namespace capture
