// Where the stream goes: a live site's ingest (RTMP, RTMPS or SRT) or a folder of HLS.
#pragma once

#include <string>

namespace live {

enum class Kind { rtmp, srt, hls };

struct Destination {
  Kind kind = Kind::hls;
  std::string text;  // the URL, or the folder's path, as given
};

// The destination named by text: a URL of rtmp://, rtmps:// or srt:// with a host, or,
// when text holds no "://", a folder. Throws Failure (bad usage) for any other scheme, a
// URL without a host, or one holding spaces or control characters.
Destination parse_destination(const std::string& text);

// What the destination is called in messages: the URL or the folder.
inline const std::string& shown(const Destination& d) { return d.text; }

}  // namespace live
