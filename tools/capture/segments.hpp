// H.264 video made of segments on the grid (plan.hpp), each its own x264 encode, and the
// segments joined by stream copy with the soundtrack encoded once over the whole span.
// One machine and a render farm both join a list of segments, so both make one file.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "encoder.hpp"
#include "encoding.hpp"
#include "mp4_index.hpp"
#include "common/process.hpp"
#include "common/picture.hpp"
#include "common/span.hpp"

namespace synth {
struct Synth;
}

namespace capture {

class Output;

// A folder of this process's own (mkdtemp, mode 0700, ".swarmsong-XXXXXX") beside the
// file named near, or in TMPDIR when near is empty; removed with all it holds when it goes.
// A process that ends outright (SIGKILL, the out-of-memory killer) cannot remove it, so a
// small watcher does: a shell waiting for the end of a pipe only this process holds.
class WorkFolder {
 public:
  explicit WorkFolder(const std::string& near);
  ~WorkFolder();
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  common::UniqueFd lifeline_;              // the watcher's stdin: it sees its end when this process ends
  std::optional<common::Child> watcher_;
};

// Frames, in order, to one x264 encode per segment, each a video-only MP4 in folder. An
// ffmpeg encodes a run of segments; the next one is started while one is fed and one
// more may still be finishing, so encodes overlap. Each segment is encoded alone, and
// its bytes are the same however the runs fall and however they overlap.
class SegmentEncoder {
 public:
  // Messages name shown, the user's name for the video.
  SegmentEncoder(const VideoPrograms& programs, const WorkFolder& folder,
                 std::vector<common::Span> segments, const common::Picture& picture,
                 const Encoding& encoding, std::string shown);
  ~SegmentEncoder();
  SegmentEncoder(const SegmentEncoder&) = delete;
  SegmentEncoder& operator=(const SegmentEncoder&) = delete;

  void encode_frame(const std::vector<std::uint8_t>& rgba);
  // Waits for every encode; throws when one did not end well. The segments, in order.
  std::vector<SegmentBytes> finish();

 private:
  struct Job;
  void feed(const std::vector<std::uint8_t>& rgba);
  std::unique_ptr<Job> start_next();
  void wait_for(Job& job);

  VideoPrograms programs_;
  std::string folder_;
  std::string shown_;
  std::vector<common::Span> segments_;
  int width_;
  int height_;
  int fps_;
  Encoding encoding_;
  std::size_t started_ = 0;
  std::unique_ptr<Job> feeding_;
  std::unique_ptr<Job> waiting_;  // started ahead, for the next segment
  std::deque<std::unique_ptr<Job>> finishing_;
  std::vector<SegmentBytes> done_;
  std::vector<std::uint8_t> yuv_;
};

// Checks a run of H.264 segments as a join takes them, from their MP4 indexes: one H.264
// stream of width x height, each segment's frames as many as expected[k] and its first a
// key frame, every segment's stream headers those of the first, every frame inside its
// segment's bytes. Throws Failure saying what is wrong, "cannot" first.
void check_segments(const std::vector<SegmentBytes>& segments,
                    const std::vector<std::int64_t>& expected, int width, int height,
                    const std::string& cannot);

// The soundtrack of an H.264 video, encoded once over the whole span: samples samples
// from the state sound, as AAC at audio_rate, into an audio-only MP4 in folder. It starts
// at once, with an ffmpeg and a thread of its own, so that a capture encodes it while the
// frames are drawn and a render farm's gathering machine while the clips are rendered;
// finish() waits for it. The join copies its packets, so a video's sound is the same
// bytes however it was made; the joined file is read back, this one is not.
class SoundtrackEncoder {
 public:
  SoundtrackEncoder(const VideoPrograms& programs, const WorkFolder& folder,
                    const synth::Synth& sound, std::int64_t samples, int audio_rate);
  ~SoundtrackEncoder();
  SoundtrackEncoder(const SoundtrackEncoder&) = delete;
  SoundtrackEncoder& operator=(const SoundtrackEncoder&) = delete;
  // Throws when the encode did not end well. The finished file.
  SegmentBytes finish();

 private:
  std::unique_ptr<Output> file_;
  std::unique_ptr<Encoder> encoder_;
};

// Joins the segments by stream copy into video, opened from target (a chosen container),
// with span's frames. For H.264 the soundtrack's packets (SoundtrackEncoder's file, span's
// samples of sound at audio_rate) are copied in beside them; lossless clips bring their
// own sound. A file gets its index first and no edit lists, and is read back; video is
// then ready to commit. Decodes and encodes nothing. tags are ffmpeg's arguments for what the file says it
// holds: joined clips hold the whole span, not what the first clip says of itself.
void join_segments(const VideoPrograms& programs, const WorkFolder& folder,
                   const std::vector<SegmentBytes>& segments, const VideoTarget& target,
                   Output& video, const common::Span& span, const SegmentBytes* soundtrack, int audio_rate,
                   const std::vector<std::string>& tags = {});

}  // namespace capture
