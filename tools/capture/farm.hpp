// The modes a render farm asks of the tool: its identity, a reference frame, the plan, a
// clip rendered, a returned clip checked, the soundtrack encoded once, and the clips
// joined into the final video. Each prints what it prints on stdout and throws Failure
// on any fault; main runs them and tells the failure.
#pragma once

namespace capture {

struct Options;

void print_version(const Options& options);
void print_reference_frame(const Options& options);
// The plan of the span's clips; the video, when named, checked to be one a run could make.
void print_plan(const Options& options);
// Clip --clip of the plan rendered into the clip file.
void make_clip(const Options& options);
// A clip file returned from a machine checked to be clip --clip of this plan.
void check_returned_clip(const Options& options);
// The span's soundtrack encoded once, into its file.
void make_soundtrack(const Options& options);
// The clips checked and joined into the video.
void join_clips(const Options& options);

}  // namespace capture
