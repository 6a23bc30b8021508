// The HLS folder: opened once and named to ffmpeg through its descriptor, and the page
// that plays the stream, written into it beside the hls.js it loads.
#pragma once

#include <string>

#include "common/process.hpp"

namespace live {

// The files the page is made of, beside the playlist and segments.
inline constexpr const char* page_name = "index.html";
inline constexpr const char* hls_js_name = "hls.light.min.js";
inline constexpr const char* hls_js_licence_name = "hls.js-LICENSE.txt";

// The folder at path, made (as 0755) when it does not exist but its parent does. Throws
// Failure (folder_lost) when it cannot be made or opened, or is not a folder.
common::UniqueFd open_hls_folder(const std::string& path);

// Writes the page, hls.js and its licence into the folder, each replaced whole (written
// under a hidden name, then renamed). Throws Failure (folder_lost) naming path when one
// cannot be written.
void write_page(int folder, const std::string& path);

// Whether the folder has been removed since it was opened.
bool folder_vanished(int folder);

// The page, as written (for the tests).
std::string page_html();

}  // namespace live
