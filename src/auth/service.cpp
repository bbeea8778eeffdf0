// Service tokens: RS256 access tokens of the OpenID Connect provider, whose roles under
// one client id grant access to routes.

#include <array>
#include <map>

#include "auth/auth.hpp"
#include "auth/options.hpp"
#include "auth/token.hpp"

namespace orvel::auth {

namespace {

// Service tokens must carry alg RS256. The two texts are the messages returned when the header is
// refused (wrong alg or no kid) and when the signature segment does not decode.
constexpr Dialect kService{"RS256", "token is not a Keycloak RS256 access token",
                           "invalid JWT signature encoding"};

// roles stays an empty optional when the member is absent. Verify then leaves the caller's Roles
// empty instead of taking an empty list from the token.
struct ClientAccess {
  std::optional<std::vector<std::string>> roles;
};

// The payload as decoded, before any check. registered is filled through readRegistered and
// checked by checkRegistered; sub, azp and resourceAccess are read only here.
struct ServiceClaimRecord {
  RegisteredClaims registered;
  std::string sub, azp;
  std::map<std::string, ClientAccess> resourceAccess;
};

// Positions matter: 0 to 3 must match kRegisteredKeys, which the static_assert in read enforces,
// and 4 to 6 are dispatched by the switch there. kClaimFields must list the message names in the
// same order.
constexpr std::array<std::string_view, 7> kClaimKeys{
    "iss", "aud", "exp", "nbf", "sub", "azp", "resource_access"};
constexpr std::array<std::string_view, 7> kClaimFields{"claims.iss",
                                                       "claims.aud",
                                                       "claims.exp",
                                                       "claims.nbf",
                                                       "claims.sub",
                                                       "claims.azp",
                                                       "claims.resource_access"};
constexpr std::array<std::string_view, 1> kAccessKeys{"roles"};

// The index is ignored because kAccessKeys has a single key, so every call is for roles.
Status read(const boost::json::value& value, ClientAccess& out) {
  return json::readObject(value, kAccessKeys, "access", [&](int, const boost::json::value& field) {
    return json::readTextList(field, out.roles, "access.roles");
  });
}

// Like any map member: a later client id replaces an earlier one, null empties the map.
Status readAccessMap(const boost::json::value& value, std::map<std::string, ClientAccess>& out) {
  if (value.is_null()) {
    out.clear();
    return {};
  }
  // Anything that is neither null nor an object is a type error named claims.resource_access.
  const auto* object = value.if_object();
  if (!object) return std::unexpected(json::typeError(value, "claims.resource_access"));
  // Each client id is read into a fresh ClientAccess, so the previous entry's roles never leak in.
  // The first member that fails stops the loop with its error. Keys pass through json::toValidUTF8
  // before storage, and Verify looks up roleClient_ among these converted keys.
  return json::forEachMember(*object, [&](const boost::json::key_value_pair& member) -> Status {
    ClientAccess access;
    if (auto st = read(member.value(), access); !st) return st;
    out[json::toValidUTF8(member.key())] = std::move(access);
    return {};
  });
}

// i is the matched key's position in kClaimKeys. Positions 0 to 3 reach readRegistered with the
// same index, which only works while the first four keys equal kRegisteredKeys in order.
Status read(const boost::json::value& value, ServiceClaimRecord& out) {
  static_assert(kClaimKeys[0] == kRegisteredKeys[0] && kClaimKeys[1] == kRegisteredKeys[1] &&
                kClaimKeys[2] == kRegisteredKeys[2] && kClaimKeys[3] == kRegisteredKeys[3]);
  return json::readObject(value, kClaimKeys, "claims",
                          [&](int i, const boost::json::value& field) -> Status {
                            const auto where = kClaimFields[static_cast<std::size_t>(i)];
                            switch (i) {
                              case 4: return json::readText(field, out.sub, where);
                              case 5: return json::readText(field, out.azp, where);
                              case 6: return readAccessMap(field, out.resourceAccess);
                              default: return readRegistered(i, field, out.registered, where);
                            }
                          });
}

// Declared here so the constructor can pass it to the key set before its definition further down.
Result<KeyMap> readServiceKeySet(const boost::json::value& document);

}  // namespace

// The role "all" grants every role. With Roles {"all"}, HasRole("deploy") is true; with Roles
// {"deploy"}, HasRole("admin") is false. Comparison is exact and case-sensitive.
bool ServiceClaims::HasRole(std::string_view role) const {
  if (contains(Roles, "all")) return true;
  return contains(Roles, role);
}

// The issuer is stored without trailing slashes, which is the form checkRegistered expects. An
// empty roleClient means roles are read under the audience's client id. An empty jwksURL derives
// the key-set URL from the issuer, so issuer "I/" gives "I/protocol/openid-connect/certs".
// verifierFetch names the fetches "service" for options.onFetch.
ServiceVerifier::ServiceVerifier(std::string_view issuer, std::string audience,
                                 std::string_view roleClient, std::string_view jwksURL,
                                 VerifierOptions options)
    : issuer_(trimTrailingSlashes(issuer)),
      audience_(std::move(audience)),
      roleClient_(roleClient.empty() ? audience_ : std::string(roleClient)),
      now_(wallClockOr(std::move(options.now))),
      keys_(jwksURL.empty() ? issuer_ + "/protocol/openid-connect/certs" : std::string(jwksURL),
            verifierFetch(options, "service"), monotonicClockOr(std::move(options.monotonicNow)),
            {"service JWKS returned ", "unknown service signing key "}, readServiceKeySet,
            {options.keySetMaxBytes, options.unknownKeyRefetchInterval}) {}

bool ServiceVerifier::MayConsultKeys(std::string_view token) const {
  // A real header is a few dozen bytes; a longer one is left to Verify on the pool.
  constexpr std::size_t kMaxHeaderInline = 4096;
  // A false answer means Verify would fail on the header alone.
  return mayConsultKeys(token, kService, kMaxHeaderInline);
}

// The signature is checked first, which may fetch the key set, and only then is the payload
// decoded. Next come the issuer, audience and time checks, then sub and azp. payload views into
// token, so token must stay alive until decodeJSON returns.
Result<ServiceClaims> ServiceVerifier::Verify(std::stop_token cancel, std::string_view token) {
  auto payload = verifySigned(std::move(cancel), token, kService, keys_);
  if (!payload) return std::unexpected(payload.error());
  ServiceClaimRecord claims;
  if (auto st = decodeJSON(*payload, claims); !st) return std::unexpected(st.error());
  if (auto st = checkRegistered(claims.registered, issuer_, audience_, now_()); !st) {
    return std::unexpected(st.error());
  }
  // An absent member and an empty text both leave the field empty, so both are refused.
  if (claims.sub.empty() || claims.azp.empty()) return fail("service token is missing sub or azp");
  ServiceClaims out;
  out.Subject = std::move(claims.sub);
  out.AuthorizedParty = std::move(claims.azp);
  // Only roles granted under roleClient_ count; roles for other clients in the token are ignored.
  // If the entry or its roles member is missing, Roles stays empty.
  if (auto it = claims.resourceAccess.find(roleClient_);
      it != claims.resourceAccess.end() && it->second.roles) {
    out.Roles = std::move(*it->second.roles);
  }
  return out;
}

// ---- Key set: {"keys": [{"kty", "kid", "alg", "use", "n", "e"}, ...]}

namespace {

struct ServiceJWK {
  std::string kty, kid, alg, use, n, e;
};

// kJWKFields must stay in the same order as kJWKKeys, because read indexes both with the same
// position.
constexpr std::array<std::string_view, 6> kJWKKeys{"kty", "kid", "alg", "use", "n", "e"};
constexpr std::array<std::string_view, 6> kJWKFields{"serviceJWK.kty", "serviceJWK.kid",
                                                     "serviceJWK.alg", "serviceJWK.use",
                                                     "serviceJWK.n",   "serviceJWK.e"};

Status read(const boost::json::value& value, ServiceJWK& out) {
  // texts follows kJWKKeys' order, so readObject's index selects both the target field and its
  // message name.
  std::string* const texts[] = {&out.kty, &out.kid, &out.alg, &out.use, &out.n, &out.e};
  return json::readObject(value, kJWKKeys, "serviceJWK",
                          [&](int i, const boost::json::value& field) -> Status {
                            const auto index = static_cast<std::size_t>(i);
                            return json::readText(field, *texts[index], kJWKFields[index]);
                          });
}

// The exponent as a number. Leading zero bytes are harmless; a value that needs more than
// 64 bits cannot be a usable exponent and is refused here rather than cut down to one
// that might be.
std::optional<std::int64_t> exponentOf(std::string_view bytes) {
  while (!bytes.empty() && bytes.front() == '\0') bytes.remove_prefix(1);
  // Bytes 01 00 01 give 65537, and 00 00 01 00 01 give the same value after stripping.
  if (bytes.size() > 8) return std::nullopt;
  std::uint64_t value = 0;
  for (const char byte : bytes) value = (value << 8) | static_cast<unsigned char>(byte);
  // An eight-byte value with its top bit set becomes negative here, and usable then refuses it
  // through the < 3 test.
  return static_cast<std::int64_t>(value);
}

// `use` is not consulted: an entry marked for encryption is taken like any other.
std::optional<PublicKey> usable(const ServiceJWK& entry) {
  // kid is required because verifySigned looks keys up by the token's kid.
  if (entry.kty != "RSA" || entry.alg != "RS256" || entry.kid.empty()) return std::nullopt;
  auto modulus = decodeBase64URL(entry.n);
  auto exponentBytes = decodeBase64URL(entry.e);
  if (!modulus || !exponentBytes || modulus->empty() || exponentBytes->empty()) return std::nullopt;
  const auto exponent = exponentOf(*exponentBytes);
  // An exponent below 3, such as a single byte 01, gives no key.
  if (!exponent || *exponent < 3) return std::nullopt;
  return PublicKey::rsa(bytesOf(*modulus), *exponent);
}

Result<KeyMap> readServiceKeySet(const boost::json::value& document) {
  // serviceJWKS is the name that readKeySet's messages use for the document.
  return readKeySet<ServiceJWK>(document, "serviceJWKS", usable);
}

}  // namespace

}  // namespace orvel::auth
