// Numbers as a person types them on a command line: plain decimal digits, never octal or
// hexadecimal, with seconds exact to the nanosecond.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace common {

// The most decimal places a length in seconds may have: nanoseconds.
inline constexpr int most_decimals = 9;

// Digits with, where fraction is allowed, a point and up to most_decimals more: no sign,
// no spaces, no exponent, no hexadecimal; leading zeros are only zeros. In nanoseconds
// when fraction is allowed. Nothing when the text is not such a number or is too long to
// be exact in 64 bits (9 whole digits with a fraction, 12 without).
std::optional<std::int64_t> parse_decimal(std::string_view text, bool fraction);

}  // namespace common
