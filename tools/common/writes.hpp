// Writing bytes out in a way an interruption, a stalled reader or a cancel can end.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

namespace common {

// Writes all of bytes to fd and gives up when it takes nothing for stall_seconds (0: waits
// as long as it takes). It never blocks for longer than the poll interval where fd is
// non-blocking or a socket, so an interruption (thrown) or cancelled ends it soon. A
// failed write throws Failure naming shown, with the errno in its error: ETIMEDOUT for a
// stall, ECANCELED when cancelled.
void write_all(int fd, const void* bytes, std::size_t size, const std::string& shown,
               int stall_seconds = 0, const std::atomic<bool>* cancelled = nullptr);
// The same for a write that must be finished once begun, whatever signal arrives (a
// commit's journal, into a file; a stream's slot, which is sent whole or not at all): it
// never looks at an interruption.
void write_all_uninterrupted(int fd, const void* bytes, std::size_t size, const std::string& shown,
                             int stall_seconds = 0);

}  // namespace common
