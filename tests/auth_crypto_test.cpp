// The signature primitives under the verifiers: the Wycheproof vectors for Ed25519 and
// RSASSA-PKCS1-v1_5 with SHA-256, and the RSA key limits we impose on top of OpenSSL.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <sstream>
#include <string>

#include "auth/crypto.hpp"
#include "json/reader.hpp"
#include "support/token_minter.hpp"
#include "util/base64url.hpp"

namespace orvel::auth {
namespace {

namespace bj = boost::json;

std::string fromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

bj::value loadVectors(const char* name) {
  const std::string path = std::string(ORVEL_TEST_DATA_DIR) + "/wycheproof/" + name;
  std::ifstream in(path);
  std::stringstream buf;
  buf << in.rdbuf();
  auto doc = json::parseOne(buf.str());
  if (!doc) ADD_FAILURE() << path << ": " << doc.error().message;
  return doc ? *doc : bj::value();
}

std::string str(const bj::value& v, const char* key) {
  return std::string(v.as_object().at(key).as_string());
}

struct Tally {
  int valid = 0, invalid = 0, acceptableAccepted = 0, acceptableRefused = 0;
};

// Valid vectors must verify and invalid ones must not. "Acceptable" ones (legacy forms
// that a verifier may take or refuse) are not held to either outcome; they are counted
// so the run shows which way OpenSSL decides them.
template <class MakeKey>
Tally runVectors(const bj::value& doc, MakeKey&& makeKey) {
  Tally t;
  for (const auto& group : doc.at("testGroups").as_array()) {
    const PublicKey key = makeKey(group.at("publicKey"));
    for (const auto& test : group.at("tests").as_array()) {
      const std::string msg = fromHex(str(test, "msg"));
      const std::string sig = fromHex(str(test, "sig"));
      const std::string result = str(test, "result");
      const bool ok = key.verify(msg, bytesOf(sig));
      const auto id = test.at("tcId").as_int64();
      if (result == "valid") {
        EXPECT_TRUE(ok) << "tcId " << id << " " << str(test, "comment");
        ++t.valid;
      } else if (result == "invalid") {
        EXPECT_FALSE(ok) << "tcId " << id << " " << str(test, "comment");
        ++t.invalid;
      } else {
        ++(ok ? t.acceptableAccepted : t.acceptableRefused);
      }
    }
  }
  return t;
}

TEST(Wycheproof, Ed25519) {
  const auto doc = loadVectors("ed25519_test.json");
  const Tally t = runVectors(doc, [](const bj::value& pub) {
    const std::string raw = fromHex(str(pub, "pk"));
    auto key = PublicKey::ed25519(bytesOf(raw));
    EXPECT_TRUE(key) << "key rejected";
    return *key;
  });
  EXPECT_EQ(t.valid + t.invalid + t.acceptableAccepted + t.acceptableRefused,
            doc.at("numberOfTests").as_int64());
  EXPECT_GT(t.valid, 0);
  EXPECT_GT(t.invalid, 0);
  RecordProperty("valid", t.valid);
  RecordProperty("invalid", t.invalid);
  std::cout << "ed25519: " << t.valid << " valid, " << t.invalid << " invalid, "
            << t.acceptableAccepted + t.acceptableRefused << " acceptable\n";
}

TEST(Wycheproof, RsaPkcs1Sha256) {
  const auto doc = loadVectors("rsa_signature_2048_sha256_test.json");
  const Tally t = runVectors(doc, [](const bj::value& pub) {
    const std::string n = fromHex(str(pub, "modulus"));
    const std::string e = fromHex(str(pub, "publicExponent"));
    std::int64_t exponent = 0;
    for (const char b : e) exponent = exponent << 8 | static_cast<unsigned char>(b);
    return PublicKey::rsa(bytesOf(n), exponent);
  });
  EXPECT_EQ(t.valid + t.invalid + t.acceptableAccepted + t.acceptableRefused,
            doc.at("numberOfTests").as_int64());
  EXPECT_GT(t.valid, 0);
  EXPECT_GT(t.invalid, 0);
  std::cout << "rsa pkcs1 sha256: " << t.valid << " valid, " << t.invalid << " invalid, "
            << t.acceptableAccepted << " acceptable accepted, " << t.acceptableRefused
            << " acceptable refused\n";
}

// Keys that OpenSSL would verify under but we do not, next to the nearest ones we do.
TEST(RsaKeyLimits, RefusesShortModuliAndLargeExponents) {
  const struct {
    const char* name;
    int bits;
    unsigned long exponent;
    bool accepted;
  } cases[] = {
      {"1024-bit modulus", 1024, 65537, true},
      {"1016-bit modulus", 1016, 65537, false},
      {"512-bit modulus", 512, 65537, false},
      {"exponent 3", 1024, 3, true},
      {"exponent 2^31 - 1", 1024, 2147483647ul, true},
      {"exponent 2^31 + 1", 1024, 2147483649ul, false},
  };
  const std::string message = "header.payload";
  for (const auto& c : cases) {
    const auto signer = test::TestKey::rsa(c.bits, c.exponent);
    const auto n = decodeBase64URL(signer.n());
    ASSERT_TRUE(n);
    const auto key = PublicKey::rsa(bytesOf(*n), static_cast<std::int64_t>(c.exponent));
    EXPECT_EQ(key.verify(message, bytesOf(signer.sign(message))), c.accepted) << c.name;
  }
}

TEST(Ed25519Key, TakesOnlyThirtyTwoBytes) {
  const std::string raw(32, '\x01');
  EXPECT_TRUE(PublicKey::ed25519(bytesOf(raw)));
  EXPECT_FALSE(PublicKey::ed25519(bytesOf(raw.substr(1))));
  EXPECT_FALSE(PublicKey::ed25519(bytesOf(raw + "x")));
}

}  // namespace
}  // namespace orvel::auth
