// The two access guards: the admin guard (admin token or a service role) in front of the
// admin routes, the read guard (service role, or a workload token admitted by the
// owner's trust bindings) in front of the read routes.

#include "server/api.hpp"
#include "server/async.hpp"
#include "server/server.hpp"

namespace orvel::server {

namespace asio = boost::asio;

namespace {

std::string lacksRole(std::string_view role) {
  return "service client lacks required role " + std::string(role);
}

}  // namespace

Handler Server::admin(Handler next, std::string role) {
  return [this, next = std::move(next),
          role = std::move(role)](Request& req) -> asio::awaitable<Response> {
    const std::string token = bearer(req);
    if (!cfg.AdminToken.empty() && auth::constantTimeEqual(token, cfg.AdminToken)) {
      co_return co_await next(req);
    }
    if (cfg.ServiceVerifier && !token.empty()) {
      auto claims = co_await runBlocking(
          serviceAuthPool, [&] { return cfg.ServiceVerifier->Verify(req.cancel, token); });
      if (!claims) co_return errorResponse(401, claims.error().message);
      if (!claims->HasRole(role)) co_return errorResponse(403, lacksRole(role));
      co_return co_await next(req);
    }
    co_return errorResponse(401, "unauthorized");
  };
}

Handler Server::authorized(std::string role, Handler next, std::string scope) {
  return [this, role = std::move(role), next = std::move(next),
          scope = std::move(scope)](Request& req) -> asio::awaitable<Response> {
    if (!cfg.Verifier && !cfg.ServiceVerifier)
      co_return errorResponse(503, "federated auth is not configured");
    const std::string token = bearer(req);
    if (token.empty()) co_return errorResponse(401, "missing bearer token");

    // A token the service verifier would refuse on its header alone (a workload token)
    // skips it: that refusal would be silent anyway, and the service verifier's threads
    // may all be waiting on its key set.
    if (cfg.ServiceVerifier && cfg.ServiceVerifier->MayConsultKeys(token)) {
      auto claims = co_await runBlocking(
          serviceAuthPool, [&] { return cfg.ServiceVerifier->Verify(req.cancel, token); });
      // A token the service verifier rejects may still be a workload token: that
      // failure stays silent and the workload path decides.
      if (claims) {
        if (!claims->HasRole(role)) co_return errorResponse(403, lacksRole(role));
        co_return co_await next(req);
      }
    }
    if (!cfg.Verifier) co_return errorResponse(401, "token is not accepted by Orvel");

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
    const Decision d = co_await runBlocking(workloadAuthPool, [&]() -> Decision {
      // A request whose client has gone while it queued is not worth a key-set wait.
      if (req.cancel.stop_requested()) return {Outcome::Failed, 401, "context canceled"};
      auto claims = cfg.Verifier->Verify(req.cancel, token);
      if (!claims) return {Outcome::Failed, 401, claims.error().message};
      auto bindings = cfg.Store->GetTrust(owner);
      if (!bindings) return {Outcome::Failed, 500, bindings.error().message};
      if (!id.empty()) {
        auto st = auth::Authorize(owner, id, scope, *bindings, *claims);
        if (!st) return {Outcome::Refused, 403, st.error().message};
        return {Outcome::Admitted, 200, {}};
      }
      // The list route: admission for any one measurement opens the owner's list.
      auto list = cfg.Store->ListMeasurements(owner);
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
