#include <iostream>

#include "cli/commands.hpp"
#include "util/env.hpp"
#include "auth/auth.hpp"
#include "cli/flags.hpp"
#include "server/server.hpp"
#include "store/store.hpp"

namespace orvel::cli {

int serve(const std::vector<std::string>& args) {
  FlagSet fs("serve", std::cerr);
  std::string& addr = fs.stringFlag("addr", envOr("ORVEL_ADDR", ":8090"), "");
  std::string& data = fs.stringFlag("data", envOr("USER_DATA_DIR", "/data"), "");
  if (!fs.parse(args)) return 2;

  auto st = store::Store::New(data);
  if (!st) {
    std::cerr << "orvel: " << st.error().message << std::endl;
    return 1;
  }

  auto federation = auth::federationFromEnvironment();

  server::Config cfg;
  cfg.Addr = addr;
  cfg.AdminToken = env("ORVEL_ADMIN_TOKEN");
  cfg.Store = std::make_shared<const store::Store>(std::move(*st));
  cfg.Verifier = federation.workload;
  cfg.ServiceVerifier = federation.service;

  auto srv = server::Server::New(std::move(cfg));
  std::cerr << "orvel listening on " << addr << " (data=" << data
            << " federation=" << (federation.workload ? "true" : "false")
            << " service_auth=" << (federation.service ? "true" : "false") << ")" << std::endl;

  const Error err = srv->ListenAndServe();
  std::cerr << "orvel: " << err.message << std::endl;
  return 1;
}

}  // namespace orvel::cli
