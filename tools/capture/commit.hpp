// Finished files given their final names all or none, and what a capture that ended in
// the middle of doing so (a machine crash, SIGKILL) left behind, put right by the next.
//
// Every file the capture has not yet named, and every old file it keeps aside while it
// replaces it, goes under a hidden name in the final name's folder:
// ".swarmsong-PID-XXXXXX" and the final name's extension, PID the capture's process.
// While several files are swapped in, a record of the swaps ("journal") lies in each
// folder they go into; it is removed once every swap is flushed to the disk.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "owners.hpp"

namespace capture {

// What tells a file from another that took its place at a name, even under the same
// inode number (a name removed and made again gets the number just freed): its inode, its
// type and when it was made (or last changed, where the filesystem keeps no birth time).
struct FileId {
  ino_t inode = 0;
  mode_t type = 0;
  long long made_seconds = 0;
  unsigned made_nanoseconds = 0;
  bool operator==(const FileId&) const = default;
};
// The file at path itself (a link is not followed), if there is one.
std::optional<FileId> file_id(const std::string& path);

// A hidden name for a file that will be called final_path, in its folder, with random
// letters in place.
std::string hidden_name(const std::string& final_path);

// A new file under a hidden name beside final_path, made with mode 0666 so that the
// kernel applies the umask or the folder's default ACL; name is set to the name. Throws
// Failure naming shown when it cannot be made.
UniqueFd create_hidden(const std::string& final_path, const std::string& shown, std::string& name);

// One file to swap in: complete and flushed under its hidden name, to be called
// final_path; old is the file found at final_path when the capture began (none: the name
// was free). Messages name shown.
struct Swap {
  std::string hidden;
  std::string final_path;
  std::string shown;
  ino_t new_inode = 0;
  std::optional<FileId> old;
  std::optional<ino_t> old_inode;  // old's, for the journal
};

// Gives every file its final name or none: each old file is exchanged for its new one
// (renameat2 RENAME_EXCHANGE) and kept under the hidden name until every exchange has
// been made and flushed; a failure puts every old file back. A name whose file is no
// longer the one found at the start (replaced, or made a folder, by someone else) fails
// and is left as it is. Folders are flushed unless sync_folders is false (a caller that
// flushes a folder once for many files). Throws Failure.
void swap_in(std::vector<Swap>& swaps, bool sync_folders = true);

// Clears in folder what a capture that is no longer running left there: the swaps its
// journal records are undone (the old files put back), and its hidden files removed.
// Only this user's files, and only of a process that is gone. Returns a line for each
// old file put back.
std::vector<std::string> clear_leftovers(const std::string& folder);

}  // namespace capture
