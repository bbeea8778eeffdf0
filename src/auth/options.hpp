#pragma once

// The real clocks and transport, for whatever a verifier's options leave empty.

#include "auth/auth.hpp"

namespace orvel::auth {

std::function<std::chrono::system_clock::time_point()> wallClockOr(
    std::function<std::chrono::system_clock::time_point()> now);
MonotonicClock monotonicClockOr(MonotonicClock now);
KeySetFetch fetchOr(KeySetFetch fetch);

}  // namespace orvel::auth
