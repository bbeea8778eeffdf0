#pragma once

// The two signature primitives behind the token verifiers, over OpenSSL's EVP interface.
// A PublicKey is parsed once, when a key set is read, and then verifies any number of
// signatures from any number of threads without further parsing.

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "util/error.hpp"

namespace orvel::auth {

enum class Scheme {
  Ed25519,         // RFC 8032, plain variant: no pre-hash, no context
  RsaPkcs1Sha256,  // RSASSA-PKCS1-v1_5 with SHA-256
};

class PublicKey {
 public:
  // A 32-byte Ed25519 public key; any other length is refused.
  static Result<PublicKey> ed25519(std::span<const std::uint8_t> raw);

  // An RSA public key from the big-endian modulus and the exponent. Keys that we refuse
  // to verify with (modulus under 1024 or over 16384 bits, or even; exponent even, below
  // 3 or above 2^31 - 1) are still returned, as keys that accept no signature: the key
  // set keeps them, and tokens signed under them fail like any bad signature.
  static PublicKey rsa(std::span<const std::uint8_t> modulus, std::int64_t exponent);

  Scheme scheme() const { return scheme_; }

  // True only when OpenSSL reports the signature valid for exactly these bytes.
  bool verify(std::string_view message, std::span<const std::uint8_t> signature) const;

 private:
  struct Prepared;
  PublicKey(Scheme scheme, std::shared_ptr<const Prepared> prepared)
      : scheme_(scheme), prepared_(std::move(prepared)) {}
  static std::shared_ptr<const Prepared> prepare(Scheme scheme, EVP_PKEY* key);

  Scheme scheme_;
  std::shared_ptr<const Prepared> prepared_;  // null for a refused key
};

inline std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace orvel::auth
