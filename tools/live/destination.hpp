// Where the stream goes: a live site's ingest (RTMP, RTMPS or SRT) or a folder of HLS.
#pragma once

#include <string>

namespace live {

enum class Kind { rtmp, srt, hls };

struct Destination {
  Kind kind = Kind::hls;
  std::string text;      // the URL (its scheme in lower case), or the folder's path, as given
  std::string password;  // the password in the URL's user part, or ""
  std::string masked;    // text with the password replaced by "[password]": what is printed
};

// The destination named by text: a URL of rtmp:// or rtmps:// with a host and an
// application, or srt:// with a host and a port (schemes in any case), or, when text
// holds no "://", a folder. Throws Failure (bad usage) for any other scheme, a URL
// without those parts, one holding spaces or control characters, and a folder's name
// that looks like a mistyped URL ("rtmp:live") or an option ("-").
Destination parse_destination(const std::string& text);

// What the destination is called in messages: the URL, its password masked, or the folder.
inline const std::string& shown(const Destination& d) { return d.masked; }

// text with the destination's password replaced, wherever it is.
std::string without_password(std::string text, const Destination& d);

}  // namespace live
