#include "auth/crypto.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <limits>

namespace orvel::auth {

namespace {

struct BigNumberDeleter {
  void operator()(BIGNUM* number) const { BN_free(number); }
};
struct ParamBuilderDeleter {
  void operator()(OSSL_PARAM_BLD* builder) const { OSSL_PARAM_BLD_free(builder); }
};
struct ParamsDeleter {
  void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};
struct KeyContextDeleter {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using KeyHandle = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;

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
bool acceptableRsa(const BIGNUM* modulus, std::int64_t exponent) {
  const int bits = BN_num_bits(modulus);
  return bits >= kMinModulusBits && bits <= kMaxModulusBits && BN_is_odd(modulus) == 1 &&
         exponent >= 3 && exponent % 2 == 1 && exponent <= kMaxExponent;
}

KeyHandle rsaFromComponents(const BIGNUM* modulus, const BIGNUM* exponent) {
  std::unique_ptr<OSSL_PARAM_BLD, ParamBuilderDeleter> builder(OSSL_PARAM_BLD_new());
  if (!builder || OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, modulus) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, exponent) != 1) {
    failed();
    return nullptr;
  }
  std::unique_ptr<OSSL_PARAM, ParamsDeleter> params(OSSL_PARAM_BLD_to_param(builder.get()));
  std::unique_ptr<EVP_PKEY_CTX, KeyContextDeleter> context(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
      EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    EVP_PKEY_free(key);
    failed();
    return nullptr;
  }
  return KeyHandle(key);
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
  KeyHandle key;
  DigestContext ready;
};

std::shared_ptr<const PublicKey::Prepared> PublicKey::prepare(Scheme scheme, EVP_PKEY* key) {
  auto prepared = std::make_shared<Prepared>();
  prepared->key.reset(key);
  if (!prepared->key) return nullptr;
  prepared->ready.reset(EVP_MD_CTX_new());
  if (!prepared->ready ||
      EVP_DigestVerifyInit_ex(prepared->ready.get(), nullptr, digestFor(scheme), nullptr, nullptr,
                              prepared->key.get(), nullptr) != 1) {
    failed();
    return nullptr;
  }
  return prepared;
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
  std::unique_ptr<BIGNUM, BigNumberDeleter> modulusNumber(
      BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
  std::unique_ptr<BIGNUM, BigNumberDeleter> exponentNumber(BN_new());
  if (!modulusNumber || !exponentNumber || !acceptableRsa(modulusNumber.get(), exponent) ||
      BN_set_word(exponentNumber.get(), static_cast<BN_ULONG>(exponent)) != 1) {
    failed();
    return PublicKey(Scheme::RsaPkcs1Sha256, nullptr);
  }
  return PublicKey(Scheme::RsaPkcs1Sha256,
                   prepare(Scheme::RsaPkcs1Sha256,
                           rsaFromComponents(modulusNumber.get(), exponentNumber.get()).release()));
}

bool PublicKey::verify(std::string_view message, std::span<const std::uint8_t> signature) const {
  if (!prepared_) return false;
  if (scheme_ == Scheme::Ed25519 && signature.size() != 64) return false;
  DigestContext context(EVP_MD_CTX_new());
  if (!context || EVP_MD_CTX_copy_ex(context.get(), prepared_->ready.get()) != 1) return failed();
  const int verified =
      EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size());
  if (verified != 1) return failed();
  return true;
}

}  // namespace orvel::auth
