// The HLS page: a video element that plays live.m3u8, through hls.js where the browser
// has Media Source Extensions, natively where it plays HLS itself (Safari).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "page.hpp"
#include "status.hpp"

// hls.js and its licence, built into the program so that it needs no data files.
asm(".section .rodata\n"
    ".balign 16\n"
    ".global swarmsong_live_hls_js\n"
    "swarmsong_live_hls_js:\n"
    ".incbin \"" SWARMSONG_LIVE_HLS_DIR "/hls.light.min.js\"\n"
    ".global swarmsong_live_hls_js_end\n"
    "swarmsong_live_hls_js_end:\n"
    ".global swarmsong_live_hls_licence\n"
    "swarmsong_live_hls_licence:\n"
    ".incbin \"" SWARMSONG_LIVE_HLS_DIR "/LICENSE\"\n"
    ".global swarmsong_live_hls_licence_end\n"
    "swarmsong_live_hls_licence_end:\n"
    ".previous\n");
extern "C" const char swarmsong_live_hls_js[];
extern "C" const char swarmsong_live_hls_js_end[];
extern "C" const char swarmsong_live_hls_licence[];
extern "C" const char swarmsong_live_hls_licence_end[];

namespace live {
namespace {

// The Subresource Integrity hash of the hls.js built in: a browser runs no other file
// under its name.
constexpr const char* hls_js_sha384 = "vpNtFjJmrPAaL9LfqByx3MxTVjqrtQ6Ue6UVNnFeghNrhE0uvpydDr3tkTVcBgDz";

// The page. Muted, so that browsers let it start by itself; the controls unmute it. A
// playlist that is not there yet (the stream starting, or restarting) is asked for again
// every two seconds.
constexpr const char* page_head = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Swarmsong, live</title>
<style>
html, body { margin: 0; height: 100%; background: #000; }
video { display: block; width: 100%; height: 100%; object-fit: contain; }
</style>
</head>
<body>
<video id="live" muted autoplay playsinline controls></video>
<script src="hls.light.min.js" integrity="sha384-)";
constexpr const char* page_tail = R"("></script>
<script>
"use strict";
const video = document.getElementById("live");
const playlist = "live.m3u8";
const retry_ms = 2000;
function play() { video.play().catch(() => {}); }
function start_hls() {
  const hls = new Hls({ liveDurationInfinity: true });
  hls.on(Hls.Events.MANIFEST_PARSED, play);
  hls.on(Hls.Events.ERROR, (event, data) => {
    if (!data.fatal) return;
    if (data.type === Hls.ErrorTypes.MEDIA_ERROR) { hls.recoverMediaError(); return; }
    hls.destroy();
    setTimeout(start_hls, retry_ms);
  });
  hls.loadSource(playlist);
  hls.attachMedia(video);
}
if (window.Hls && Hls.isSupported()) {
  start_hls();
} else if (video.canPlayType("application/vnd.apple.mpegurl")) {
  video.addEventListener("error", () => setTimeout(() => { video.src = playlist; play(); }, retry_ms));
  video.src = playlist;
  play();
}
</script>
</body>
</html>
)";

[[noreturn]] void cannot_write(const std::string& path, const char* name, int error) {
  throw failure(common::cannot_write(path + "/" + name, error), folder_lost);
}

void write_file(int folder, const std::string& path, const char* name, std::string_view bytes) {
  const std::string hidden = std::string(".") + name + ".swarmsong-live-" + std::to_string(getpid());
  common::UniqueFd fd(openat(folder, hidden.c_str(),
                              O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) cannot_write(path, name, errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : ENOSPC;
      unlinkat(folder, hidden.c_str(), 0);
      cannot_write(path, name, error);
    }
    done += static_cast<std::size_t>(n);
  }
  // The umask does not narrow what a web server must read.
  if (fchmod(fd.get(), 0644) != 0 || close(fd.release()) != 0 ||
      renameat(folder, hidden.c_str(), folder, name) != 0) {
    const int error = errno;
    unlinkat(folder, hidden.c_str(), 0);
    cannot_write(path, name, error);
  }
}

}  // namespace

std::string page_html() { return std::string(page_head) + hls_js_sha384 + page_tail; }

common::UniqueFd open_hls_folder(const std::string& path) {
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    throw failure("cannot make the HLS folder " + path + ": " + std::strerror(errno), folder_lost);
  }
  common::UniqueFd folder(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) {
    throw failure("cannot open the HLS folder " + path + ": " + std::strerror(errno), folder_lost);
  }
  return folder;
}

void write_page(int folder, const std::string& path) {
  write_file(folder, path, page_name, page_html());
  write_file(folder, path, hls_js_name,
             std::string_view(swarmsong_live_hls_js,
                              static_cast<std::size_t>(swarmsong_live_hls_js_end - swarmsong_live_hls_js)));
  write_file(folder, path, hls_js_licence_name,
             std::string_view(swarmsong_live_hls_licence,
                              static_cast<std::size_t>(swarmsong_live_hls_licence_end -
                                                       swarmsong_live_hls_licence)));
}

bool folder_vanished(int folder) {
  struct stat st {};
  return fstat(folder, &st) != 0 || st.st_nlink == 0;
}

}  // namespace live
