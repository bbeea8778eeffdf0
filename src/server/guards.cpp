// The two access guards: the admin guard (admin token or a service role) in front of the
// admin routes, the read guard (service role, or a workload token admitted by the
// owner's trust bindings) in front of the read routes.

#include "server/access.hpp"
#include "server/api.hpp"
#include "server/async.hpp"

namespace orvel::server {

namespace asio = boost::asio;

namespace {

// Threads of each verifier's pool (the service verifier's and the workload verifier's).
constexpr std::size_t kAuthThreads = 8;

std::string lacksRole(std::string_view role) {
  return "service client lacks required role " + std::string(role);
}

}  // namespace

Access::Access(std::string admin, std::shared_ptr<const store::Store> records,
               std::shared_ptr<auth::Verifier> workload,
               std::shared_ptr<auth::ServiceVerifier> service)
    : adminToken_(std::move(admin)),
      store_(std::move(records)),
      verifier_(std::move(workload)),
      serviceVerifier_(std::move(service)),
      serviceAuthPool_(kAuthThreads),
      workloadAuthPool_(kAuthThreads) {}

Handler Access::admin(Handler next, std::string role) {
  return [this, next = std::move(next),
          role = std::move(role)](Request& req) -> asio::awaitable<Response> {
    const std::string token = bearer(req);
    if (!adminToken_.empty() && auth::constantTimeEqual(token, adminToken_)) {
      co_return co_await next(req);
    }
    if (serviceVerifier_ && !token.empty()) {
      auto claims = co_await runBlocking(
          serviceAuthPool_, [&] { return serviceVerifier_->Verify(req.cancel, token); });
      if (!claims) co_return errorResponse(401, claims.error().message);
      if (!claims->HasRole(role)) co_return errorResponse(403, lacksRole(role));
      co_return co_await next(req);
    }
    co_return errorResponse(401, "unauthorized");
  };
}

Handler Access::authorized(std::string role, Handler next, std::string scope) {
  return [this, role = std::move(role), next = std::move(next),
          scope = std::move(scope)](Request& req) -> asio::awaitable<Response> {
    if (!verifier_ && !serviceVerifier_)
      co_return errorResponse(503, "federated auth is not configured");
    const std::string token = bearer(req);
    if (token.empty()) co_return errorResponse(401, "missing bearer token");

    // A token the service verifier would refuse on its header alone (a workload token)
    // skips it: that refusal would be silent anyway, and the service verifier's threads
    // may all be waiting on its key set.
    if (serviceVerifier_ && serviceVerifier_->MayConsultKeys(token)) {
      auto claims = co_await runBlocking(
          serviceAuthPool_, [&] { return serviceVerifier_->Verify(req.cancel, token); });
      // A token the service verifier rejects may still be a workload token: that
      // failure stays silent and the workload path decides.
      if (claims) {
        if (!claims->HasRole(role)) co_return errorResponse(403, lacksRole(role));
        co_return co_await next(req);
      }
    }
    if (!verifier_) co_return errorResponse(401, "token is not accepted by Orvel");

    const std::string owner = req.pathValue("owner");
    const std::string id = req.pathValue("id");
    enum class Outcome { Admitted, Refused, Failed };
    struct Decision {
      Outcome outcome;
      unsigned status;
      std::string message;
    };
    // Verification, the trust read and the measurement listing all block: one trip to
    // the pool for the whole decision.
    const Decision d = co_await runBlocking(workloadAuthPool_, [&]() -> Decision {
      // A request whose client has gone while it queued is not worth a key-set wait.
      if (req.cancel.stop_requested()) return {Outcome::Failed, 401, "context canceled"};
      auto claims = verifier_->Verify(req.cancel, token);
      if (!claims) return {Outcome::Failed, 401, claims.error().message};
      auto bindings = store_->GetTrust(owner);
      if (!bindings) return {Outcome::Failed, 500, bindings.error().message};
      if (!id.empty()) {
        auto st = auth::Authorize(owner, id, scope, *bindings, *claims);
        if (!st) return {Outcome::Refused, 403, st.error().message};
        return {Outcome::Admitted, 200, {}};
      }
      // The list route: admission for any one measurement opens the owner's list.
      auto list = store_->ListMeasurements(owner);
      if (list) {
        for (const auto& m : *list) {
          if (auth::Authorize(owner, m.ID, scope, *bindings, *claims)) {
            return {Outcome::Admitted, 200, {}};
          }
        }
      }
      return {Outcome::Refused, 403, "forbidden"};
    });
    if (d.outcome != Outcome::Admitted) co_return errorResponse(d.status, d.message);
    co_return co_await next(req);
  };
}

}  // namespace orvel::server
