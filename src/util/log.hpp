#pragma once

#include <string_view>

namespace orvel {

// The standard log line on standard error: local "YYYY/MM/DD HH:MM:SS", a space, the
// message and a line feed, written with one call so lines of concurrent tasks never mix.
void logLine(std::string_view message);

}  // namespace orvel
