// A command line read by CLI11 the one way both tools read theirs: help and version are
// texts to print before ending well, a parse error is the complaint, anything else goes on.
#pragma once

#include <string>

namespace CLI {
class App;
}

namespace common {

enum class Parsed { run, exit_now, bad };

struct ParseStep {
  Parsed status = Parsed::run;
  std::string text;  // the help or version for exit_now, the complaint for bad
};

ParseStep parse_arguments(CLI::App& app, int argc, const char* const* argv);

}  // namespace common
