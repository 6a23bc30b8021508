// A command line read the one way both tools read theirs: CLI11 run once (help and
// version are texts to print before ending well, a parse error is the complaint), and
// numbers as a person types them: plain decimal digits, never octal or hexadecimal, with
// seconds exact to the nanosecond.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// The most decimal places a length in seconds may have: nanoseconds.
inline constexpr int most_decimals = 9;

// Digits with, where fraction is allowed, a point and up to most_decimals more: no sign,
// no spaces, no exponent, no hexadecimal; leading zeros are only zeros. In nanoseconds
// when fraction is allowed. Nothing when the text is not such a number or is too long to
// be exact in 64 bits (9 whole digits with a fraction, 12 without).
std::optional<std::int64_t> parse_decimal(std::string_view text, bool fraction);

}  // namespace common
