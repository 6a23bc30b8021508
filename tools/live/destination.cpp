// Classifying the destination given on the command line.
#include <algorithm>
#include <cctype>

#include "destination.hpp"
#include "status.hpp"

namespace live {
namespace {

// A scheme as compared after lower-casing, and the kind of destination it gives.
struct Scheme {
  const char* name;
  Kind kind;
};
// rtmps shares rtmp's kind, so it gets the same application check and ffmpeg arguments.
constexpr Scheme schemes[] = {{"rtmp", Kind::rtmp}, {"rtmps", Kind::rtmp}, {"srt", Kind::srt}};

constexpr const char* password_mask = "[password]";

// False for any byte up to the space or DEL; bytes above 0x7f pass, since each is read unsigned.
bool plain_text(const std::string& text) {
  return std::none_of(text.begin(), text.end(), [](unsigned char c) { return c <= ' ' || c == 0x7f; });
}

// Whether text starts as a URL's scheme does, letters then a colon ("rtmp:live").
bool scheme_like(const std::string& text) {
  const std::size_t colon = text.find(':');
  return colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(text[0])) &&
         std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), [](unsigned char c) {
           return std::isalnum(c) || c == '+' || c == '-' || c == '.';
         });
}

// The advice "./NAME" works because a leading '.' is not a letter, so scheme_like rejects it.
Destination folder(const std::string& text) {
  if (text == "-" || scheme_like(text)) {
    throw failure("'" + text + "' looks like a " + (text == "-" ? "standard stream" : "URL without //") +
                      ", not a folder: give rtmp://HOST/APP, rtmps://HOST/APP or srt://HOST:PORT, or ./" +
                      text + " for a folder of that name",
                  bad_usage);
  }
  // A folder has no password, so masked is the path itself.
  return {Kind::hls, text, "", text};
}

}  // namespace

std::string without_password(std::string text, const Destination& d) {
  if (d.password.empty()) return text;
  for (std::size_t at = 0; (at = text.find(d.password, at)) != std::string::npos;) {
    text.replace(at, d.password.size(), password_mask);
    // Searching goes on past the inserted mask, so a password found inside "[password]" cannot
    // make the loop run forever.
    at += std::string(password_mask).size();
  }
  return text;
}

Destination parse_destination(const std::string& text) {
  if (text.empty()) throw failure("the destination is empty", bad_usage);
  const std::size_t separator = text.find("://");
  // No "://" at all: the text is taken as a folder.
  if (separator == std::string::npos) return folder(text);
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
  Destination d{known->kind, scheme + text.substr(separator), "", ""};
  const std::string rest = text.substr(separator + 3);
  const std::string authority = rest.substr(0, rest.find_first_of("/?"));
  const std::size_t at = authority.rfind('@');
  if (at != std::string::npos) {
    // The first colon and the last '@' bound the password, so "u:p@ss@h" gives "p@ss". With no
    // colon, colon is npos, which is never below at.
    const std::size_t colon = authority.find(':');
    if (colon < at) d.password = authority.substr(colon + 1, at - colon - 1);
  }
  d.masked = without_password(d.text, d);
  if (!plain_text(text)) {
    throw failure("the URL holds a space or a control character", bad_usage);
  }
  const std::string host = at == std::string::npos ? authority : authority.substr(at + 1);
  // ":1935" alone, or "u:p@" with nothing after it, names no host.
  if (host.empty() || host.front() == ':') throw failure("the URL " + d.masked + " names no host", bad_usage);
  if (d.kind == Kind::rtmp) {
    const std::string path = rest.size() > authority.size() && rest[authority.size()] == '/'
                                 ? rest.substr(authority.size() + 1)
                                 : "";
    if (path.empty() || path.front() == '/' || path.front() == '?') {
      throw failure("the URL " + d.masked + " names no application: give " + scheme + "://HOST/APP", bad_usage);
    }
  } else {
    const std::size_t colon = host.rfind(':');
    // A colon followed by a ']' belongs to a bracketed IPv6 address: "[::1]" has no port,
    // "[::1]:9000" has one. The port's digits are not checked.
    const bool port = colon != std::string::npos && colon + 1 < host.size() && host.find(']', colon) == std::string::npos;
    if (!port) throw failure("the URL " + d.masked + " names no port: give srt://HOST:PORT", bad_usage);
  }
  return d;
}

}  // namespace live
