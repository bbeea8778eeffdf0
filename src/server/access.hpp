#pragma once

// Who may do what: the admin guard (admin token or a service role) in front of the admin
// routes, the read guard (service role, or a workload token admitted by the owner's
// trust bindings) in front of the read routes, and the threads their token checks run
// on.

#include <memory>
#include <string>

#include "auth/auth.hpp"
#include "server/router.hpp"
#include "store/store.hpp"
#include "util/blocking_pool.hpp"

namespace orvel::server {

class Access {
 public:
  // adminToken empty: no admin token exists. A verifier absent: no tokens of its kind.
  Access(std::string adminToken, std::shared_ptr<const store::Store> store,
         std::shared_ptr<auth::Verifier> verifier,
         std::shared_ptr<auth::ServiceVerifier> serviceVerifier);

  Access(const Access&) = delete;
  Access& operator=(const Access&) = delete;

  // Guards: admit a request to `next` or answer its refusal themselves. The handlers
  // they return refer to this object, which must outlive them.
  Handler admin(Handler next, std::string role);
  Handler authorized(std::string role, Handler next, std::string scope);

 private:
  const std::string adminToken_;
  const std::shared_ptr<const store::Store> store_;
  const std::shared_ptr<auth::Verifier> verifier_;
  const std::shared_ptr<auth::ServiceVerifier> serviceVerifier_;
  // Token checks, kept apart: requests with made-up key ids each wait on a key-set fetch,
  // and they must not hold up observation appends, reports or probes. Each verifier has
  // its own threads, so a hanging key-set server of one never holds up the other.
  BlockingPool serviceAuthPool_;
  BlockingPool workloadAuthPool_;
};

}  // namespace orvel::server
