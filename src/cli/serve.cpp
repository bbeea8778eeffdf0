/*
 * serve starts the server: the address and data directory come from flags whose defaults are read
 * from the environment, then the allocator is tuned, the store opened, and the connection limits
 * and federation verifiers read from the environment. All of it goes to the server through one
 * Config. A flag failure gives status 2; any later failure, including the server stopping, is
 * printed as "orvel: <message>" and gives 1.
 */
#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <limits>

#include "auth/auth.hpp"
#include "cli/commands.hpp"
#include "cli/flags.hpp"
#include "metrics/metrics.hpp"
#include "server/server.hpp"
#include "store/store.hpp"
#include "util/env.hpp"

namespace orvel::cli {

namespace {

// glibc's largest sliding mmap threshold on 64-bit systems.
constexpr int kLargeBlock = 32 << 20;

// The limits on what one client may take, from ORVEL_ settings over the defaults.
Result<server::HttpLimits> httpLimits() {
  // Each setting is read with the field's built-in value passed as its default, so an unset
  // variable keeps that value. The first bad setting returns its error, and the settings after it
  // are not read.
  server::HttpLimits limits;
  constexpr std::int64_t kDay = 24LL * 3600 * 1000;
  struct Duration {
    const char* name;
    std::chrono::milliseconds& field;
  };
  // The structs hold references, so assigning through a const copy still writes into limits.
  // Durations are passed the bounds 1 and kDay, which is 86,400,000 ms.
  for (const Duration duration : {Duration{"ORVEL_HEADER_TIMEOUT_MS", limits.headTimeout},
                                  Duration{"ORVEL_IDLE_TIMEOUT_MS", limits.idleTimeout},
                                  Duration{"ORVEL_BODY_TIMEOUT_MS", limits.bodyTimeout},
                                  Duration{"ORVEL_WRITE_TIMEOUT_MS", limits.writeTimeout}}) {
    auto value = envInteger(duration.name, duration.field.count(), 1, kDay);
    if (!value) return std::unexpected(value.error());
    duration.field = std::chrono::milliseconds(*value);
  }
  struct Size {
    const char* name;
    std::size_t& field;
    std::int64_t min;
  };
  for (const Size size : {Size{"ORVEL_MAX_CONNECTIONS", limits.maxConnections, 1},
                          Size{"ORVEL_MAX_HEADER_BYTES", limits.maxHeaderBytes, 1024},
                          Size{"ORVEL_MAX_BODY_MEMORY_BYTES", limits.maxBodyMemory, 1}}) {
    auto value = envInteger(size.name, static_cast<std::int64_t>(size.field), size.min,
                            std::int64_t{1} << 40);
    if (!value) return std::unexpected(value.error());
    size.field = static_cast<std::size_t>(*value);
  }
  // The loop passes sizes up to 2^40, but a header limit above the 32-bit maximum is refused here,
  // so 5000000000 fails even though the loop accepted it.
  if (limits.maxHeaderBytes > std::numeric_limits<std::uint32_t>::max()) {
    return fail("ORVEL_MAX_HEADER_BYTES: invalid value (want at most 4294967295)");
  }
  return limits;
}

}  // namespace

int serve(const std::vector<std::string>& arguments, std::string_view version) {
  FlagSet flags("serve", std::cerr);
  std::string& address = flags.stringFlag("addr", envOr("ORVEL_ADDR", ":8090"), "");
  std::string& data = flags.stringFlag("data", envOr("USER_DATA_DIR", "/data"), "");
  if (!flags.parse(arguments)) return 2;

  // Large request bodies, batches and their answers are taken from the heap and kept
  // for the next request, instead of being mapped and faulted in afresh each time: the
  // state glibc's own sliding threshold reaches after the first few large requests.
  ::mallopt(M_MMAP_THRESHOLD, kLargeBlock);
  ::mallopt(M_TRIM_THRESHOLD, 2 * kLargeBlock);

  auto opened = store::Store::New(data);
  if (!opened) {
    std::cerr << "orvel: " << opened.error().message << std::endl;
    return 1;
  }

  auto limits = httpLimits();
  if (!limits) {
    std::cerr << "orvel: " << limits.error().message << std::endl;
    return 1;
  }
  auto metrics = std::make_shared<metrics::Metrics>(version);
  auth::VerifierOptions verifierOptions;
  // The callback holds its own copy of the shared pointer, so the metrics stay alive as long as
  // the verifiers that report key set fetches.
  verifierOptions.onFetch = [metrics](std::string_view verifier, bool ok) {
    metrics->keySetFetch(verifier, ok);
  };
  auto federation = auth::federationFromEnvironment(env, std::move(verifierOptions));
  if (federation.error) {
    std::cerr << "orvel: " << federation.error->message << std::endl;
    return 1;
  }

  server::Config config;
  config.Addr = address;
  config.AdminToken = env("ORVEL_ADMIN_TOKEN");
  config.Store = std::make_shared<const store::Store>(std::move(*opened));
  config.Verifier = federation.workload;
  config.ServiceVerifier = federation.service;
  config.Limits = *limits;
  config.Metrics = metrics;

  auto server = server::Server::New(std::move(config));
  std::cerr << "orvel listening on " << address << " (data=" << data
            << " federation=" << (federation.workload ? "true" : "false")
            << " service_auth=" << (federation.service ? "true" : "false") << ")" << std::endl;

  // ListenAndServe returns only with an error, so reaching the next line is always a failure and
  // gives exit status 1.
  const Error error = server->ListenAndServe();
  std::cerr << "orvel: " << error.message << std::endl;
  return 1;
}

}  // namespace orvel::cli
