// Every swarmsong-capture command that the README and the manual pages show as an example
// is one the tool takes: each is written by hand, away from the code, and an option that
// is renamed, or a rule that two options go together, would otherwise leave them wrong.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "options.hpp"

namespace {

constexpr const char* program = "swarmsong-capture";

std::string read_file(const char* path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The README's code blocks: lines indented by four spaces.
std::vector<std::string> readme_code(const std::string& text) {
  std::vector<std::string> code;
  for (const std::string& line : lines_of(text)) {
    if (line.rfind("    ", 0) == 0) code.push_back(line.substr(4));
  }
  return code;
}

// A manual page's examples: the lines between .EX and .EE, with roff's escapes for a
// minus and a backslash undone and lines continued with a backslash joined.
std::vector<std::string> page_code(const std::string& text) {
  std::vector<std::string> code;
  bool in_example = false;
  bool continued = false;
  for (std::string line : lines_of(text)) {
    if (line.rfind(".EX", 0) == 0) in_example = true;
    if (line.rfind(".EE", 0) == 0) in_example = false;
    if (!in_example || line.rfind('.', 0) == 0) continue;
    std::string plain;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == '-' || line[i + 1] == 'e')) {
        plain += line[i + 1] == '-' ? '-' : '\\';
        ++i;
      } else {
        plain += line[i];
      }
    }
    if (continued) {
      code.back() += " " + plain;
    } else {
      code.push_back(plain);
    }
    continued = !code.back().empty() && code.back().back() == '\\';
    if (continued) code.back().pop_back();
  }
  return code;
}

// The words of each line that runs the tool, up to a pipe, a redirection or a comment.
// Quoting and expansions are not followed: an example that needs them fails here, to be
// looked at by hand.
std::vector<std::vector<std::string>> commands_in(const std::vector<std::string>& code) {
  std::vector<std::vector<std::string>> commands;
  for (const std::string& line : code) {
    std::istringstream words(line);
    std::string word;
    if (!(words >> word) || word != program) continue;
    std::vector<std::string> command = {word};
    while (words >> word && word != "|" && word != "#" && word[0] != '>' && word[0] != '<') {
      command.push_back(word);
    }
    commands.push_back(command);
  }
  return commands;
}

std::string joined(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& word : words) line += (line.empty() ? "" : " ") + word;
  return line;
}

void expect_each_parses(const char* document, const std::vector<std::vector<std::string>>& commands) {
  ASSERT_FALSE(commands.empty()) << "no " << program << " example found in " << document;
  for (const std::vector<std::string>& command : commands) {
    std::vector<const char*> argv;
    for (const std::string& word : command) {
      EXPECT_EQ(word.find_first_of("'\"$`"), std::string::npos)
          << document << ": quoted or expanded words are not read here: " << joined(command);
      argv.push_back(word.c_str());
    }
    const capture::ParseResult parsed =
        capture::parse_command_line(static_cast<int>(argv.size()), argv.data());
    EXPECT_TRUE(parsed.status == common::Parsed::run)
        << document << ": " << joined(command) << "\n  is refused: " << parsed.text;
  }
}

TEST(Examples, OfTheReadmeAreTakenByTheTool) {
  expect_each_parses(SWARMSONG_README, commands_in(readme_code(read_file(SWARMSONG_README))));
}

TEST(Examples, OfTheManualPageAreTakenByTheTool) {
  expect_each_parses(SWARMSONG_CAPTURE_MANUAL,
                     commands_in(page_code(read_file(SWARMSONG_CAPTURE_MANUAL))));
}

// The extraction itself, on a line of each kind, so that a change in it cannot pass by
// finding nothing or the wrong words.
TEST(Examples, AreReadWholeFromBothKindsOfDocument) {
  const auto readme = commands_in(readme_code(
      "text\n    swarmsong-capture --wav /dev/stdout | aplay  # played\n"
      "    swarmsong-render-farm -o a.mp4\n  swarmsong-capture --not-code\n"));
  ASSERT_EQ(readme.size(), 1U);
  EXPECT_EQ(joined(readme[0]), "swarmsong-capture --wav /dev/stdout");

  const auto page = commands_in(page_code(
      ".EX\nswarmsong\\-capture \\-o a.mp4 \\e\n    \\-\\-seconds 10 > log\n.EE\n"
      "swarmsong\\-capture \\-\\-outside\n"));
  ASSERT_EQ(page.size(), 1U);
  EXPECT_EQ(joined(page[0]), "swarmsong-capture -o a.mp4 --seconds 10");
}

}  // namespace
