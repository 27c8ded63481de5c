// The agent's JSON: the one type its settings and the service's replies are
// read into, and the rules by which a value is read as a value of its kind
// (a truth value, a whole number, a real, a text), as the settings file and
// the replies give them.
//
// Errors: a value that does not convert to its kind gives nothing (no
// exception), and whoever reads it decides what follows.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace orvanta {

// Members keep the order of the text they came from.
using Json = nlohmann::ordered_json;

// false for null, false, 0, "", [] and {}; true for anything else.
bool truth_value(const Json& value);
// A number (a real cut towards zero), a truth value (0 or 1) or a decimal
// text; nothing for anything else or what a long long cannot hold.
std::optional<long long> as_whole_number(const Json& value);
std::optional<double> as_real(const Json& value);
// A text as it is; any other value as its compact JSON.
std::string as_text(const Json& value);

}  // namespace orvanta
