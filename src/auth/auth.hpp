#pragma once

// Federated access: the workload and the service token verifiers, the settings that
// build them, the trust decision over an owner's bindings, and the admin-token compare.
//
//   auto federation = auth::federationFromEnvironment();   // at start-up
//   if (federation.service) {
//     auto claims = federation.service->Verify(request.cancel, token);  // on the blocking pool
//     if (claims && claims->HasRole("reports:read")) ...
//   }
//   auto job = federation.workload->Verify(request.cancel, token);
//   auto st = auth::Authorize(owner, id, "orvel:reports:read", bindings, *job);
//
// Verify may block on a key-set fetch (up to 10 s, or until the stop token fires), so
// callers run it off the I/O threads. Both verifiers are safe to share between threads.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "auth/key_set.hpp"
#include "auth/key_set_client.hpp"
#include "model/records.hpp"
#include "util/env.hpp"
#include "util/error.hpp"

namespace orvel::auth {

// The identity of a job, from a verified workload token.
struct WorkloadClaims {
  std::string Issuer;  // as received, trailing slashes included
  std::vector<std::string> Audience;
  std::string Subject;
  std::chrono::sys_seconds ExpiresAt{};
  std::string Owner;
  std::string Project;
  std::string AssemblyLineID;
  std::string StationID;
  std::string TaskID;
  std::string JobID;
  std::string RunID;
  std::vector<std::string> Scopes;
};

// The calling service, from a verified service token.
struct ServiceClaims {
  std::string Subject;
  std::string AuthorizedParty;
  std::vector<std::string> Roles;  // under the verifier's role client, in token order

  // "all" grants every role; otherwise the exact role name must be listed.
  bool HasRole(std::string_view role) const;
};

// What a verifier takes from its surroundings. Left empty, each is the real thing.
struct VerifierOptions {
  std::function<std::chrono::system_clock::time_point()> now;  // token time windows
  MonotonicClock monotonicNow;  // key-set age and the spacing of refetches
  KeySetFetch fetch;            // key-set transport; default HTTP with a 10-second limit
  std::size_t keySetMaxBytes = kKeySetMaxBytes;  // a larger key-set answer fails its fetch
  // Least time from the start of one key-set fetch to a refetch for an unknown key id.
  std::chrono::milliseconds unknownKeyRefetchInterval = kUnknownKeyRefetchInterval;
  // Told of every key-set fetch: which verifier ("workload" or "service") and whether it
  // brought a 200 answer. For the server's metrics.
  std::function<void(std::string_view verifier, bool ok)> onFetch;
};

// The transport a verifier uses: options.fetch (or HTTP), reporting to options.onFetch.
KeySetFetch verifierFetch(VerifierOptions& options, std::string_view verifier);

inline constexpr std::chrono::seconds kKeySetExchangeLimit{10};

// Checks EdDSA workload tokens against the workload key set.
class Verifier {
 public:
  Verifier(std::string_view issuer, std::string audience, std::string jwksURL,
           VerifierOptions options = {});

  Result<WorkloadClaims> Verify(std::stop_token cancel, std::string_view token);

  const std::string& issuer() const { return issuer_; }
  const std::string& audience() const { return audience_; }
  const std::string& jwksURL() const { return keys_.url(); }

 private:
  const std::string issuer_;  // trailing slashes removed
  const std::string audience_;
  const std::function<std::chrono::system_clock::time_point()> now_;
  KeySet keys_;
};

// Checks RS256 access tokens of the OpenID Connect provider and reads their roles.
class ServiceVerifier {
 public:
  ServiceVerifier(std::string_view issuer, std::string audience, std::string_view roleClient,
                  std::string_view jwksURL, VerifierOptions options = {});

  Result<ServiceClaims> Verify(std::stop_token cancel, std::string_view token);

  // False when Verify would refuse the token on its header alone (a workload token, say):
  // cheap enough for a thread that must not block, and then Verify need not be queued
  // behind checks that wait on this verifier's key set.
  bool MayConsultKeys(std::string_view token) const;

  const std::string& issuer() const { return issuer_; }
  const std::string& audience() const { return audience_; }
  const std::string& roleClient() const { return roleClient_; }
  const std::string& jwksURL() const { return keys_.url(); }

 private:
  const std::string issuer_;  // trailing slashes removed
  const std::string audience_;
  const std::string roleClient_;
  const std::function<std::chrono::system_clock::time_point()> now_;
  KeySet keys_;
};

// Issuer without trailing slashes; audience and key-set URL as given.
std::shared_ptr<Verifier> NewVerifier(std::string_view issuer, std::string audience,
                                      std::string jwksURL, VerifierOptions options = {});

// Empty role client: the audience. Empty key-set URL: the trimmed issuer followed by
// "/protocol/openid-connect/certs".
std::shared_ptr<ServiceVerifier> NewServiceVerifier(std::string_view issuer, std::string audience,
                                                    std::string_view roleClient,
                                                    std::string_view jwksURL,
                                                    VerifierOptions options = {});

// The verifiers that the environment asks for; either may be absent.
struct Federation {
  std::shared_ptr<Verifier> workload;        // ORVEL_WORKLOAD_ISSUER, ORVEL_AUDIENCE, ..._JWKS_URL
  std::shared_ptr<ServiceVerifier> service;  // ORVEL_OIDC_ISSUER and friends
  // A key-set limit (ORVEL_KEYSET_MAX_BYTES, ORVEL_KEYSET_REFETCH_INTERVAL_MS) that is
  // not a whole number in its range; then neither verifier is built.
  std::optional<Error> error;
};

// Reads the federation settings (a variable counts only when non-empty). Only the
// key-set limits are checked here: a malformed URL shows when the first token is verified.
using EnvLookup = std::function<std::string(const char* name)>;
Federation federationFromEnvironment(const EnvLookup& lookup = env, VerifierOptions options = {});

// Admits a verified job for one measurement of owner when some binding, taken in order,
// names its issuer, project owner, project and assembly line, the measurement and the
// scope, and its station (or no stations at all). Errors: "token lacks required scope",
// "workload is not trusted for owner <owner> measurement <id>".
Status Authorize(std::string_view owner, std::string_view measurementID,
                 std::string_view requiredScope, std::span<const model::TrustBinding> bindings,
                 const WorkloadClaims& claims);

// Compares a presented token with the secret in time that depends on their lengths
// only, never on their contents.
bool constantTimeEqual(std::string_view presented, std::string_view secret);

}  // namespace orvel::auth
