#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvel {

using SysMilliseconds = std::chrono::sys_time<std::chrono::milliseconds>;

// Current wall-clock time as Unix milliseconds.
std::int64_t nowUnixMs();

// The UTC calendar date of a Unix-millisecond instant as YYYY-MM-DD (negative instants
// fall on 1969-12-31 and earlier).
std::string utcDay(std::int64_t unixMs);

// RFC 3339 in UTC with whole seconds: 2025-03-01T12:00:00Z.
std::string formatRFC3339(std::chrono::sys_time<std::chrono::nanoseconds> instant);

// Parses RFC 3339 with an optional fraction and a Z or numeric offset.
std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> parseRFC3339(std::string_view text);

}  // namespace orvel
