#pragma once

// Reading of compact signed tokens, shared by the workload and the service verifier:
// the split, the segment decoding, the signature check against the key set, and the
// issuer, audience and time-window tests, each in a fixed order with fixed messages.

#include <array>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "auth/key_set.hpp"
#include "json/reader.hpp"
#include "util/base64url.hpp"
#include "util/error.hpp"

namespace orvel::auth {

// What sets one verifier's reading apart from the other's.
struct Dialect {
  std::string_view alg;                       // the only accepted header "alg"
  std::string_view headerMessage;             // bad alg or missing kid
  std::string_view signatureEncodingMessage;  // signature segment that does not decode
};

// The three segments of a token as they stand in it, and the text that was signed.
struct CompactToken {
  std::string_view header;
  std::string_view payload;
  std::string_view signature;
  std::string_view signingInput;  // header "." payload
};

// Exactly three "."-separated parts, else "token is not a JWT".
Result<CompactToken> splitCompact(std::string_view token);

struct Header {
  std::string alg;
  std::string kid;
};
Status read(const boost::json::value& value, Header& out);

// A segment as base64url without padding, then as exactly one JSON document read into
// out with the usual rules: members matched exactly, then without regard to case;
// unknown members ignored; a member of the wrong JSON type is an error.
template <class Record>
Status decodeJSON(std::string_view segment, Record& out) {
  auto bytes = decodeBase64URL(segment);
  if (!bytes) return std::unexpected(bytes.error());
  auto document = json::parseOne(*bytes);
  if (!document) return std::unexpected(document.error());
  return read(*document, out);
}

// The claims that both kinds of token carry and that the shared tests read.
struct RegisteredClaims {
  std::string iss;
  boost::json::value aud;  // a text or a list; anything else lists no audience
  std::int64_t exp = 0;
  std::int64_t nbf = 0;
};

// The JSON keys of the shared claims; claim records list them first, in this order.
inline constexpr std::array<std::string_view, 4> kRegisteredKeys{"iss", "aud", "exp", "nbf"};

// Reads the member that matched kRegisteredKeys[index]; `where` names it in messages.
Status readRegistered(int index, const boost::json::value& value, RegisteredClaims& out,
                      std::string_view where);

// The audience claim as a list: a text alone, or the texts of a list in order (other
// elements skipped); anything else gives no audience.
std::vector<std::string> audiences(const boost::json::value& audience);

bool contains(std::span<const std::string> list, std::string_view value);

std::string_view trimTrailingSlashes(std::string_view text);

// Whether verifySigned could get as far as the key set for this token: false when its
// header alone refuses it, so checking it costs no fetch and no wait. Headers longer
// than `maxHeader` are not examined (true).
bool mayConsultKeys(std::string_view token, const Dialect& dialect, std::size_t maxHeader);

// Splitting, header, key lookup, signature: returns the payload segment of a token whose
// signature the key set vouches for.
Result<std::string_view> verifySigned(std::stop_token cancel, std::string_view token,
                                      const Dialect& dialect, KeySet& keys);

// Issuer, audience and time window, in that order; `issuer` is already trimmed.
Status checkRegistered(const RegisteredClaims& claims, std::string_view issuer,
                       std::string_view audience, std::chrono::system_clock::time_point now);

}  // namespace orvel::auth
