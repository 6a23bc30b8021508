// What each mode is given, made once from the command line at the edge: a capture's job
// and a render farm's. Below these, nothing takes the whole Options.
#pragma once

#include "farm.hpp"
#include "options.hpp"
#include "run.hpp"

namespace capture {

CaptureJob capture_job(const Options& o);
// What a farm's mode works from. The span is cut, which may fail, only for the modes
// that work on clips (cut), and before anything else they do.
FarmJob farm_job(const Options& o, bool cut);

}  // namespace capture
