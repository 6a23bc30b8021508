// Reading the stream key, and keeping it out of what is printed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "key.hpp"
#include "common/process.hpp"
#include "status.hpp"

namespace live {
namespace {

// Runs of this many characters of the key, or more, are masked wherever they are.
constexpr std::size_t shortest_part = 8;
// A file read this far without its end is not a key.
constexpr std::size_t longest_read = 4096;

std::string checked(std::string key, const std::string& from) {
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
  if (key.empty()) throw failure("the stream key in " + from + " is empty", failed);
  if (key.size() > longest_key) {
    throw failure("the stream key in " + from + " is longer than " + std::to_string(longest_key) +
                      " bytes, more than any site's",
                  failed);
  }
  if (std::any_of(key.begin(), key.end(), [](unsigned char c) { return c < ' ' || c == 0x7f; })) {
    throw failure("the stream key in " + from + " holds a control character", failed);
  }
  return key;
}

}  // namespace

std::optional<std::string> read_key(const std::string& key_file) {
  if (key_file.empty()) {
    const char* value = std::getenv(key_variable);
    if (value == nullptr) return std::nullopt;
    std::string key = value;
    unsetenv(key_variable);
    return checked(std::move(key), std::string("$") + key_variable);
  }
  // Not blocking: a named pipe with no writer must not hold the start up.
  const common::UniqueFd fd(open(key_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) throw failure("cannot read the stream key file " + key_file + ": " + std::strerror(errno), failed);
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw failure("the stream key file " + key_file + " is not a regular file", failed);
  }
  // As SSH does with its keys: a secret others can read is no longer one.
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    throw failure("the stream key file " + key_file + " can be read or written by others (mode " + mode +
                      "): make it the owner's alone (chmod 600)",
                  failed);
  }
  std::string key;
  char block[512];
  for (;;) {
    const ssize_t n = read(fd.get(), block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      throw failure("cannot read the stream key file " + key_file + ": " + std::strerror(errno), failed);
    }
    if (n == 0) break;
    key.append(block, static_cast<std::size_t>(n));
    if (key.size() > longest_read) {
      throw failure("the stream key in " + key_file + " is longer than " + std::to_string(longest_key) +
                        " bytes, more than any site's",
                    failed);
    }
  }
  return checked(std::move(key), key_file);
}

std::string without_key(std::string text, const std::optional<std::string>& key) {
  if (!key || key->empty()) return text;
  // Every run of the text found anywhere in the key, from shortest_part characters on (or
  // the whole of a shorter key), is masked: a message may quote a part of it.
  const std::size_t least = std::min(shortest_part, key->size());
  std::vector<bool> masked(text.size(), false);
  for (std::size_t at = 0; at + least <= text.size(); ++at) {
    std::size_t length = least;
    if (key->find(text.data() + at, 0, length) == std::string::npos) continue;
    while (at + length < text.size() && key->find(text.data() + at, 0, length + 1) != std::string::npos) ++length;
    std::fill(masked.begin() + static_cast<std::ptrdiff_t>(at),
              masked.begin() + static_cast<std::ptrdiff_t>(at + length), true);
  }
  std::string clean;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!masked[i]) {
      clean += text[i];
    } else if (i == 0 || !masked[i - 1]) {
      clean += "[key]";
    }
  }
  return clean;
}

}  // namespace live
