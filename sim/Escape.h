// The simulator's one text codec, shared by its configuration file, its call log and the tests that
// read them: "\r", "\n", "\t", "\0", "\\", "\"" and "\xHH".
#pragma once

#include <string>

namespace sim {

// Undoes the escapes, and drops quotes around the whole value.
std::string unescape(const std::string &value);
// Writes bytes as printable ASCII; unescape gives them back.
std::string escape(const std::string &bytes);

} // namespace sim
