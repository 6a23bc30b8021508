/*
 * Turns CLI11's parse exceptions into a ParseStep. Help and version become text to print before
 * ending, and other parse errors become the complaint.
 */
#include <CLI/CLI.hpp>

#include "common/parsing.hpp"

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
  // A clean parse gives run with empty text.
  return {};
}

}  // namespace common
