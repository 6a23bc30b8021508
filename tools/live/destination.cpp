// Classifying the destination given on the command line.
#include <algorithm>
#include <cctype>

#include "destination.hpp"
#include "status.hpp"

namespace live {
namespace {

struct Scheme {
  const char* name;
  Kind kind;
};
constexpr Scheme schemes[] = {{"rtmp", Kind::rtmp}, {"rtmps", Kind::rtmp}, {"srt", Kind::srt}};

bool plain_text(const std::string& text) {
  return std::none_of(text.begin(), text.end(), [](unsigned char c) { return c <= ' ' || c == 0x7f; });
}

}  // namespace

Destination parse_destination(const std::string& text) {
  if (text.empty()) throw failure("the destination is empty", bad_usage);
  const std::size_t separator = text.find("://");
  if (separator == std::string::npos) return {Kind::hls, text};
  std::string scheme = text.substr(0, separator);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto known = std::find_if(std::begin(schemes), std::end(schemes),
                                  [&](const Scheme& s) { return scheme == s.name; });
  if (known == std::end(schemes)) {
    throw failure("cannot stream to " + scheme +
                      "://: give an rtmp://, rtmps:// or srt:// URL, or a folder for HLS",
                  bad_usage);
  }
  if (!plain_text(text)) {
    throw failure("the URL holds a space or a control character", bad_usage);
  }
  const std::string rest = text.substr(separator + 3);
  if (rest.empty() || rest.front() == '/' || rest.front() == ':' || rest.front() == '?') {
    throw failure("the URL " + text + " names no host", bad_usage);
  }
  return {known->kind, text};
}

}  // namespace live
