// The first steps of every tool's command line, so that orvanta_check,
// orvanta_replay and orvanta_resend answer alike: "--version" anywhere
// prints "{name} {version}", and "--help" (or "-h", or "/?" on Windows)
// prints the tool's usage on standard output, each ending the tool with 0;
// a command line the tool cannot take prints the usage on standard error
// and ends it with 2.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orvanta_tools {

// The exit status of a command line the tool cannot take.
inline constexpr int USAGE_EXIT_STATUS = 2;

struct Tool {
  const char* name;   // "orvanta_check"
  const char* usage;  // "Usage: orvanta_check ...", whole lines
};

// Answers "--version" and "--help": the exit status when `args` ask for
// either, nothing when the tool goes on to read them itself.
std::optional<int> answer_version_or_help(const Tool& tool, const std::vector<std::string>& args);

// The usage on standard error, for a command line the tool cannot take;
// gives USAGE_EXIT_STATUS.
int refuse_command_line(const Tool& tool);

}  // namespace orvanta_tools
