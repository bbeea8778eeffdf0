#include "auth/crypto.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <limits>

namespace orvel::auth {

namespace {

struct BnDeleter {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct ParamBldDeleter {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamsDeleter {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

// OpenSSL leaves reasons for a failure on the thread's error queue; nothing reads them,
// and a stale entry must not be mistaken for the cause of a later failure.
bool failed() {
  ERR_clear_error();
  return false;
}

constexpr int kMinModulusBits = 1024;
// OpenSSL refuses to verify under larger moduli anyway; saying so here keeps every
// limit we rely on in one place.
constexpr int kMaxModulusBits = 16384;
constexpr std::int64_t kMaxExponent = std::numeric_limits<std::int32_t>::max();

// EVP_PKEY_fromdata takes any numbers it is given; these are the limits we verify under.
bool acceptableRsa(const BIGNUM* n, std::int64_t e) {
  const int bits = BN_num_bits(n);
  return bits >= kMinModulusBits && bits <= kMaxModulusBits && BN_is_odd(n) == 1 && e >= 3 &&
         e % 2 == 1 && e <= kMaxExponent;
}

Pkey rsaFromComponents(const BIGNUM* n, const BIGNUM* e) {
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldDeleter> bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e) != 1) {
    failed();
    return nullptr;
  }
  std::unique_ptr<OSSL_PARAM, ParamsDeleter> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    EVP_PKEY_free(key);
    failed();
    return nullptr;
  }
  return Pkey(key);
}

// Ed25519 hashes internally and takes no digest name; RSA keys default to PKCS#1 v1.5.
const char* digestFor(Scheme scheme) {
  return scheme == Scheme::Ed25519 ? nullptr : "SHA256";
}

}  // namespace

// A verification context set up once per key. Setting one up looks the algorithms up by
// name, which costs about as much as the RSA verification itself; copying a ready one
// does not. The prototype is only ever read (copied from), so threads share it.
struct PublicKey::Prepared {
  Pkey key;
  MdCtx ready;
};

std::shared_ptr<const PublicKey::Prepared> PublicKey::prepare(Scheme scheme, EVP_PKEY* key) {
  auto p = std::make_shared<Prepared>();
  p->key.reset(key);
  if (!p->key) return nullptr;
  p->ready.reset(EVP_MD_CTX_new());
  if (!p->ready || EVP_DigestVerifyInit_ex(p->ready.get(), nullptr, digestFor(scheme), nullptr,
                                           nullptr, p->key.get(), nullptr) != 1) {
    failed();
    return nullptr;
  }
  return p;
}

Result<PublicKey> PublicKey::ed25519(std::span<const std::uint8_t> raw) {
  if (raw.size() != 32) return fail("ed25519 public key must be 32 bytes");
  auto prepared = prepare(Scheme::Ed25519, EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                                       raw.data(), raw.size()));
  if (!prepared) {
    failed();
    return fail("ed25519 public key rejected");
  }
  return PublicKey(Scheme::Ed25519, std::move(prepared));
}

PublicKey PublicKey::rsa(std::span<const std::uint8_t> modulus, std::int64_t exponent) {
  if (modulus.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return PublicKey(Scheme::RsaPkcs1Sha256, nullptr);
  }
  std::unique_ptr<BIGNUM, BnDeleter> n(
      BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
  std::unique_ptr<BIGNUM, BnDeleter> e(BN_new());
  if (!n || !e || !acceptableRsa(n.get(), exponent) ||
      BN_set_word(e.get(), static_cast<BN_ULONG>(exponent)) != 1) {
    failed();
    return PublicKey(Scheme::RsaPkcs1Sha256, nullptr);
  }
  return PublicKey(Scheme::RsaPkcs1Sha256,
                   prepare(Scheme::RsaPkcs1Sha256, rsaFromComponents(n.get(), e.get()).release()));
}

bool PublicKey::verify(std::string_view message, std::span<const std::uint8_t> signature) const {
  if (!prepared_) return false;
  if (scheme_ == Scheme::Ed25519 && signature.size() != 64) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_MD_CTX_copy_ex(ctx.get(), prepared_->ready.get()) != 1) return failed();
  const int rc =
      EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size());
  if (rc != 1) return failed();
  return true;
}

}  // namespace orvel::auth
