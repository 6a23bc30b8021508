// The HLS folder is the stream's own: one stream at a time holds it (a lock on a file in
// it, which also marks the folder as a stream's), a folder holding anything else is not
// taken unless the user says so, and segments a stream left unlisted are removed.
#pragma once

#include <string>

#include "common/process.hpp"

namespace live {

// The lock file: it stays in the folder after the stream, and marks it as a stream's.
inline constexpr const char* lock_name = ".swarmsong-live.lock";

// Takes the folder (open, at path) for this stream, returning the lock held while the
// descriptor is open. A folder without the lock file must be empty, unless claim (the
// user said this folder is to be streamed into). Throws Failure: bad_usage for a folder
// holding other files, folder_lost when another stream holds it or the lock cannot be had.
common::UniqueFd take_hls_folder(int folder, const std::string& path, bool claim);

// Before ffmpeg starts: removes the segments, and ffmpeg's temporary files, that no
// playlist lists (what a stream stopped mid-segment left behind), and the segments not
// written whole with their entries in ffmpeg's playlist, which ffmpeg carries on. Only
// regular files of the stream's names are removed, never a link or anything else.
void remove_leftovers(int folder);

// Publishes ffmpeg's playlist as the viewers' when it changed, replacing that whole, and
// only when every segment it lists is whole (a disk that fills at once leaves ffmpeg
// listing a segment cut short). Returns the name of a segment that is not, or "".
// A playlist that cannot be written is left as it was: the disk's room is watched apart.
std::string publish_playlist(int folder);

}  // namespace live
