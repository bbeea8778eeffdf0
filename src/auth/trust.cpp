// The trust decision: which of an owner's bindings, if any, admits a verified job.

#include <openssl/crypto.h>

#include <algorithm>

#include "auth/auth.hpp"
#include "auth/token.hpp"

namespace orvel::auth {

namespace {

bool listed(const model::List<std::string>& list, std::string_view value) {
  return contains(model::items(list), value);
}

bool admits(const model::TrustBinding& binding, std::string_view measurementID,
            std::string_view requiredScope, const WorkloadClaims& claims) {
  return trimTrailingSlashes(binding.Issuer) == trimTrailingSlashes(claims.Issuer) &&
         binding.ProjectOwner == claims.Owner && binding.Project == claims.Project &&
         listed(binding.AssemblyLineIDs, claims.AssemblyLineID) &&
         listed(binding.MeasurementIDs, measurementID) && listed(binding.Scopes, requiredScope) &&
         (model::items(binding.StationIDs).empty() || listed(binding.StationIDs, claims.StationID));
}

}  // namespace

Status Authorize(std::string_view owner, std::string_view measurementID,
                 std::string_view requiredScope, std::span<const model::TrustBinding> bindings,
                 const WorkloadClaims& claims) {
  if (!contains(claims.Scopes, requiredScope)) return fail("token lacks required scope");
  for (const auto& binding : bindings) {
    if (admits(binding, measurementID, requiredScope, claims)) return {};
  }
  // The owner only names the refusal: confinement to it comes from the caller handing
  // in that owner's own bindings.
  return fail("workload is not trusted for owner " + std::string(owner) + " measurement " +
              std::string(measurementID));
}

bool constantTimeEqual(std::string_view presented, std::string_view secret) {
  // Always compare the secret's full length, padding or cutting what was presented, so
  // neither a length mismatch nor the position of the first differing byte shows.
  std::string padded(secret.size(), '\0');
  presented.copy(padded.data(), std::min(presented.size(), secret.size()));
  const int difference = CRYPTO_memcmp(padded.data(), secret.data(), secret.size());
  const bool sameLength = presented.size() == secret.size();
  const bool sameBytes = difference == 0;
  return sameLength && sameBytes;
}

}  // namespace orvel::auth
