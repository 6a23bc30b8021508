// Finished files given their final names all or none, and what a capture that ended in
// the middle of doing so (a machine crash, SIGKILL, a failure while putting things back)
// left behind, put right by the next.
//
// Every file the capture has not yet named, and every old file it keeps aside while it
// replaces it, goes under a hidden name in the final name's folder:
// ".swarmsong-MACHINE-PID-XXXXXX" and the final name's extension, MACHINE a digest of
// this machine's identity, PID the capture's process, X random letters.
//
// A set of files is committed through journals (".swarmsong-MACHINE-PID-XXXXXX.journal"),
// each written whole under another hidden name, flushed and then renamed, so that a
// journal is complete or absent:
//   the record, in the first file's folder, lists every swap of the set and every marker;
//   a marker, in each folder a file goes into (the record's too), names the record and the
//     record's folder (its device and inode) and lists the swaps in its own folder.
// The commit point is the record's removal, flushed: one step in one folder. (One file
// to a free name needs no journal: taking the name without replacing is the commit point,
// and no old file is kept.) While the
// record exists the set goes back; a marker whose record is gone, in a record folder that
// is still the one named, says the set was decided and goes forward. Markers are written
// after the record and, going back, removed before it, so a marker without its record
// means a decided set and nothing else.
//
// The states, in order, as they lie on the disk, and what the next capture into one of the
// folders (clear_leftovers) does with a capture that stopped in each:
//   1 making     new files under hidden names; no journal.
//                -> its hidden files are removed: nothing of it was named.
//   2 recording  the record, then a marker in each folder, each flushed.
//                -> back: nothing was swapped; its hidden files and journals are removed.
//   3 swapping   each new file exchanged with the old one at its name (renameat2
//                RENAME_EXCHANGE; where the filesystem cannot, the old one keeps a second
//                name, a hard link, while the new one is renamed over it; a free name is
//                taken without replacing), then every folder flushed.
//                -> back: each final name that holds its new file gets its old file again
//                (or is freed, where there was none), the new files go, then the markers,
//                and the record last.
//   4 decided    the record removed, its folder flushed: the commit point.
//                -> forward: a new file that a filesystem with neither exchange nor links
//                could only rename over its old one with no way back (left until now) is
//                renamed in; each old file kept aside is removed; then the marker.
//   5 finishing  those renames made and flushed, the old files removed, the markers removed.
//                -> forward, as in 4.
//   6 done       no journal, no hidden name.
// A journal is acted on whole or not at all: one that cannot be read as one, or a marker
// whose record's folder is not where it was (moved, unmounted: whether the set was decided
// cannot be told), is named on stderr and left as it is, with every hidden file of its
// capture. A journal is only ever this user's, of a process of this machine that no
// longer runs, and acts only on hidden names of that process beside the names it lists.
//
// The capture that commits does the same on its own way out: back before the commit point
// (status 1, every old file as it was), forward after it. A way out that cannot finish its
// direction (an old file that cannot be put back, a record or a marker that cannot be
// removed, a signal, a crash) leaves the journals and every old file kept aside for the
// next capture, and its message says so; only a forward step or a completed back removes
// a journal, and an old file is removed only once the set is decided.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "common/process.hpp"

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
common::UniqueFd create_hidden(const std::string& final_path, const std::string& shown, std::string& name);

// How a failure is told when another file has taken the name of an output that was to
// replace the file found there, shown: it is left as it is.
std::string replaced_by_someone(const std::string& shown);

// Flushes a folder's names (new ones, renames, removals) to the disk; throws Failure
// naming the folder.
void flush_folder(const std::string& folder);

// One file to swap in: complete and flushed under its hidden name, to be called
// final_path; old is the file found at final_path when the capture began (none: the name
// was free). Messages name shown.
struct Swap {
  std::string hidden;
  std::string final_path;
  std::string shown;
  ino_t new_inode = 0;
  std::optional<FileId> old;
  // Set when a failure leaves the hidden name to the journals (the set was decided): its
  // owner must leave it too.
  bool left_to_journals = false;
};

// Gives every file its final name or none, through the states above. A name whose file is
// no longer the one found at the start (replaced, or made a folder, by someone else) fails
// and is left as it is. Throws Failure: before the commit point with every old file as it
// was, or with the message saying what the next capture into which folders puts right.
void swap_in(std::vector<Swap>& swaps);

// Clears in folder what a capture that is no longer running left there (see the states
// above): its journals acted on, its other hidden files removed. Only this user's files,
// and only of a process of this machine that is gone. Returns a line for each old file put
// back or new one finished, and for each journal left as it is and why.
std::vector<std::string> clear_leftovers(const std::string& folder);

}  // namespace capture
