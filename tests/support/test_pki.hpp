#pragma once

// A throw-away certificate authority for TLS tests, generated at test time so that no
// key is ever committed.

#include <cstdint>
#include <string>
#include <vector>

namespace orvel::test {

struct PKIFiles {
  std::string caCert;      // the authority that signed the server certificate
  std::string serverCert;  // leaf for the given names and addresses
  std::string serverKey;
  std::string otherCACert;  // an authority that signed nothing we serve
  // When the server certificate expires (Unix seconds): about three weeks ahead, at an
  // odd second, and unlike any authority's expiry.
  std::int64_t serverNotAfter = 0;
};

// Writes P-256 keys and certificates (PEM) into `dir`. False with `error` set on failure.
bool makePKI(const std::string& dir, const std::vector<std::string>& dnsNames,
             const std::vector<std::string>& ipAddresses, PKIFiles& files, std::string& error);

}  // namespace orvel::test
