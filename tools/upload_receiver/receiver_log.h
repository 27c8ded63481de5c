// The receiver's log: one line per event on standard output, "[RECEIVER] "
// first. Much of what it quotes comes from clients (addresses, names, the
// Range asked for), so nothing in a line may end it or start another.
#pragma once

#include <string>
#include <string_view>

namespace orvanta_receiver {

// Writes one whole line, flushed; lines from different threads never mix.
// Any control character left in `line` is written as \xNN.
void log_line(const std::string& line);

// Text from outside as it may stand in a log line: control characters (a
// decoded %0A among them) as \xNN and backslashes doubled, so that what a
// client sends can neither end the line nor pass for an escape of the log's.
std::string escape_for_log(std::string_view text);

}  // namespace orvanta_receiver
