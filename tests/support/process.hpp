// Programs the tests run: started from an argument vector, never through a shell, in an
// environment the test gives in full, and never outliving the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace support {

// How long to wait for anything a program or an X server does: generous, so that a
// loaded 2-core machine is slow but not failing. Waits poll and end as soon as they can.
inline constexpr std::chrono::seconds patience{20};
inline constexpr std::chrono::milliseconds poll_interval{5};

// The test's own environment with changes: "NAME=value" sets, a bare "NAME" removes.
std::vector<std::string> environment_with(const std::vector<std::string>& changes);

// How out is opened for a program whose writing into a descriptor is tested: emptied;
// kept, and written from its end at the offset, as after a shell wrote into it first;
// kept and appended to; or, for a program started with stdout closed, not at all.
enum class Opening { emptied, from_its_end, appended, closed };

// Where a started program's output goes: the test's own when empty, else the file named
// (created or emptied). keep_fd, unless -1, stays open in the program.
struct Streams {
  std::string out;
  std::string err;
  int keep_fd = -1;
  Opening out_opening = Opening::emptied;
  bool close_err = false;
  bool own_session = false;  // a session of its own, with no controlling terminal
  long file_size_limit = 0;  // bytes it may write into a file (ulimit -f), when not 0
  int user = -1;             // runs as this user, in the group of the same number, when not -1
  int umask = -1;            // its umask, when not -1
  bool core_files = false;   // core files of any size (ulimit -c unlimited)
  std::string folder{};      // its working folder, when not empty
};

// Starts argv[0] (looked up in the test's PATH when it has no slash) with exactly the
// settings in env; killed with SIGKILL should the test end first. Throws
// std::runtime_error when it cannot fork.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const Streams& streams = {});

// A started program, killed and waited for when it goes if it still runs.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          const Streams& streams = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // The exit status (128 + signal if a signal ended it), or -1 if it did not end within
  // limit, in which case it is killed.
  int wait_for_exit(std::chrono::steady_clock::duration limit = patience);
  // Sends signal_number, then SIGKILL if it has not ended within patience.
  void stop(int signal_number);

 private:
  bool reap(int options);

  pid_t pid_ = -1;
  int status_ = -1;
  bool ended_ = false;
};

}  // namespace support
