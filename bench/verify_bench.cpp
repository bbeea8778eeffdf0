// Token verification with the key already cached: what every authenticated request pays.
// The raw primitives are measured beside the whole Verify so that the cost of our own
// work (splitting, decoding, JSON, the key-set lock, claim checks) shows as the gap.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "auth/auth.hpp"
#include "auth/crypto.hpp"
#include "support/token_minter.hpp"
#include "util/base64url.hpp"

namespace {

using namespace orvel;

// Returns Unix seconds one day from now, used as each token's exp so it cannot expire mid-run; for
// example, 1,700,000,000 now gives 1,700,086,400.
std::int64_t inADay() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count() + 86400;
}

auth::VerifierOptions inMemory(std::string document) {
  auth::VerifierOptions o;
  // The fetch ignores its stop token and URL and always answers status 200 with the given
  // document, so loading the key set never leaves memory.
  o.fetch = [doc = std::move(document)](std::stop_token, const std::string&) {
    return Result<auth::KeySetAnswer>(auth::KeySetAnswer{200, doc});
  };
  return o;
}

// Function-local statics create each key once per process, and the whole-Verify and primitive
// benchmarks share it, so both verify against the same key.
const test::TestKey& edKey() {
  static const test::TestKey k = test::TestKey::ed25519();
  return k;
}
const test::TestKey& rsaKey() {
  static const test::TestKey k = test::TestKey::rsa(2048);
  return k;
}

void BM_VerifyWorkloadToken(benchmark::State& state) {
  auto v = auth::NewVerifier("https://jobs.example", "orvel",
                             "mem:", inMemory(test::keySet({edKey().jwk("k1")})));
  const std::string token = test::mint(
      edKey(), R"({"alg":"EdDSA","kid":"k1","typ":"JWT"})",
      R"({"iss":"https://jobs.example","aud":"orvel","sub":"job:42","exp":)" +
          std::to_string(inADay()) +
          R"(,"owner":"acme","project":"shop","assembly_line_id":"main","station_id":"deploy",)"
          R"("task_id":"t1","job_id":"j1","run_id":"r1","scope":"orvel:reports:read orvel:measurements:read"})");
  // The first Verify loads the key set through the in-memory fetch; aborting on failure keeps the
  // loop from timing a rejection path.
  if (!v->Verify({}, token)) std::abort();  // fills the cache
  for (auto _ : state) {
    auto claims = v->Verify({}, token);
    benchmark::DoNotOptimize(claims);
  }
  // Each iteration verifies one token, so the report shows tokens per second.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyWorkloadToken);

void BM_VerifyServiceToken(benchmark::State& state) {
  auto v = auth::NewServiceVerifier("https://sso.example/realms/ops", "orvel-api", "",
                                    "mem:", inMemory(test::keySet({rsaKey().jwk("r1")})));
  const std::string token = test::mint(
      rsaKey(), R"({"alg":"RS256","kid":"r1","typ":"JWT"})",
      R"({"iss":"https://sso.example/realms/ops","aud":["account","orvel-api"],"sub":"svc",)"
      R"("azp":"reporter","exp":)" +
          std::to_string(inADay()) +
          R"(,"resource_access":{"orvel-api":{"roles":["reports:read","measurements:read"]}}})");
  if (!v->Verify({}, token)) std::abort();
  for (auto _ : state) {
    auto claims = v->Verify({}, token);
    benchmark::DoNotOptimize(claims);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyServiceToken);

template <class MakeKey>
void verifyPrimitive(benchmark::State& state, const test::TestKey& signer, MakeKey makeKey) {
  // The key is built before the loop, so only verification of the fixed 300-byte message and its
  // signature is timed, with no splitting, decoding, JSON or claim checks.
  const auth::PublicKey key = makeKey();
  const std::string message(300, 'm');
  const std::string sig = signer.sign(message);
  for (auto _ : state) {
    bool ok = key.verify(message, auth::bytesOf(sig));
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Ed25519Primitive(benchmark::State& state) {
  verifyPrimitive(state, edKey(), [] {
    // The key is rebuilt from the JWK's base64url x field, the same public half the key set
    // carries.
    return *auth::PublicKey::ed25519(auth::bytesOf(*decodeBase64URL(edKey().x())));
  });
}
BENCHMARK(BM_Ed25519Primitive);

void BM_RsaPrimitive(benchmark::State& state) {
  verifyPrimitive(state, rsaKey(), [] {
    // The modulus comes from the JWK's n field, and 65537 is passed as the public exponent.
    return auth::PublicKey::rsa(auth::bytesOf(*decodeBase64URL(rsaKey().n())), 65537);
  });
}
BENCHMARK(BM_RsaPrimitive);

}  // namespace

// BENCHMARK_MAIN supplies main, which parses benchmark flags and runs every registered benchmark.
BENCHMARK_MAIN();
