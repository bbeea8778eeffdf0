/*
 * Reads compact signed tokens for both verifiers. splitCompact cuts the text into its segments,
 * and acceptedHeader decodes the header and checks it against a Dialect. verifySigned then looks
 * up the header's kid in the KeySet and checks the signature over the signing input, returning the
 * still-encoded payload. The caller decodes that payload into its own claim record, whose shared
 * members are read through readRegistered, and passes them to checkRegistered for the issuer,
 * audience and time tests. mayConsultKeys runs the same header check without touching the key set,
 * so a token that would fail there costs no fetch.
 */
#include "auth/token.hpp"

#include <array>

#include "util/quote.hpp"

namespace orvel::auth {

namespace {

// Index 0 is alg and index 1 is kid, as read below relies on.
constexpr std::array<std::string_view, 2> kHeaderKeys{"alg", "kid"};

// Tokens are short-lived and clocks drift: both ends of the window get this much slack.
constexpr std::int64_t kSkewSeconds = 30;

}  // namespace

// "a.b.c" gives header "a", payload "b", signature "c" and signingInput "a.b". "a.b" and "a.b.c.d"
// are refused. Empty segments pass here and are left to the decoding steps.
Result<CompactToken> splitCompact(std::string_view token) {
  const std::size_t first = token.find('.');
  if (first == std::string_view::npos) return fail("token is not a JWT");
  const std::size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return fail("token is not a JWT");
  }
  return CompactToken{token.substr(0, first), token.substr(first + 1, second - first - 1),
                      token.substr(second + 1), token.substr(0, second)};
}

Status read(const boost::json::value& value, Header& out) {
  return json::readObject(value, kHeaderKeys, "header",
                          [&](int i, const boost::json::value& field) -> Status {
                            return json::readText(field, i == 0 ? out.alg : out.kid,
                                                  i == 0 ? "header.alg" : "header.kid");
                          });
}

Status readRegistered(int index, const boost::json::value& value, RegisteredClaims& out,
                      std::string_view where) {
  switch (index) {
    case 0: return json::readText(value, out.iss, where);
    // aud is kept as the raw JSON value; audiences interprets it later.
    case 1: out.aud = value; return {};
    case 2: return json::readInt(value, out.exp, where);
    default: return json::readInt(value, out.nbf, where);
  }
}

// ["api", 5, "x"] gives {"api", "x"}, and a number gives an empty list.
std::vector<std::string> audiences(const boost::json::value& audience) {
  std::vector<std::string> out;
  if (const auto* single = audience.if_string()) {
    out.push_back(json::toValidUTF8(*single));
  } else if (const auto* list = audience.if_array()) {
    for (const auto& element : *list) {
      if (const auto* text = element.if_string()) out.push_back(json::toValidUTF8(*text));
    }
  }
  return out;
}

bool contains(std::span<const std::string> list, std::string_view value) {
  for (const auto& element : list) {
    if (element == value) return true;
  }
  return false;
}

// Returns a view into the input: "a//" gives "a", and "/" gives "".
std::string_view trimTrailingSlashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

namespace {

// The header a token of this dialect must have: its alg, and a key id. Checked before the
// key set is consulted, so a token of the wrong kind costs no fetch.
Result<Header> acceptedHeader(std::string_view segment, const Dialect& dialect) {
  Header header;
  if (auto st = decodeJSON(segment, header); !st) return std::unexpected(st.error());
  if (header.alg != dialect.alg || header.kid.empty()) {
    return fail(std::string(dialect.headerMessage));
  }
  return header;
}

}  // namespace

bool mayConsultKeys(std::string_view token, const Dialect& dialect, std::size_t maxHeader) {
  auto parts = splitCompact(token);
  if (!parts) return false;
  // An oversized header is not decoded, so it always reaches Verify.
  if (parts->header.size() > maxHeader) return true;
  return acceptedHeader(parts->header, dialect).has_value();
}

Result<std::string_view> verifySigned(std::stop_token cancel, std::string_view token,
                                      const Dialect& dialect, KeySet& keys) {
  auto parts = splitCompact(token);
  if (!parts) return std::unexpected(parts.error());
  auto header = acceptedHeader(parts->header, dialect);
  if (!header) return std::unexpected(header.error());
  // The lookup may fetch and block; cancel lets the caller abandon that wait.
  auto key = keys.key(std::move(cancel), header->kid);
  if (!key) return std::unexpected(key.error());
  auto signature = decodeBase64URL(parts->signature);
  if (!signature) return fail(std::string(dialect.signatureEncodingMessage));
  // The signature covers the header and payload exactly as they appear in the token, not as
  // decoded.
  if (!key->verify(parts->signingInput, bytesOf(*signature))) {
    return fail("invalid JWT signature");
  }
  return parts->payload;
}

Status checkRegistered(const RegisteredClaims& claims, std::string_view issuer,
                       std::string_view audience, std::chrono::system_clock::time_point now) {
  // A trailing slash is forgiven only in the claim; issuer must already be trimmed.
  if (trimTrailingSlashes(claims.iss) != issuer) {
    return fail("unexpected issuer " + quote(claims.iss));
  }
  if (!contains(audiences(claims.aud), audience)) return fail("unexpected audience");

  // Whole seconds and the fraction beyond them, so that exp and nbf (whole seconds, any
  // int64) are compared without ever adding to them.
  const auto sinceEpoch = now.time_since_epoch();
  const auto wholeSeconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  const std::int64_t nowSeconds = wholeSeconds.count();
  const bool fraction = sinceEpoch > wholeSeconds;

  // Expired when now > exp + skew.
  const std::int64_t lastValid = nowSeconds - kSkewSeconds;
  // An exp of 0, absent or zero, counts as expired. At now 1000.5 s, lastValid is 970, so exp 970
  // is expired because of the fraction; at exactly 1000.0 s, exp 970 is still valid.
  if (claims.exp == 0 || lastValid > claims.exp || (lastValid == claims.exp && fraction)) {
    return fail("token expired");
  }
  // Not yet active when now + skew < nbf.
  if (claims.nbf > 0 && nowSeconds + kSkewSeconds < claims.nbf) return fail("token not active");
  return {};
}

}  // namespace orvel::auth
