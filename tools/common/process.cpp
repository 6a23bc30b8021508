// Owners of descriptors and child processes.
#include "common/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "common/failure.hpp"
#include "common/interrupt.hpp"

extern char** environ;

namespace common {
namespace {

// How long a child asked to end may take before it is killed.
constexpr auto grace_after_sigterm = std::chrono::seconds(2);

// posix_spawn's attribute and file-action objects, destroyed however the start ends.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  bool have_actions = false;
  bool have_attributes = false;
  ~SpawnSetup() {
    if (have_actions) posix_spawn_file_actions_destroy(&actions);
    if (have_attributes) posix_spawnattr_destroy(&attributes);
  }
};

void check_spawn(int result, const std::string& program) {
  if (result != 0) throw Failure("cannot start " + program + ": " + std::strerror(result));
}

}  // namespace

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

void UniqueFd::close_now(const std::string& shown) {
  if (fd_ < 0) return;
  const int closed = ::close(fd_);
  fd_ = -1;
  // Linux releases the descriptor even when close is interrupted.
  if (closed != 0 && errno != EINTR) throw write_failure(shown, errno);
}

Child::Child(const std::string& program, const std::vector<std::string>& argv,
             const std::vector<ChildDescriptor>& descriptors,
             const std::vector<std::string>& extra_environment) {
  const std::string& name = argv.at(0);
  SpawnSetup setup;
  check_spawn(posix_spawn_file_actions_init(&setup.actions), name);
  setup.have_actions = true;
  check_spawn(posix_spawnattr_init(&setup.attributes), name);
  setup.have_attributes = true;

  // The child's descriptors are set one after another; copies above them all keep one
  // from overwriting another's source (a stream may well be descriptor 3).
  int highest_target = STDERR_FILENO;
  for (const ChildDescriptor& d : descriptors) highest_target = std::max(highest_target, d.target);
  std::vector<UniqueFd> copies;
  for (const ChildDescriptor& d : descriptors) {
    if (d.source < 0) {
      check_spawn(posix_spawn_file_actions_addopen(&setup.actions, d.target, "/dev/null", O_RDWR, 0),
                  name);
      continue;
    }
    UniqueFd copy(fcntl(d.source, F_DUPFD_CLOEXEC, highest_target + 1));
    if (!copy) check_spawn(errno, name);
    check_spawn(posix_spawn_file_actions_adddup2(&setup.actions, copy.get(), d.target), name);
    copies.push_back(std::move(copy));
  }

  // The child gets the signals this process blocks or ignores back to their defaults.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXFSZ}) sigaddset(&defaults, s);
  check_spawn(posix_spawnattr_setsigmask(&setup.attributes, &none), name);
  check_spawn(posix_spawnattr_setsigdefault(&setup.attributes, &defaults), name);
  check_spawn(posix_spawnattr_setpgroup(&setup.attributes, 0), name);
  check_spawn(posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK |
                                                              POSIX_SPAWN_SETSIGDEF |
                                                              POSIX_SPAWN_SETPGROUP),
              name);

  std::vector<char*> environment;
  for (char** e = environ; *e != nullptr; ++e) environment.push_back(*e);
  for (const std::string& setting : extra_environment) {
    // A setting of the user's own stands.
    if (std::getenv(setting.substr(0, setting.find('=')).c_str()) == nullptr) {
      environment.push_back(const_cast<char*>(setting.c_str()));
    }
  }
  environment.push_back(nullptr);
  std::vector<char*> arguments;
  for (const std::string& a : argv) arguments.push_back(const_cast<char*>(a.c_str()));
  arguments.push_back(nullptr);

  pid_t pid = -1;
  check_spawn(posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes,
                          arguments.data(), environment.data()),
              name);
  pid_ = pid;
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));  // -1 before Linux 5.3
}

std::optional<int> Child::wait_until(Clock::time_point deadline, bool stop_on_interruption) {
  while (!status_) {
    // Seen ended but not yet reaped, the leader keeps its process and group id from being
    // reused, so whatever it left in its group can be killed safely first.
    siginfo_t info{};
    const int seen = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    if (seen == 0 && info.si_pid == pid_) {
      kill(-pid_, SIGKILL);
      int status = 0;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (seen < 0 && errno != EINTR) {  // not a child of this process any more
      status_ = -1;
      break;
    }
    if (stop_on_interruption) stop_if_interrupted();
    const auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    const auto wait = std::min<Clock::duration>(deadline - now, poll_interval);
    if (pidfd_ >= 0) {
      pollfd ended{pidfd_, POLLIN, 0};
      poll(&ended, 1,
           static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    } else {
      std::this_thread::sleep_for(wait);
    }
  }
  if (pidfd_ >= 0) {
    close(pidfd_);
    pidfd_ = -1;
  }
  return status_;
}

void Child::stop() {
  if (status_ || pid_ <= 0) return;
  kill(-pid_, SIGTERM);
  if (wait_until(Clock::now() + grace_after_sigterm)) return;
  do {
    kill(-pid_, SIGKILL);
  } while (!wait_until(Clock::now() + poll_interval));
}

std::string find_program(const std::string& name) {
  const auto runnable = [](const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) return runnable(name) ? name : "";
  const char* path = std::getenv("PATH");
  const std::string folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = folders.find(':', start);
    // An empty entry stands for the current folder.
    const std::string_view folder = std::string_view(folders).substr(start, end - start);
    std::string candidate(folder.empty() ? std::string_view(".") : folder);
    candidate.append("/").append(name);
    if (runnable(candidate)) return candidate;
    if (end == std::string::npos) return "";
    start = end + 1;
  }
}

}  // namespace common
