// Programs started by fork and exec and stopped by their pid.
#include "support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace support {
namespace {

// In the child, between fork and exec: only calls that are safe there.
void send_to(const std::string& path, int fd, Opening opening = Opening::emptied) {
  // Starts the program without this descriptor at all, as for a program run with stdout closed.
  if (opening == Opening::closed) {
    close(fd);
    return;
  }
  // An empty path leaves the descriptor inherited from the test.
  if (path.empty()) return;
  // from_its_end opens with neither truncation nor append mode, then seeks once, so writes go on
  // from that offset instead of always landing at the end.
  const int how = opening == Opening::emptied    ? O_TRUNC
                  : opening == Opening::appended ? O_APPEND
                                                 : 0;
  const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | how, 0644);
  // Status 126 marks a failed set-up in the child. O_CLOEXEC closes the extra descriptor at exec;
  // the dup2 copy does not carry the flag.
  if (file < 0 || dup2(file, fd) < 0) _exit(126);
  if (opening == Opening::from_its_end && lseek(fd, 0, SEEK_END) < 0) _exit(126);
}

}  // namespace

// Sorted by name, since it passes through a map; entries without '=' are dropped, and later
// changes override earlier ones.
std::vector<std::string> environment_with(const std::vector<std::string>& changes) {
  std::map<std::string, std::string> env;
  for (char** setting = environ; *setting != nullptr; ++setting) {
    const std::string s = *setting;
    const auto eq = s.find('=');
    if (eq != std::string::npos) env[s.substr(0, eq)] = s.substr(eq + 1);
  }
  for (const std::string& change : changes) {
    const auto eq = change.find('=');
    // Removing a name that is not set does nothing.
    if (eq == std::string::npos) {
      env.erase(change);
    } else {
      env[change.substr(0, eq)] = change.substr(eq + 1);
    }
  }
  std::vector<std::string> list;
  for (const auto& [name, value] : env) list.push_back(name + "=" + value);
  return list;
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const Streams& streams) {
  // Built before fork so the child allocates nothing. The pointers stay valid because the caller's
  // strings outlive the exec.
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& setting : env) envp.push_back(const_cast<char*>(setting.c_str()));
  envp.push_back(nullptr);
  // Taken before fork, so the child can tell the parent already died before PR_SET_PDEATHSIG took
  // effect: getppid would then differ.
  const pid_t parent = getpid();

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // Never outlive the test, however it ends; it may have ended before this was set.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(125);
    // Clearing close-on-exec lets this one descriptor survive into the program.
    if (streams.keep_fd >= 0 && fcntl(streams.keep_fd, F_SETFD, 0) != 0) _exit(126);
    send_to(streams.out, STDOUT_FILENO, streams.out_opening);
    send_to(streams.err, STDERR_FILENO, streams.close_err ? Opening::closed : Opening::emptied);
    if (streams.own_session && setsid() < 0) _exit(126);
    if (streams.file_size_limit > 0) {
      const rlimit limit{static_cast<rlim_t>(streams.file_size_limit),
                         static_cast<rlim_t>(streams.file_size_limit)};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    }
    if (streams.umask >= 0) umask(static_cast<mode_t>(streams.umask));
    if (streams.core_files) {
      const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
      if (setrlimit(RLIMIT_CORE, &unlimited) != 0) _exit(126);
    }
    if (!streams.folder.empty() && chdir(streams.folder.c_str()) != 0) _exit(126);
    if (streams.user >= 0) {
      const auto id = static_cast<uid_t>(streams.user);
      // Groups, then gid, then uid: once the uid is dropped, the process may no longer change its
      // groups.
      if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) _exit(126);
    }
    execvpe(args[0], args.data(), envp.data());
    // Reached only when exec fails, such as when the program is not found.
    _exit(127);
  }
  return pid;
}

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const Streams& streams)
    : pid_(spawn(argv, env, streams)) {}

// Blocks on the reap so that no zombie is left behind.
Process::~Process() {
  if (!ended_) {
    kill(pid_, SIGKILL);
    reap(0);
  }
}

// Returns whether the program has ended. With WNOHANG, waitpid gives 0 while it runs. A SIGKILL
// end is stored as 137, and later calls return the cached result.
bool Process::reap(int options) {
  int status = 0;
  if (ended_ || waitpid(pid_, &status, options) != pid_) return ended_;
  ended_ = true;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

bool Process::running() { return !reap(WNOHANG); }

// Polls every poll_interval. Past the deadline, it kills and reaps the program and returns -1.
int Process::wait_for_exit(std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      reap(0);
      return -1;
    }
    std::this_thread::sleep_for(poll_interval);
  }
  return status_;
}

void Process::stop(int signal_number) {
  if (ended_) return;
  kill(pid_, signal_number);
  wait_for_exit();
}

}  // namespace support
