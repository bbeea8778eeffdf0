#pragma once

// How a verifier reaches its key-set document. The default goes over HTTP with libcurl;
// tests, fuzzing and benchmarks hand in a function of their own.

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include "util/error.hpp"

namespace orvel::auth {

// The body of a non-200 answer is only ever shown in part; no fetcher needs to read more.
inline constexpr std::size_t kStatusBodyLimit = 4096;

struct KeySetAnswer {
  long status = 0;
  std::string body;  // whole for 200; for other statuses at least the first kStatusBodyLimit bytes
};

// Performs one GET of url. Errors are transport failures (including the caller's
// cancellation, kind Canceled) and URLs from which no request can be formed.
using KeySetFetch = std::function<Result<KeySetAnswer>(std::stop_token, const std::string& url)>;

// A blocking HTTP client: a fresh libcurl transfer per call, bounded by `limit` for the
// whole exchange, aborted as soon as the caller's stop token fires. Redirects, proxies
// from the environment and the system's trust roots (or SSL_CERT_FILE / SSL_CERT_DIR)
// work as they ordinarily do.
KeySetFetch httpKeySetFetch(std::chrono::milliseconds limit);

}  // namespace orvel::auth
