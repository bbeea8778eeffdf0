// Feeds arbitrary bytes to both token verifiers. The key sets live in memory, so nothing
// touches the network. The first byte picks what the rest is:
//   0: a whole token, as a client would send it;
//   1: header and payload JSON separated by a line feed, signed here with the keys the
//      verifiers trust, so the claim decoding and the checks after the signature run;
//   2: a key-set document, read by fresh verifiers that then check a valid token.
// Whatever the input, Verify must end with claims or an error, and a token refused on
// its header alone (MayConsultKeys false) must fail. A token that is accepted is checked
// again from its text: three segments; a header naming the verifier's algorithm and a key
// id of the key set; the issuer, audience and time window the verifier demands; and the
// one signature the trusted key makes over it. A whole token (0) must also be spelled in
// canonical base64url throughout, and a key set (2) must publish the verifying key under
// that key id. A second workload verifier reads its clock half a second past the whole
// second, where a token's window ends between two seconds.
//
// The keys derive from fixed labels, so a token signed in one run verifies in the next:
// the seeds hold validly signed tokens and key sets, and the fuzzer starts from inputs
// that get past the signature.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth.hpp"
#include "json/reader.hpp"
#include "support/token_minter.hpp"

namespace {

using namespace orvel;
using namespace std::chrono_literals;
namespace bj = boost::json;

using std::chrono::nanoseconds;
using std::chrono::seconds;

// The verifiers' clock: whole seconds, and half a second later for the edges of a window.
constexpr nanoseconds kNow = seconds(1'700'000'000);
constexpr nanoseconds kLater = kNow + 500ms;
constexpr seconds kSkew{30};  // slack at both ends of a token's window

[[noreturn]] void violated(std::string_view what, std::string_view token) {
  std::cerr << "invariant violated: " << what << "\ntoken: [" << token << "]" << std::endl;
  std::abort();
}

[[noreturn]] void setupFailed(std::string_view what) {
  std::cerr << "fuzz_token: " << what << std::endl;
  std::abort();
}

// ---- Keys derived from labels

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

Bn bn(BIGNUM* b) {
  if (b == nullptr) setupFailed("out of memory");
  return Bn(b, BN_free);
}

std::string digest(std::string_view label, const EVP_MD* md) {
  std::string out(static_cast<std::size_t>(EVP_MD_get_size(md)), '\0');
  unsigned int len = 0;
  if (EVP_Digest(label.data(), label.size(), reinterpret_cast<unsigned char*>(out.data()), &len, md,
                 nullptr) != 1) {
    setupFailed("digest failed");
  }
  return out;
}

std::string bytesOf(const BIGNUM* b) {
  std::string out(static_cast<std::size_t>(BN_num_bytes(b)), '\0');
  BN_bn2bin(b, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

Pkey ed25519Key(std::string_view label) {
  const std::string seed = digest(label, EVP_sha256());
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
  if (k == nullptr) setupFailed("cannot make the Ed25519 key");
  return Pkey(k, EVP_PKEY_free);
}

// The first prime at or after a 512-bit number drawn from the label, with its top two bits
// set (so two of them make a 1024-bit modulus) and p - 1 prime to the exponent.
Bn primeFrom(std::string_view label, BN_CTX* ctx) {
  std::string start = digest(label, EVP_sha512());
  start.front() = static_cast<char>(static_cast<unsigned char>(start.front()) | 0xC0);
  start.back() = static_cast<char>(static_cast<unsigned char>(start.back()) | 1);
  Bn p = bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(start.data()),
                      static_cast<int>(start.size()), nullptr));
  while (BN_mod_word(p.get(), 65537) == 1 || BN_check_prime(p.get(), ctx, nullptr) != 1) {
    BN_add_word(p.get(), 2);
  }
  return p;
}

struct RsaKey {
  Pkey key{nullptr, EVP_PKEY_free};
  std::string n;  // big-endian, without leading zeros
  std::string e;
};

RsaKey rsaKey(std::string_view label) {
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  if (!ctx) setupFailed("out of memory");
  const Bn p = primeFrom(std::string(label) + " p", ctx.get());
  const Bn q = primeFrom(std::string(label) + " q", ctx.get());
  const Bn one = bn(BN_new()), e = bn(BN_new()), n = bn(BN_new()), p1 = bn(BN_new()),
           q1 = bn(BN_new()), phi = bn(BN_new()), d = bn(BN_new()), dp = bn(BN_new()),
           dq = bn(BN_new()), qinv = bn(BN_new());
  const bool ok = BN_one(one.get()) && BN_set_word(e.get(), 65537) &&
                  BN_mul(n.get(), p.get(), q.get(), ctx.get()) &&
                  BN_sub(p1.get(), p.get(), one.get()) && BN_sub(q1.get(), q.get(), one.get()) &&
                  BN_mul(phi.get(), p1.get(), q1.get(), ctx.get()) &&
                  BN_mod_inverse(d.get(), e.get(), phi.get(), ctx.get()) &&
                  BN_mod(dp.get(), d.get(), p1.get(), ctx.get()) &&
                  BN_mod(dq.get(), d.get(), q1.get(), ctx.get()) &&
                  BN_mod_inverse(qinv.get(), q.get(), p.get(), ctx.get());
  if (!ok) setupFailed("cannot make the RSA key");

  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(),
                                                                      OSSL_PARAM_BLD_free);
  const bool pushed =
      bld && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) &&
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) &&
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) &&
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) &&
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) &&
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()) &&
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()) &&
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get());
  if (!pushed) setupFailed("cannot make the RSA key");
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()),
                                                                 OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> pctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* k = nullptr;
  if (!params || !pctx || EVP_PKEY_fromdata_init(pctx.get()) != 1 ||
      EVP_PKEY_fromdata(pctx.get(), &k, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    setupFailed("cannot make the RSA key");
  }
  RsaKey out;
  out.key = Pkey(k, EVP_PKEY_free);
  out.n = bytesOf(n.get());
  out.e = bytesOf(e.get());
  return out;
}

// Ed25519, or PKCS#1 v1.5 with SHA-256: both deterministic, so a key makes exactly one
// signature over a given input.
std::string sign(EVP_PKEY* key, bool rsa, std::string_view input) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  const auto* in = reinterpret_cast<const unsigned char*>(input.data());
  std::size_t len = 0;
  if (!ctx ||
      EVP_DigestSignInit_ex(ctx.get(), nullptr, rsa ? "SHA256" : nullptr, nullptr, nullptr, key,
                            nullptr) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, in, input.size()) != 1) {
    setupFailed("signing failed");
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in,
                     input.size()) != 1) {
    setupFailed("signing failed");
  }
  sig.resize(len);
  return sig;
}

std::string edPublic(EVP_PKEY* key) {
  unsigned char raw[32];
  std::size_t len = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key, raw, &len) != 1) setupFailed("no Ed25519 public key");
  return std::string(reinterpret_cast<const char*>(raw), len);
}

// ---- The verifiers under test

// The accepted token's issuer, audience and kind, and the key it must be signed with.
struct Trusted {
  std::string_view issuer;
  std::string_view audience;
  std::string_view alg;
  EVP_PKEY* key;
  bool rsa;
};

struct Fixture {
  Pkey ed = ed25519Key("orvel fuzz workload key");
  RsaKey rsa = rsaKey("orvel fuzz service key");
  std::string edX = test::base64url(edPublic(ed.get()));
  std::string edKeys = test::keySet(
      {R"({"kty":"OKP","crv":"Ed25519","kid":"k1","x":")" + edX + R"(","alg":"EdDSA"})"});
  std::string rsaKeys =
      test::keySet({R"({"kty":"RSA","kid":"k1","alg":"RS256","use":"sig","n":")" +
                    test::base64url(rsa.n) + R"(","e":")" + test::base64url(rsa.e) + R"("})"});
  Trusted jobs{"https://jobs", "orvel", "EdDSA", ed.get(), false};
  Trusted sso{"https://sso", "orvel-api", "RS256", rsa.key.get(), true};
  std::string edToken =
      mint(jobs, R"({"alg":"EdDSA","kid":"k1"})",
           R"({"iss":"https://jobs","aud":"orvel","exp":1700000300,"scope":"a b"})");
  std::string rsaToken =
      mint(sso, R"({"alg":"RS256","kid":"k1"})",
           R"({"iss":"https://sso","aud":"orvel-api","exp":1700000300,"sub":"s","azp":"a"})");

  static std::string mint(const Trusted& t, std::string_view header, std::string_view payload) {
    const std::string input = test::base64url(header) + "." + test::base64url(payload);
    return input + "." + test::base64url(sign(t.key, t.rsa, input));
  }

  static auth::VerifierOptions options(std::string document, nanoseconds now = kNow) {
    auth::VerifierOptions o;
    o.now = [now] {
      return std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(now));
    };
    o.monotonicNow = [] { return std::chrono::steady_clock::time_point(1h); };
    o.fetch = [doc = std::move(document)](std::stop_token, const std::string&) {
      return Result<auth::KeySetAnswer>(auth::KeySetAnswer{200, doc});
    };
    return o;
  }

  std::shared_ptr<auth::Verifier> workload =
      auth::NewVerifier("https://jobs", "orvel", "mem:", options(edKeys));
  std::shared_ptr<auth::Verifier> workloadLater =
      auth::NewVerifier("https://jobs", "orvel", "mem:", options(edKeys, kLater));
  std::shared_ptr<auth::ServiceVerifier> service =
      auth::NewServiceVerifier("https://sso", "orvel-api", "", "mem:", options(rsaKeys));
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// ---- Checking an accepted token again from its text

// Any base64url text without padding, unused bits ignored; nothing for other bytes or a
// dangling character. What the verifiers accept is the one spelling encode(decode(s)).
std::optional<std::string> looseBase64URL(std::string_view s) {
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (const char c : s) {
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    if (c >= '0' && c <= '9') v = c - '0' + 52;
    if (c == '-') v = 62;
    if (c == '_') v = 63;
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  if (s.size() % 4 == 1) return std::nullopt;
  return out;
}

bool canonical(std::string_view s) {
  const auto bytes = looseBase64URL(s);
  return bytes && test::base64url(*bytes) == s;
}

std::vector<std::string_view> segments(std::string_view token) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto dot = token.find('.');
    out.push_back(token.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    token.remove_prefix(dot + 1);
  }
}

std::optional<bj::value> jsonSegment(std::string_view segment) {
  const auto bytes = looseBase64URL(segment);
  if (!bytes) return std::nullopt;
  auto doc = json::parseOne(*bytes);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

// Reads members by the usual rules: matched exactly, then without regard to case, the
// later one winning and null leaving the value as it was.
template <std::size_t N, class F>
bool readMembers(const bj::value& v, const std::array<std::string_view, N>& keys, F&& fn) {
  return json::readObject(v, keys, "record", std::forward<F>(fn)).has_value();
}

bool listsAudience(const bj::value& aud, std::string_view audience) {
  if (const auto* s = aud.if_string()) return *s == audience;
  if (const auto* list = aud.if_array()) {
    for (const auto& e : *list) {
      if (const auto* s = e.if_string(); s && *s == audience) return true;
    }
  }
  return false;
}

// The instant `s` seconds plus `plus` nanoseconds, held at the ends of the 64-bit range
// when it lies beyond them (the clocks read here lie well inside, so comparisons with
// them come out as they would exactly).
std::int64_t nanosecondsOf(std::int64_t s, std::int64_t plus) {
  std::int64_t ns = 0;
  if (__builtin_mul_overflow(s, std::int64_t{1'000'000'000}, &ns) ||
      __builtin_add_overflow(ns, plus, &ns)) {
    return s < 0 ? INT64_MIN : INT64_MAX;
  }
  return ns;
}

struct Registered {
  std::string iss;
  bj::value aud;
  std::int64_t exp = 0;
  std::int64_t nbf = 0;
};

Registered recheck(std::string_view token, const Trusted& t, nanoseconds now, bool wholeToken) {
  const auto parts = segments(token);
  if (parts.size() != 3) violated("an accepted token is not three segments", token);
  if (wholeToken) {
    for (const auto part : parts) {
      if (!canonical(part)) violated("an accepted token is not in canonical base64url", token);
    }
  }

  const auto header = jsonSegment(parts[0]);
  if (!header) violated("an accepted token's header is not JSON", token);
  std::string alg, kid;
  constexpr std::array<std::string_view, 2> kHeader{"alg", "kid"};
  if (!readMembers(*header, kHeader, [&](int i, const bj::value& m) {
        return json::readText(m, i == 0 ? alg : kid, "header");
      })) {
    violated("an accepted token's header does not read", token);
  }
  if (alg != t.alg) violated("a token with another algorithm was accepted", token);
  if (kid != "k1") violated("a token with a key id outside the key set was accepted", token);

  const auto payload = jsonSegment(parts[1]);
  if (!payload) violated("an accepted token's payload is not JSON", token);
  Registered r;
  constexpr std::array<std::string_view, 4> kRegistered{"iss", "aud", "exp", "nbf"};
  if (!readMembers(*payload, kRegistered, [&](int i, const bj::value& m) -> Status {
        switch (i) {
          case 0: return json::readText(m, r.iss, "iss");
          case 1: r.aud = m; return {};
          case 2: return json::readInt(m, r.exp, "exp");
          default: return json::readInt(m, r.nbf, "nbf");
        }
      })) {
    violated("an accepted token's claims do not read", token);
  }
  std::string_view iss = r.iss;
  while (iss.ends_with('/')) iss.remove_suffix(1);
  if (iss != t.issuer) violated("a token of another issuer was accepted", token);
  if (!listsAudience(r.aud, t.audience))
    violated("a token for another audience was accepted", token);
  const std::int64_t at = now.count();
  const std::int64_t skew = nanoseconds(kSkew).count();
  if (r.exp == 0 || at > nanosecondsOf(r.exp, skew)) {
    violated("an expired token was accepted", token);
  }
  if (r.nbf > 0 && at + skew < nanosecondsOf(r.nbf, 0)) {
    violated("a token not yet active was accepted", token);
  }

  const auto signature = looseBase64URL(parts[2]);
  const std::string_view signingInput = token.substr(0, parts[0].size() + 1 + parts[1].size());
  if (!signature || *signature != sign(t.key, t.rsa, signingInput)) {
    violated("a token was accepted without the trusted key's signature", token);
  }
  return r;
}

// Whether some object of the key-set document holds the key id "k1" and the trusted key
// in canonical base64url (an RSA modulus and exponent without regard to leading zeros).
bool publishes(const bj::value& root, std::string_view x, std::string_view n, std::string_view e) {
  const auto number = [](const bj::string& s, std::string_view want) {
    if (!canonical(s)) return false;
    const std::string v = *looseBase64URL(s);
    std::size_t zeros = 0;
    while (zeros < v.size() && v[zeros] == '\0') ++zeros;
    return std::string_view(v).substr(zeros) == want;
  };
  std::vector<const bj::value*> todo{&root};
  while (!todo.empty()) {
    const bj::value* v = todo.back();
    todo.pop_back();
    if (const auto* a = v->if_array()) {
      for (const auto& el : *a) todo.push_back(&el);
      continue;
    }
    const auto* o = v->if_object();
    if (!o) continue;
    bool kid = false, hasX = false, hasN = false, hasE = false;
    json::forEachMember(*o, [&](const bj::key_value_pair& kv) -> Status {
      todo.push_back(&kv.value());
      if (const auto* s = kv.value().if_string()) {
        kid = kid || *s == "k1";
        hasX = hasX || (!x.empty() && *s == x);
        hasN = hasN || (!n.empty() && number(*s, n));
        hasE = hasE || (!e.empty() && number(*s, e));
      }
      return {};
    });
    if (kid && (x.empty() ? hasN && hasE : hasX)) return true;
  }
  return false;
}

// ---- The runs

struct Run {
  std::string_view edToken;
  std::string_view rsaToken;
  bool wholeToken = false;          // the token as the input spelled it
  std::optional<bj::value> keySet;  // the key-set document the verifiers read, if fuzzed
};

void checkWorkload(auth::Verifier& w, nanoseconds now, const Run& run) {
  auto& f = fixture();
  auto job = w.Verify({}, run.edToken);
  if (!job) return;
  const auto r = recheck(run.edToken, f.jobs, now, run.wholeToken);
  if (job->Issuer != r.iss) violated("the issuer differs from the token's", run.edToken);
  if (job->ExpiresAt.time_since_epoch().count() != r.exp) {
    violated("the expiry differs from the token's", run.edToken);
  }
  if (std::find(job->Audience.begin(), job->Audience.end(), f.jobs.audience) ==
      job->Audience.end()) {
    violated("the audience does not list the verifier's", run.edToken);
  }
  if (run.keySet && !publishes(*run.keySet, f.edX, {}, {})) {
    violated("a token verified with a key the key set does not publish", run.edToken);
  }
}

void checkService(auth::ServiceVerifier& s, const Run& run) {
  auto& f = fixture();
  const bool mayConsult = s.MayConsultKeys(run.rsaToken);
  auto svc = s.Verify({}, run.rsaToken);
  if (!svc) return;
  if (!mayConsult) violated("a token refused on its header was accepted", run.rsaToken);
  recheck(run.rsaToken, f.sso, kNow, run.wholeToken);
  if (svc->Subject.empty() || svc->AuthorizedParty.empty()) {
    violated("a service token without subject or party was accepted", run.rsaToken);
  }
  if (run.keySet && !publishes(*run.keySet, {}, f.rsa.n, f.rsa.e)) {
    violated("a token verified with a key the key set does not publish", run.rsaToken);
  }
}

// The shared verifiers, the workload one also half a second later.
void checkAll(const Run& run) {
  auto& f = fixture();
  checkWorkload(*f.workload, kNow, run);
  checkWorkload(*f.workloadLater, kLater, run);
  checkService(*f.service, run);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto& f = fixture();
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: checkAll(Run{rest, rest, true, std::nullopt}); break;
    case 1: {
      const std::size_t cut = rest.find('\n');
      const auto header = rest.substr(0, cut);
      const auto payload =
          cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
      const std::string ed = Fixture::mint(f.jobs, header, payload);
      const std::string rsa = Fixture::mint(f.sso, header, payload);
      checkAll(Run{ed, rsa, false, std::nullopt});
      break;
    }
    default: {
      auth::Verifier w("https://jobs", "orvel", "mem:", Fixture::options(std::string(rest)));
      auth::ServiceVerifier s("https://sso", "orvel-api", "",
                              "mem:", Fixture::options(std::string(rest)));
      // Key sets are read up to their first value. One that does not parse verifies
      // nothing; an empty tree stands for it.
      auto doc = json::parseFirst(rest);
      const Run run{f.edToken, f.rsaToken, false, doc ? std::move(*doc) : bj::value()};
      checkWorkload(w, kNow, run);
      checkService(s, run);
      break;
    }
  }
  return 0;
}
