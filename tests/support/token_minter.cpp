#include "support/token_minter.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <stdexcept>
#include <vector>

namespace orvel::test {

namespace {

std::shared_ptr<EVP_PKEY> own(EVP_PKEY* k) {
  if (k == nullptr) throw std::runtime_error("key generation failed");
  return std::shared_ptr<EVP_PKEY>(k, [](EVP_PKEY* p) { EVP_PKEY_free(p); });
}

std::string bnParam(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) throw std::runtime_error("no such parameter");
  std::string bytes(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
  BN_free(bn);
  return base64url(bytes);
}

}  // namespace

std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  auto at = [&](std::size_t k) {
    return static_cast<unsigned>(static_cast<unsigned char>(bytes[k]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (bytes.size() - i == 1) {
    const unsigned v = at(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    const unsigned v = at(i) << 16 | at(i + 1) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

TestKey TestKey::ed25519() {
  return TestKey(own(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")), false);
}

TestKey TestKey::rsa(int bits, unsigned long exponent) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  BIGNUM* e = BN_new();
  EVP_PKEY* key = nullptr;
  const bool ok =
      ctx != nullptr && e != nullptr && BN_set_word(e, exponent) == 1 &&
      EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) == 1 &&
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) == 1 && EVP_PKEY_generate(ctx, &key) == 1;
  BN_free(e);
  EVP_PKEY_CTX_free(ctx);
  if (!ok) {
    EVP_PKEY_free(key);
    key = nullptr;
  }
  return TestKey(own(key), true);
}

std::string TestKey::sign(std::string_view input) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t len = 0;
  std::string sig;
  const bool ok =
      ctx != nullptr &&
      EVP_DigestSignInit_ex(ctx, nullptr, rsa_ ? "SHA256" : nullptr, nullptr, nullptr, key_.get(),
                            nullptr) == 1 &&
      EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) == 1 &&
      (sig.resize(len),
       EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                      reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1);
  EVP_MD_CTX_free(ctx);
  if (!ok) throw std::runtime_error("signing failed");
  sig.resize(len);
  return sig;
}

std::string TestKey::x() const {
  unsigned char raw[32];
  std::size_t len = sizeof raw;
  if (rsa_ || EVP_PKEY_get_raw_public_key(key_.get(), raw, &len) != 1) {
    throw std::runtime_error("not an Ed25519 key");
  }
  return base64url(std::string_view(reinterpret_cast<const char*>(raw), len));
}

std::string TestKey::n() const {
  return bnParam(key_.get(), OSSL_PKEY_PARAM_RSA_N);
}
std::string TestKey::e() const {
  return bnParam(key_.get(), OSSL_PKEY_PARAM_RSA_E);
}

std::string TestKey::jwk(std::string_view kid) const {
  const std::string k(kid);
  if (rsa_) {
    return R"({"kty":"RSA","kid":")" + k + R"(","alg":"RS256","use":"sig","n":")" + n() +
           R"(","e":")" + e() + R"("})";
  }
  return R"({"kty":"OKP","crv":"Ed25519","kid":")" + k + R"(","x":")" + x() + R"(","alg":"EdDSA"})";
}

std::string keySet(std::initializer_list<std::string> entries) {
  std::string out = R"({"keys":[)";
  bool first = true;
  for (const auto& e : entries) {
    if (!first) out += ",";
    out += e;
    first = false;
  }
  return out + "]}";
}

std::string mint(const TestKey& key, std::string_view headerJSON, std::string_view payloadJSON) {
  const std::string signingInput = base64url(headerJSON) + "." + base64url(payloadJSON);
  return signingInput + "." + base64url(key.sign(signingInput));
}

std::string joinSegments(std::string_view header, std::string_view payload,
                         std::string_view signature) {
  return std::string(header) + "." + std::string(payload) + "." + std::string(signature);
}

}  // namespace orvel::test
