// The tools' shared command-line preamble; see tool_preamble.h.
#include "tool_preamble.h"

#include <algorithm>
#include <iostream>

#include "orvanta_version.h"
#include "platform.h"

namespace orvanta_tools {

std::optional<int> answer_version_or_help(const Tool& tool, const std::vector<std::string>& args) {
  // Looked for before help, so "--help --version" prints the version and not the usage.
  if (std::find(args.begin(), args.end(), "--version") != args.end()) {
    std::cout << tool.name << " " << ORVANTA_VERSION << std::endl;
    return 0;
  }
  if (std::any_of(args.begin(), args.end(), platform::is_help_argument)) {
    std::cout << tool.usage;
    return 0;
  }
  // Empty rather than 0: the caller tests whether a value is there, since 0 already means
  // answered.
  return std::nullopt;
}

int refuse_command_line(const Tool& tool) {
  std::cerr << tool.usage;
  // Nothing exits here: the caller has to return this status itself.
  return USAGE_EXIT_STATUS;
}

}  // namespace orvanta_tools
