// The frames a run makes: their size and rate, and how many times larger each way each
// picture is drawn before it is scaled down to them.
#pragma once

namespace common {

struct Picture {
  int width = 0;
  int height = 0;
  int fps = 0;
  int supersample = 1;
};

}  // namespace common
