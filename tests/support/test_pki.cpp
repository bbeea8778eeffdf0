#include "support/test_pki.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

namespace orvel::test {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free_all(b); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};
using Key = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

std::string opensslError(const std::string& what) {
  const unsigned long code = ERR_get_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return what + ": " + text;
}

bool addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ExtFree> ext(
      X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

Cert makeCert(EVP_PKEY* subjectKey, const std::string& commonName, X509* issuer,
              EVP_PKEY* issuerKey, long serial, std::time_t notAfter,
              const std::vector<std::pair<int, std::string>>& extensions) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  if (ASN1_TIME_set(X509_getm_notAfter(cert.get()), notAfter) == nullptr) return nullptr;
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert.get(), subjectKey);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  for (const auto& [nid, value] : extensions) {
    if (!addExtension(cert.get(), signer, nid, value)) return nullptr;
  }
  if (X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0) return nullptr;
  return cert;
}

bool writeCert(const std::string& path, X509* cert) {
  std::unique_ptr<BIO, BioFree> out(BIO_new_file(path.c_str(), "w"));
  return out && PEM_write_bio_X509(out.get(), cert) == 1;
}

bool writeKey(const std::string& path, EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> out(BIO_new_file(path.c_str(), "w"));
  return out &&
         PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

const std::vector<std::pair<int, std::string>> kAuthorityExtensions = {
    {NID_basic_constraints, "critical,CA:TRUE"},
    {NID_key_usage, "critical,keyCertSign,cRLSign"},
    {NID_subject_key_identifier, "hash"},
};

}  // namespace

bool makePKI(const std::string& dir, const std::vector<std::string>& dnsNames,
             const std::vector<std::string>& ipAddresses, PKIFiles& files, std::string& error) {
  Key caKey(EVP_EC_gen("P-256"));
  Key otherKey(EVP_EC_gen("P-256"));
  Key serverKey(EVP_EC_gen("P-256"));
  if (!caKey || !otherKey || !serverKey) {
    error = opensslError("key generation");
    return false;
  }
  const std::time_t now = std::time(nullptr);
  const std::time_t authorityNotAfter = now + 90L * 24 * 3600;
  const std::time_t serverNotAfter = now + 21L * 24 * 3600 + 4321;
  Cert ca = makeCert(caKey.get(), "orvel test authority", nullptr, caKey.get(), 1,
                     authorityNotAfter, kAuthorityExtensions);
  Cert other = makeCert(otherKey.get(), "orvel unrelated authority", nullptr, otherKey.get(), 2,
                        authorityNotAfter, kAuthorityExtensions);
  std::string altNames;
  const auto addName = [&altNames](const char* kind, const std::string& value) {
    if (!altNames.empty()) altNames += ',';
    altNames += kind;
    altNames += value;
  };
  for (const auto& n : dnsNames) addName("DNS:", n);
  for (const auto& ip : ipAddresses) addName("IP:", ip);
  Cert server = ca ? makeCert(serverKey.get(), dnsNames.empty() ? "target" : dnsNames.front(),
                              ca.get(), caKey.get(), 3, serverNotAfter,
                              {{NID_basic_constraints, "critical,CA:FALSE"},
                               {NID_key_usage, "critical,digitalSignature"},
                               {NID_ext_key_usage, "serverAuth"},
                               {NID_subject_alt_name, altNames},
                               {NID_authority_key_identifier, "keyid"}})
                   : nullptr;
  if (!ca || !other || !server) {
    error = opensslError("certificate creation");
    return false;
  }
  files.serverNotAfter = serverNotAfter;
  files.caCert = dir + "/ca.pem";
  files.otherCACert = dir + "/other-ca.pem";
  files.serverCert = dir + "/server.pem";
  files.serverKey = dir + "/server.key";
  if (!writeCert(files.caCert, ca.get()) || !writeCert(files.otherCACert, other.get()) ||
      !writeCert(files.serverCert, server.get()) || !writeKey(files.serverKey, serverKey.get())) {
    error = opensslError("writing certificates");
    return false;
  }
  return true;
}

}  // namespace orvel::test
