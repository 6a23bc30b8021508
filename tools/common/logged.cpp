// ffmpeg and ffprobe run with their messages in a file: the first line of it says why
// one stopped, and is what the tool tells the user, in the user's own names.
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "common/failure.hpp"
#include "common/logged.hpp"

namespace common {
namespace {

constexpr int default_stall_seconds = 60;

std::string first_line(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::array<char, 1024> line{};
  std::string first;
  while (first.empty() && std::fgets(line.data(), line.size(), file) != nullptr) {
    first = line.data();
    while (!first.empty() && (first.back() == '\n' || first.back() == '\r')) first.pop_back();
  }
  return first;
}

}  // namespace

int stall_seconds() {
  const char* text = std::getenv("SWARMSONG_CAPTURE_STALL_SECONDS");
  if (text == nullptr || *text == '\0' || std::strspn(text, "0123456789") != std::strlen(text) ||
      std::strlen(text) > 4) {
    return default_stall_seconds;
  }
  const int s = std::atoi(text);
  return s > 0 ? s : default_stall_seconds;
}

std::string file_url(const std::string& path) { return "file:" + path; }

std::string plain_complaint(std::string line, const std::string& given, const std::string& shown) {
  // The "[muxer @ 0x...] " tags, wherever a message glued to another brought one.
  for (auto at = line.find(" @ 0x"); at != std::string::npos; at = line.find(" @ 0x", at)) {
    const auto open = line.rfind('[', at);
    const auto close = line.find("] ", at);
    if (open == std::string::npos || close == std::string::npos) break;
    line.replace(open, close + 2 - open, open == 0 ? 0 : 1, ' ');
    at = open;
  }
  for (auto at = line.find(given); !given.empty() && at != std::string::npos; at = line.find(given, at)) {
    line.replace(at, given.size(), shown);
    at += shown.size();
  }
  // What a terminal would take for commands goes: escape sequences (colours), and other
  // control characters become spaces. A message that ends in '!' with the next glued to
  // it ("slice CRC mismatch C5B083E1!at 0.1 seconds") is parted by a space.
  std::string clean;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c == 0x1b) {
      if (i + 1 < line.size() && line[i + 1] == '[') {
        for (i += 2; i < line.size() && (line[i] < '@' || line[i] > '~'); ++i) {
        }
      }
      continue;
    }
    const bool glued = c == '!' && i + 1 < line.size() && line[i + 1] != ' ' && line[i + 1] != '!';
    const char kept = c < 0x20 || c == 0x7f || glued ? ' ' : static_cast<char>(c);
    if (kept == ' ' && (clean.empty() || clean.back() == ' ')) continue;
    clean.push_back(kept);
  }
  while (!clean.empty() && clean.back() == ' ') clean.pop_back();
  return clean;
}

LoggedChild::LoggedChild(const std::string& program, const std::vector<std::string>& argv,
                         std::vector<ChildDescriptor> descriptors, std::vector<GivenName> names,
                         const std::vector<std::string>& extra_environment, Stdout out)
    : names_(std::move(names)), stall_seconds_(stall_seconds()) {
  const std::string& name = argv.at(0);
  log_.reset(std::tmpfile());
  if (!log_) throw Failure("cannot make a log file for " + name + ": " + std::strerror(errno));
  descriptors.push_back({STDERR_FILENO, fileno(log_.get())});
  if (out == Stdout::kept) {
    out_.reset(std::tmpfile());
    if (!out_) throw Failure("cannot make a file for " + name + "'s output: " + std::strerror(errno));
    descriptors.push_back({STDOUT_FILENO, fileno(out_.get())});
  }
  child_.emplace(program, argv, descriptors, extra_environment);
}

std::optional<int> LoggedChild::wait_stall_time() {
  return child_->wait_until(Clock::now() + std::chrono::seconds(stall_seconds_), true);
}

std::string LoggedChild::first_complaint() const {
  std::string line = first_line(log_.get());
  for (const auto& [given, shown] : names_) line = plain_complaint(line, given, shown);
  return line;
}

bool LoggedChild::complained() const {
  std::fflush(log_.get());
  return std::fseek(log_.get(), 0, SEEK_END) == 0 && std::ftell(log_.get()) > 0;
}

std::string LoggedChild::why_it_failed(int status) const {
  const std::string complaint = first_complaint();
  if (!complaint.empty()) return complaint;
  return status < 0 ? "ended by a signal" : "exit status " + std::to_string(status);
}

std::FILE* LoggedChild::output() const {
  if (out_) std::rewind(out_.get());
  return out_.get();
}

}  // namespace common
