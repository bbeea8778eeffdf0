// Workload tokens: EdDSA-signed job identities checked against the workload key set.

#include <array>

#include "auth/auth.hpp"
#include "auth/options.hpp"
#include "auth/token.hpp"
#include "util/quote.hpp"

namespace orvel::auth {

namespace {

// Handed to verifySigned for every workload token, so each token must carry this algorithm in its
// header and fails with one of these two messages otherwise.
constexpr Dialect kWorkload{"EdDSA", "unsupported JWT header", "invalid JWT signature"};

// The token's payload as read; only iss, aud and exp have to be there.
struct WorkloadClaimRecord {
  // Filled by readRegistered for the first four claim keys and later checked by checkRegistered
  // against the verifier's issuer, audience and clock.
  RegisteredClaims registered;
  // Plain text claims; one that is absent stays empty. The scope holds several words in one string
  // and is split later by scopeWords.
  std::string sub, owner, project, assemblyLineID, stationID, taskID, jobID, runID, scope;
};

// Index i picks the target: 0 to 3 are the registered claims, 4 to 12 map in order onto the texts
// array in read. Both this array and kClaimFields must keep that order.
constexpr std::array<std::string_view, 13> kClaimKeys{
    "iss",        "aud",     "exp",    "nbf",    "sub",  "owner", "project", "assembly_line_id",
    "station_id", "task_id", "job_id", "run_id", "scope"};
// The names used in error messages, indexed like kClaimKeys.
constexpr std::array<std::string_view, 13> kClaimFields{
    "claims.iss",        "claims.aud",     "claims.exp",     "claims.nbf",
    "claims.sub",        "claims.owner",   "claims.project", "claims.assembly_line_id",
    "claims.station_id", "claims.task_id", "claims.job_id",  "claims.run_id",
    "claims.scope"};

Status read(const boost::json::value& value, WorkloadClaimRecord& out) {
  // Keeps index i meaning the same claim here and inside readRegistered, which indexes
  // kRegisteredKeys.
  static_assert(kClaimKeys[0] == kRegisteredKeys[0] && kClaimKeys[1] == kRegisteredKeys[1] &&
                kClaimKeys[2] == kRegisteredKeys[2] && kClaimKeys[3] == kRegisteredKeys[3]);
  std::string* const texts[] = {&out.sub,       &out.owner,  &out.project, &out.assemblyLineID,
                                &out.stationID, &out.taskID, &out.jobID,   &out.runID,
                                &out.scope};
  // The handler gets the index of each key it is called for, and a failing status from it becomes
  // the result.
  return json::readObject(value, kClaimKeys, "claims",
                          [&](int i, const boost::json::value& field) -> Status {
                            const auto where = kClaimFields[static_cast<std::size_t>(i)];
                            if (i < 4) return readRegistered(i, field, out.registered, where);
                            // For example, i = 5 ("owner") writes through texts[1], which is
                            // out.owner.
                            return json::readText(field, *texts[i - 4], where);
                          });
}

// Splits on any run of Unicode spaces, dropping leading and trailing ones: "read  write " gives
// {"read", "write"}, and an empty or all-space scope gives no words. An invalid byte sequence
// counts as part of a word.
std::vector<std::string> scopeWords(std::string_view scope) {
  std::vector<std::string> words;
  std::size_t start = 0;
  bool inWord = false;
  for (std::size_t i = 0; i < scope.size();) {
    const Rune rune = decodeRune(scope, i);
    const bool space =
        rune.valid && isUnicodeSpace(rune.codePoint);  // any separator an issuer may use
    // The word ends at i, the first byte of the separator that closes it.
    if (space && inWord) words.emplace_back(scope.substr(start, i - start));
    if (!space && !inWord) start = i;
    inWord = !space;
    i += static_cast<std::size_t>(rune.length);
  }
  if (inWord) words.emplace_back(scope.substr(start));
  return words;
}

// Declared ahead so the constructor can hand it to the key set as its parser.
Result<KeyMap> readWorkloadKeySet(const boost::json::value& document);

}  // namespace

// The issuer is kept without trailing slashes. The key set gets the URL, the fetcher, a monotonic
// clock, its message prefixes, readWorkloadKeySet as parser, and the size cap and unknown-key
// refetch interval.
Verifier::Verifier(std::string_view issuer, std::string audience, std::string jwksURL,
                   VerifierOptions options)
    : issuer_(trimTrailingSlashes(issuer)),
      audience_(std::move(audience)),
      now_(wallClockOr(std::move(options.now))),
      keys_(std::move(jwksURL), verifierFetch(options, "workload"),
            monotonicClockOr(std::move(options.monotonicNow)),
            {"JWKS returned ", "unknown signing key "}, readWorkloadKeySet,
            {options.keySetMaxBytes, options.unknownKeyRefetchInterval}) {}

// The steps run in order: the signature is checked before any claim is read, then the payload is
// decoded, then iss, aud, exp and nbf are checked against this verifier and the current time. Any
// failure is returned as it stands.
Result<WorkloadClaims> Verifier::Verify(std::stop_token cancel, std::string_view token) {
  auto payload = verifySigned(std::move(cancel), token, kWorkload, keys_);
  if (!payload) return std::unexpected(payload.error());
  WorkloadClaimRecord claims;
  if (auto st = decodeJSON(*payload, claims); !st) return std::unexpected(st.error());
  if (auto st = checkRegistered(claims.registered, issuer_, audience_, now_()); !st) {
    return std::unexpected(st.error());
  }
  WorkloadClaims out;
  out.Issuer = std::move(claims.registered.iss);
  out.Audience = audiences(claims.registered.aud);
  out.Subject = std::move(claims.sub);
  // exp is read as seconds since the Unix epoch.
  out.ExpiresAt = std::chrono::sys_seconds(std::chrono::seconds(claims.registered.exp));
  out.Owner = std::move(claims.owner);
  out.Project = std::move(claims.project);
  out.AssemblyLineID = std::move(claims.assemblyLineID);
  out.StationID = std::move(claims.stationID);
  out.TaskID = std::move(claims.taskID);
  out.JobID = std::move(claims.jobID);
  out.RunID = std::move(claims.runID);
  // These words are what Authorize searches for its required scope.
  out.Scopes = scopeWords(claims.scope);
  return out;
}

std::shared_ptr<Verifier> NewVerifier(std::string_view issuer, std::string audience,
                                      std::string jwksURL, VerifierOptions options) {
  return std::make_shared<Verifier>(issuer, std::move(audience), std::move(jwksURL),
                                    std::move(options));
}

// ---- Key set: {"keys": [{"kty", "crv", "kid", "x", "alg"}, ...]}

namespace {

// One key set entry, every member read as text.
struct WorkloadJWK {
  std::string kty, crv, kid, x, alg;
};

constexpr std::array<std::string_view, 5> kJWKKeys{"kty", "crv", "kid", "x", "alg"};
constexpr std::array<std::string_view, 5> kJWKFields{"jwk.kty", "jwk.crv", "jwk.kid", "jwk.x",
                                                     "jwk.alg"};

// Index i selects the same member in kJWKKeys, kJWKFields and texts.
Status read(const boost::json::value& value, WorkloadJWK& out) {
  std::string* const texts[] = {&out.kty, &out.crv, &out.kid, &out.x, &out.alg};
  return json::readObject(value, kJWKKeys, "jwk",
                          [&](int i, const boost::json::value& field) -> Status {
                            const auto index = static_cast<std::size_t>(i);
                            return json::readText(field, *texts[index], kJWKFields[index]);
                          });
}

// Entries that are not Ed25519 signing keys in the expected form are passed over.
std::optional<PublicKey> usable(const WorkloadJWK& entry) {
  // Only Ed25519 keys of type OKP marked for EdDSA are kept.
  if (entry.kty != "OKP" || entry.crv != "Ed25519" || entry.alg != "EdDSA") return std::nullopt;
  auto raw = decodeBase64URL(entry.x);
  // x must decode to exactly 32 bytes, the size of an Ed25519 public key.
  if (!raw || raw->size() != 32) return std::nullopt;
  auto key = PublicKey::ed25519(bytesOf(*raw));
  if (!key) return std::nullopt;
  return *key;
}

Result<KeyMap> readWorkloadKeySet(const boost::json::value& document) {
  // Each entry is read as a WorkloadJWK and kept only when usable returns a key.
  return readKeySet<WorkloadJWK>(document, "jwks", usable);
}

}  // namespace

}  // namespace orvel::auth
