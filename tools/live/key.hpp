// The stream key: a secret that is read, handed to ffmpeg through a pipe, and never
// printed nor put on a command line.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace live {

// The environment variable a key may come from, when no key file is given.
inline constexpr const char* key_variable = "SWARMSONG_LIVE_KEY";

// The longest key taken: longer than any site's, so a longer one is a wrong file.
inline constexpr std::size_t longest_key = 512;

// The key from key_file when it is given, else from the environment (which is then
// cleared, so no child inherits it), else nothing. A file's last line break is not part
// of the key. Throws Failure, naming the file but never the key, when the file cannot be
// read, is not the owner's alone (group or others may read or write it), is empty or
// longer than longest_key, or when the key holds a control character.
std::optional<std::string> read_key(const std::string& key_file);

// text with the key, and any part of it 8 characters or longer, replaced by "[key]":
// what ffmpeg or a server says passes through this before it is printed.
std::string without_key(std::string text, const std::optional<std::string>& key);

}  // namespace live
