// Diagnostic lines: each one is a single write(2) to standard error, so lines
// written from several threads never interleave.
#pragma once

#include <string_view>

namespace base {

// Writes `line` followed by a line feed in one write call.
void write_line(std::string_view line);

// A fatal error: writes "fatal error: <message>" and ends the process with status 101.
[[noreturn]] void fatal(std::string_view message);

}  // namespace base
