// Finished files given their final names all or none, and what a capture that ended in
// the middle of doing so (a machine crash, SIGKILL, a failure while putting things back)
// left behind, put right by the next capture into each folder.
//
// Every capture has an id of its own (random). In each folder where it makes a hidden
// name it first takes a lock there, ".swarmsong-ID.lock", held (flock) for its whole
// life: a capture is running while its lock is held, whatever process namespace or
// machine it runs in, and nothing of a running capture is ever touched by another. Every
// file it has not yet named, and every old file it keeps aside while it replaces it, goes
// under a hidden name in the final name's folder: ".swarmsong-ID-XXXXXX" and the final
// name's extension. A watcher removes those hidden files from every folder where the
// capture has no journal when it is killed outright.
//
// A set of files is committed through journals (".swarmsong-ID-XXXXXX.journal"), each
// written whole under another hidden name, readable by its owner alone, flushed and then
// renamed, so that a journal is complete or absent. Each carries the set's token, a secret
// only the capture that wrote them knew:
//   the record, in the first file's folder, says whether the set is decided and where each
//     marker is; it names nothing that is acted on;
//   a marker, in each folder a file goes into (the record's too), names its own folder and
//     the record's (path, device and inode) and lists the swaps in its own folder by plain
//     names: the hidden name, the old file's second name, the final name, the new file (its
//     inode and birth time, or its last write where the filesystem keeps no birth time)
//     and the old one.
// The commit point is the record rewritten as decided, in one rename, flushed: one step in
// one folder. (One file to a free name needs no journal: taking the name without replacing
// is the commit point, and no old file is kept.)
//
// The states, in order, as they lie on the disk, and what the next capture into one of the
// folders (clear_leftovers) does with a capture that stopped in each:
//   1 making     new files under hidden names; no journal.
//                -> its hidden files are removed (by the watcher, or by the next capture):
//                nothing of it was named.
//   2 recording  the record, undecided, then a marker in each folder, each flushed.
//                -> back: nothing was swapped; its hidden files and journals are removed.
//   3 swapping   each new file exchanged with the old one at its name (renameat2
//                RENAME_EXCHANGE; where the filesystem cannot, the old one keeps a second
//                name, a hard link, while the new one is renamed over it; a free name is
//                taken without replacing), then every folder flushed.
//                -> back: each final name that holds its new file gets its old file again
//                (or is freed, where there was none), the new files go, then the marker.
//   4 decided    the record rewritten as decided and flushed: the commit point.
//                -> forward: a new file that a filesystem with neither exchange nor links
//                could only rename over its old one with no way back (left until now) is
//                renamed in; each old file kept aside is removed; then the marker.
//   5 finishing  those renames made and flushed, the old files removed, the markers, then
//                the record removed.
//                -> forward, as in 4; a record goes once every marker it lists is gone.
//   6 done       no journal, no hidden name, no lock.
//
// Each folder recovers itself from its own marker, acting only on plain names in that
// folder, through the folder's descriptor. A journal is obeyed only when it is a regular
// file of this user's that nobody else may read or write (opened without following a link
// and without waiting, so a FIFO or a device at its name is named and skipped), its
// capture's lock beside it is this user's and free, its folder is still the one it was
// written in, and its record is there, this user's, with the same token. Anything else is
// named in one line, and left as it is with every hidden file of its capture: a record
// that is gone, or in a folder that moved or was replaced, means that whether the set was
// decided cannot be told. A final name is acted on only while it holds the very file the
// capture left there (inode and birth time): another file at the name is left as it is,
// with its old file kept aside, and the line says where. Journals of an earlier version of
// the tool are named and never acted on.
//
// Why this much: the lock answers whether a capture still runs wherever it runs; the token
// and the owner's checks keep another user's or a copied file from being obeyed; the
// plain names keep each journal in its folder; the birth time keeps a reused inode number
// from being taken for the capture's file. It could be smaller only by giving something
// up: the second names and deferred renames for filesystems without an exchange (about a
// quarter of the swap's steps), or several folders in one set (the record and markers
// would be one journal).
//
// The capture that commits does the same on its own way out: back before the commit point
// (status 1, every old file as it was), forward after it. A way out that cannot finish its
// direction (an old file that cannot be put back, a journal that cannot be removed, a
// signal, a crash) leaves the journals and every old file kept aside for the next capture,
// and its message says so; only a forward step or a completed back removes a journal, and
// an old file is removed only once the set is decided.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "journal.hpp"

namespace capture {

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

// One file to swap in: complete and flushed under its hidden name, to be called
// final_path; old is the file found at final_path when the capture began (none: the name
// was free). Messages name shown.
struct Swap {
  std::string hidden;
  std::string final_path;
  std::string shown;
  FileId new_file;  // content_id of the finished file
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

// Clears in folder what captures that are no longer running left there (see the states
// above): their journals acted on, their other hidden files removed. Only this user's
// files, only of captures whose lock there is free. Returns a line for each old file put
// back or new one finished, and for each journal left as it is and why.
std::vector<std::string> clear_leftovers(const std::string& folder);

// Gives up this capture's locks where none of its hidden files is left, and stops its
// watcher: called once on every way out of the program, before the folders it made are
// removed (a lock would keep them).
void release_folders();

}  // namespace capture
