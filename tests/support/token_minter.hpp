#pragma once

// Signing keys made at test time and the compact tokens they sign, well-formed or not.
// Nothing here is a committed secret: every key is generated when a test asks for it.

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>

namespace orvel::test {

std::string base64url(std::string_view bytes);

class TestKey {
 public:
  static TestKey ed25519();
  // RSA of the given size and public exponent.
  static TestKey rsa(int bits, unsigned long exponent = 65537);

  bool isRsa() const { return rsa_; }

  // The raw signature over input (Ed25519, or PKCS#1 v1.5 with SHA-256).
  std::string sign(std::string_view input) const;

  // The public half in base64url: x for Ed25519; n and e for RSA (big-endian, minimal).
  std::string x() const;
  std::string n() const;
  std::string e() const;

  // A key-set entry for this key, in the form its kind of key set publishes.
  std::string jwk(std::string_view kid) const;

 private:
  TestKey(std::shared_ptr<EVP_PKEY> key, bool rsa) : key_(std::move(key)), rsa_(rsa) {}
  std::shared_ptr<EVP_PKEY> key_;
  bool rsa_;
};

// {"keys":[entries...]} from the entries' JSON texts.
std::string keySet(std::initializer_list<std::string> entries);

// base64url(header) "." base64url(payload) "." base64url(signature over the first two).
std::string mint(const TestKey& key, std::string_view headerJSON, std::string_view payloadJSON);

// The three segments exactly as given, for tokens that no issuer would produce.
std::string joinSegments(std::string_view header, std::string_view payload,
                         std::string_view signature);

}  // namespace orvel::test
