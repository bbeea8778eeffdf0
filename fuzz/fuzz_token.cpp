// Feeds arbitrary bytes to both token verifiers. The key sets live in memory, so nothing
// touches the network. The first byte picks what the rest is:
//   0: a whole token, as a client would send it;
//   1: header and payload JSON separated by a line feed, signed here with the keys the
//      verifiers trust, so the claim decoding and the checks after the signature run;
//   2: a key-set document, read by fresh verifiers that then check a valid token.
// Whatever the input, Verify must end with claims or an error.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "auth/auth.hpp"
#include "support/token_minter.hpp"

namespace {

using namespace orvel;
using namespace std::chrono_literals;

constexpr std::int64_t kNow = 1'700'000'000;

struct Fixture {
  test::TestKey ed = test::TestKey::ed25519();
  test::TestKey rsa = test::TestKey::rsa(1024);
  std::string edKeys = test::keySet({ed.jwk("k1")});
  std::string rsaKeys = test::keySet({rsa.jwk("k1")});
  std::string edToken =
      test::mint(ed, R"({"alg":"EdDSA","kid":"k1"})",
                 R"({"iss":"https://jobs","aud":"orvel","exp":1700000300,"scope":"a b"})");
  std::string rsaToken =
      test::mint(rsa, R"({"alg":"RS256","kid":"k1"})",
                 R"({"iss":"https://sso","aud":"orvel-api","exp":1700000300,"sub":"s","azp":"a"})");

  static auth::VerifierOptions options(std::string document) {
    auth::VerifierOptions o;
    o.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); };
    o.monotonicNow = [] { return std::chrono::steady_clock::time_point(1h); };
    o.fetch = [doc = std::move(document)](std::stop_token, const std::string&) {
      return Result<auth::KeySetAnswer>(auth::KeySetAnswer{200, doc});
    };
    return o;
  }

  std::shared_ptr<auth::Verifier> workload =
      auth::NewVerifier("https://jobs", "orvel", "mem:", options(edKeys));
  std::shared_ptr<auth::ServiceVerifier> service =
      auth::NewServiceVerifier("https://sso", "orvel-api", "", "mem:", options(rsaKeys));
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void verifyBoth(auth::Verifier& w, auth::ServiceVerifier& s, std::string_view edToken,
                std::string_view rsaToken) {
  auto job = w.Verify({}, edToken);
  if (job && job->Issuer.empty()) std::abort();  // the issuer test passed, so it is set
  auto svc = s.Verify({}, rsaToken);
  if (svc && (svc->Subject.empty() || svc->AuthorizedParty.empty())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto& f = fixture();
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: verifyBoth(*f.workload, *f.service, rest, rest); break;
    case 1: {
      const std::size_t cut = rest.find('\n');
      const auto header = rest.substr(0, cut);
      const auto payload =
          cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
      verifyBoth(*f.workload, *f.service, test::mint(f.ed, header, payload),
                 test::mint(f.rsa, header, payload));
      break;
    }
    default: {
      auth::Verifier w("https://jobs", "orvel", "mem:", Fixture::options(std::string(rest)));
      auth::ServiceVerifier s("https://sso", "orvel-api", "",
                              "mem:", Fixture::options(std::string(rest)));
      verifyBoth(w, s, f.edToken, f.rsaToken);
      break;
    }
  }
  return 0;
}
