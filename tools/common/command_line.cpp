/*
 * Runs CLI11 once and turns its outcome into a ParseStep to act on, and reads plain decimal
 * numbers, whole or, where a fraction is allowed, as nanoseconds.
 */
#include "common/command_line.hpp"

#include <CLI/CLI.hpp>

#include <charconv>

#include "common/span.hpp"

namespace common {

ParseStep parse_arguments(CLI::App& app, int argc, const char* const* argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    return {Parsed::exit_now, app.help()};
  } catch (const CLI::CallForVersion& version) {
    return {Parsed::exit_now, version.what() + std::string("\n")};
  } catch (const CLI::ParseError& error) {
    return {Parsed::bad, error.what()};
  }
  return {};
}

std::optional<std::int64_t> parse_decimal(std::string_view text, bool fraction) {
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view part = point == std::string_view::npos ? "" : text.substr(point + 1);
  const auto digits = [](std::string_view s) {
    return s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  // Long enough for every limit, short enough that nanoseconds stay within 64 bits.
  const std::size_t longest_whole = fraction ? 9 : 12;
  // Text such as "-5", "1e3", "0x10" or "" gives nothing here.
  if (whole.empty() || !digits(whole) || whole.size() > longest_whole) return std::nullopt;
  // A point needs fraction and one to nine digits after it, so "3." and "3.1234567890" give
  // nothing.
  if (point != std::string_view::npos &&
      (!fraction || part.empty() || !digits(part) || part.size() > most_decimals)) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  // Cannot fail: the whole part has been checked to be at most 12 digits, which fit.
  std::from_chars(whole.data(), whole.data() + whole.size(), value);
  if (!fraction) return value;
  std::int64_t nanoseconds = 0;
  std::from_chars(part.data(), part.data() + part.size(), nanoseconds);
  // Pads the fraction to nine places: "1.5" has part 5, multiplied by 10 eight times to 500000000.
  for (std::size_t d = part.size(); d < most_decimals; ++d) nanoseconds *= 10;
  return value * nanoseconds_per_second + nanoseconds;
}

}  // namespace common
