#pragma once

// How a verifier reaches its key-set document. The default goes over HTTP with libcurl;
// tests, fuzzing and benchmarks hand in a function of their own.

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>

#include "util/error.hpp"

namespace orvel::auth {

// The body of a non-200 answer is only ever shown in part; no fetcher needs to read more.
inline constexpr std::size_t kStatusBodyLimit = 4096;

// Real key sets are a few kilobytes; a larger answer is a mistake or an attack, and
// holding it would cost the server memory on every fetch.
inline constexpr std::size_t kKeySetMaxBytes = std::size_t{1} << 20;

struct KeySetAnswer {
  long status = 0;
  std::string body;  // whole for 200; for other statuses at least the first kStatusBodyLimit bytes
};

// Performs one GET of url. Errors are transport failures (including the caller's
// cancellation, kind Canceled) and URLs from which no request can be formed.
using KeySetFetch = std::function<Result<KeySetAnswer>(std::stop_token, const std::string& url)>;

// A blocking HTTP client: a fresh libcurl transfer per call, bounded by `limit` for the
// whole exchange, aborted as soon as the caller's stop token fires. A 200 answer whose
// body (as decoded, gzip included) grows past maxBytes fails as soon as it does, without
// reading further. Redirects, proxies from the environment and the system's trust roots
// (or SSL_CERT_FILE / SSL_CERT_DIR) work as they ordinarily do.
KeySetFetch httpKeySetFetch(std::chrono::milliseconds limit, std::size_t maxBytes);

// `fetch`, or when empty the HTTP client with the verifiers' exchange limit and maxBytes.
KeySetFetch fetchOr(KeySetFetch fetch, std::size_t maxBytes);

// The errors a fetch of url gives when its caller gives up, and when a key set is too
// large; whoever waits on a fetch of url on a caller's behalf reports them alike.
Error canceledFetch(const std::string& url);
Error oversizedKeySet(const std::string& url, std::size_t maxBytes);

}  // namespace orvel::auth
