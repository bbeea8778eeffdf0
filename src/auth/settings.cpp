// Building the verifiers: constructors' defaults and the federation settings.

#include "auth/auth.hpp"
#include "auth/options.hpp"
#include "auth/token.hpp"

namespace orvel::auth {

std::function<std::chrono::system_clock::time_point()> wallClockOr(
    std::function<std::chrono::system_clock::time_point()> now) {
  if (now) return now;
  return [] { return std::chrono::system_clock::now(); };
}

MonotonicClock monotonicClockOr(MonotonicClock now) {
  if (now) return now;
  return [] { return std::chrono::steady_clock::now(); };
}

KeySetFetch fetchOr(KeySetFetch fetch) {
  if (fetch) return fetch;
  return httpKeySetFetch(kKeySetExchangeLimit);
}

std::shared_ptr<ServiceVerifier> NewServiceVerifier(std::string_view issuer, std::string audience,
                                                    std::string_view roleClient,
                                                    std::string_view jwksURL,
                                                    VerifierOptions options) {
  return std::make_shared<ServiceVerifier>(issuer, std::move(audience), roleClient, jwksURL,
                                           std::move(options));
}

Federation federationFromEnvironment(const EnvLookup& lookup, VerifierOptions options) {
  Federation fed;
  const std::string workloadIssuer = lookup("ORVEL_WORKLOAD_ISSUER");
  const std::string workloadAudience = lookup("ORVEL_AUDIENCE");
  const std::string workloadKeys = lookup("ORVEL_WORKLOAD_JWKS_URL");
  if (!workloadIssuer.empty() && !workloadAudience.empty() && !workloadKeys.empty()) {
    fed.workload = NewVerifier(workloadIssuer, workloadAudience, workloadKeys, options);
  }

  const std::string serviceIssuer = lookup("ORVEL_OIDC_ISSUER");
  std::string serviceAudience = lookup("ORVEL_OIDC_AUDIENCE");
  if (serviceAudience.empty()) serviceAudience = "orvel-api";
  if (!serviceIssuer.empty()) {
    const std::string roleClient = lookup("ORVEL_OIDC_ROLE_CLIENT");
    const std::string serviceKeys = lookup("ORVEL_OIDC_JWKS_URL");
    fed.service = NewServiceVerifier(serviceIssuer, std::move(serviceAudience), roleClient,
                                     serviceKeys, std::move(options));
  }
  return fed;
}

}  // namespace orvel::auth
