// Building the verifiers: constructors' defaults and the federation settings.

#include "auth/auth.hpp"
#include "auth/options.hpp"
#include "auth/token.hpp"

namespace orvel::auth {

std::function<std::chrono::system_clock::time_point()> wallClockOr(
    std::function<std::chrono::system_clock::time_point()> now) {
  // A supplied clock is returned unchanged; otherwise the system wall clock is used.
  if (now) return now;
  return [] { return std::chrono::system_clock::now(); };
}

MonotonicClock monotonicClockOr(MonotonicClock now) {
  // The default is steady_clock, which never goes backwards when the wall clock is changed.
  if (now) return now;
  return [] { return std::chrono::steady_clock::now(); };
}

KeySetFetch fetchOr(KeySetFetch fetch, std::size_t maxBytes) {
  // A supplied fetch is used as is, so maxBytes and the exchange limit do not bound it.
  if (fetch) return fetch;
  return httpKeySetFetch(kKeySetExchangeLimit, maxBytes);
}

KeySetFetch fetchOr(KeySetFetch fetch) {
  // Without a size, the built-in limit kKeySetMaxBytes is used.
  return fetchOr(std::move(fetch), kKeySetMaxBytes);
}

// options.fetch is moved out, so a later call with the same options falls back to the HTTP client.
// onFetch is copied rather than moved and stays in options. It hears true only for an answer with
// status 200; transport errors and every other status report false.
KeySetFetch verifierFetch(VerifierOptions& options, std::string_view verifier) {
  KeySetFetch inner = fetchOr(std::move(options.fetch), options.keySetMaxBytes);
  if (!options.onFetch) return inner;
  return [inner = std::move(inner), onFetch = options.onFetch, name = std::string(verifier)](
             std::stop_token cancel, const std::string& url) {
    auto answer = inner(std::move(cancel), url);
    onFetch(name, answer && answer->status == 200);
    return answer;
  };
}

std::shared_ptr<ServiceVerifier> NewServiceVerifier(std::string_view issuer, std::string audience,
                                                    std::string_view roleClient,
                                                    std::string_view jwksURL,
                                                    VerifierOptions options) {
  return std::make_shared<ServiceVerifier>(issuer, std::move(audience), roleClient, jwksURL,
                                           std::move(options));
}

// Both limits are checked before any verifier is built. A value out of range returns a federation
// that holds only the error. maxBytes accepts 1024 to 64 << 20 (67108864) bytes.
Federation federationFromEnvironment(const EnvLookup& lookup, VerifierOptions options) {
  Federation federation;
  // Above 64 MiB the limit no longer protects the server; below a kilobyte it would
  // refuse ordinary key sets.
  const auto maxBytes =
      integerSetting("ORVEL_KEYSET_MAX_BYTES", lookup("ORVEL_KEYSET_MAX_BYTES"),
                     static_cast<std::int64_t>(options.keySetMaxBytes), 1024, 64 << 20);
  if (!maxBytes) {
    federation.error = maxBytes.error();
    return federation;
  }
  // At least a second, or made-up key ids could keep the key-set server busy; at most an
  // hour, or a rotated key would be refused for that long.
  const auto refetchMs =
      integerSetting("ORVEL_KEYSET_REFETCH_INTERVAL_MS", lookup("ORVEL_KEYSET_REFETCH_INTERVAL_MS"),
                     options.unknownKeyRefetchInterval.count(), 1000, 3'600'000);
  if (!refetchMs) {
    federation.error = refetchMs.error();
    return federation;
  }
  // Both verifiers are built from these values, so they share the same limits.
  options.keySetMaxBytes = static_cast<std::size_t>(*maxBytes);
  options.unknownKeyRefetchInterval = std::chrono::milliseconds(*refetchMs);

  const std::string workloadIssuer = lookup("ORVEL_WORKLOAD_ISSUER");
  const std::string workloadAudience = lookup("ORVEL_AUDIENCE");
  const std::string workloadKeys = lookup("ORVEL_WORKLOAD_JWKS_URL");
  // The workload verifier needs all three variables; if any one is empty, it is not built.
  if (!workloadIssuer.empty() && !workloadAudience.empty() && !workloadKeys.empty()) {
    federation.workload = NewVerifier(workloadIssuer, workloadAudience, workloadKeys, options);
  }

  const std::string serviceIssuer = lookup("ORVEL_OIDC_ISSUER");
  std::string serviceAudience = lookup("ORVEL_OIDC_AUDIENCE");
  // The service verifier needs only an issuer; its audience defaults to orvel-api.
  if (serviceAudience.empty()) serviceAudience = "orvel-api";
  if (!serviceIssuer.empty()) {
    const std::string roleClient = lookup("ORVEL_OIDC_ROLE_CLIENT");
    const std::string serviceKeys = lookup("ORVEL_OIDC_JWKS_URL");
    // options is moved only here, after the workload verifier has been built from it.
    federation.service = NewServiceVerifier(serviceIssuer, std::move(serviceAudience), roleClient,
                                            serviceKeys, std::move(options));
  }
  return federation;
}

}  // namespace orvel::auth
