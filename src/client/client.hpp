#pragma once

// The API client of the command-line commands: one JSON request per call against a
// running server, and the workload-token exchange at the job platform.

#include <boost/json/value.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace orvel::client {

// Bytes of an error answer that reach the message.
inline constexpr std::size_t kErrorBodyBytes = 8192;
inline constexpr std::chrono::seconds kExchangeLimit{30};

// Decodes a successful answer's first JSON value.
using Decoder = std::function<Status(const boost::json::value&)>;

class Client {
 public:
  // baseURL loses its trailing slashes.
  static Client New(std::string_view baseURL, std::string adminToken);

  std::string BaseURL;
  std::string AdminToken;

  // One request: method, BaseURL + path (no escaping), an optional compact JSON body, the
  // bearer token when not empty. A 2xx answer goes to `into` when given (an empty body
  // is then a decoding error); any other status fails with
  // "orvel returned <status>: <first 8192 bytes of the body, trimmed>".
  // The body is taken over and let go as soon as the exchange is done, before the answer
  // is decoded: a large upload and its large answer are never held together with the
  // decoded answer.
  Status DoJSON(std::stop_token cancel, std::string_view method, std::string_view path,
                std::string_view bearer, std::optional<std::string> body,
                const Decoder& into) const;

  // The same exchange, handing a successful answer's text to `onText` undecoded.
  Status DoText(std::stop_token cancel, std::string_view method, std::string_view path,
                std::string_view bearer, std::optional<std::string> body,
                const std::function<Status(std::string_view)>& onText) const;

  // ORVEL_TOKEN when set, else a token exchanged at the job platform for `scope`.
  Result<std::string> WorkloadToken(std::stop_token cancel, std::string_view scope) const;
};

// Escapes text as one URL path segment: letters, digits and - _ . ~ $ & + : = @ stay,
// every other byte becomes %XX with upper-case hex digits.
std::string escapePathSegment(std::string_view text);

// One HTTP exchange with a 30-second limit. The body of the answer is kept up to
// maxBody bytes; the rest is not read.
struct HttpAnswer {
  long status = 0;
  std::string body;
};
Result<HttpAnswer> exchange(std::stop_token cancel, std::string_view method, const std::string& url,
                            const std::vector<std::string>& headers,
                            const std::optional<std::string>& body, std::size_t maxBody);

}  // namespace orvel::client
