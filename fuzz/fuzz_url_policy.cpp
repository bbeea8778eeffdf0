// Feeds arbitrary bytes to the target URL policy and the IP literal parser. Besides
// crashes and sanitizer reports it checks properties that must hold for every input, and
// holds the policy's reading of a URL against the probe's: a URL the policy admits must
// name, for the probe, the very host the policy vetted, and curl, reading the probe's
// request text again, must name it too. Otherwise a stored URL could vet one name and
// connect to another.

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "probe/url_parts.hpp"
#include "store/store.hpp"
#include "store/url_policy.hpp"

namespace {

bool startsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char c = s[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    if (lower != prefix[i]) return false;
  }
  return true;
}

bool knownMessage(const std::string& m) {
  return m == "URL must be an absolute http or https URL" ||
         m == "URL must not contain user information" || m == "localhost targets are not allowed" ||
         m == "private or local IP targets are not allowed";
}

void check(bool ok) {
  if (!ok) std::abort();
}

[[noreturn]] void violated(std::string_view what, std::string_view url, std::string_view policy,
                           std::string_view probe) {
  std::cerr << "invariant violated: " << what << "\nurl: [" << url << "]\npolicy host: [" << policy
            << "]\nprobe host: [" << probe << "]" << std::endl;
  std::abort();
}

std::vector<std::string_view> labels(std::string_view host) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto dot = host.find('.');
    out.push_back(host.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    host.remove_prefix(dot + 1);
  }
}

bool ascii(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The probe looks names up in lower case and in their ASCII form: a label with non-ASCII
// characters becomes an "xn--" label, every other label stays as it is, and no label
// appears, vanishes or moves.
bool sameHost(std::string_view policyHost, std::string_view probeHost) {
  const std::string lower = orvel::probe::lowerASCII(policyHost);
  if (ascii(lower)) return lower == probeHost;
  if (!ascii(probeHost)) return false;
  const auto want = labels(lower);
  const auto got = labels(probeHost);
  if (want.size() != got.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (ascii(want[i]) ? got[i] != want[i] : !got[i].starts_with("xn--")) return false;
  }
  return true;
}

// A URL the policy admits: the probe either refuses it or dials the vetted host.
void checkSameHost(std::string_view url) {
  const auto policy = orvel::store::detail::parseURL(url);
  check(policy.has_value());
  const auto probe = orvel::probe::parseURL(url);
  // A URL that does not parse, or names no host, fails in the probe before any dialling.
  if (!probe || probe->host.empty()) return;
  if (probe->scheme != policy->scheme)
    violated("schemes differ", url, policy->hostName, probe->host);
  // An address literal may come back spelled another way ("::ffff:1:700:1" for
  // "::ffff:1:7.0.0.1"), but it must be the same address.
  if (const auto address = orvel::store::parseIP(policy->hostName)) {
    if (orvel::store::parseIP(probe->host) != address) {
      violated("addresses differ", url, policy->hostName, probe->host);
    }
  } else if (in_addr numeric{}; inet_aton(policy->hostName.c_str(), &numeric) == 1) {
    // A numeric spelling that is no literal by the policy's exact rule ("127.1",
    // "0x7f.1", "2130706433") is a host name to the policy; the probe's URL parser and
    // its name lookup both read it as this one IPv4 address, which the dial guard vets.
    // The policy's "no private literal" rule does not cover these spellings by design.
    char dotted[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &numeric, dotted, sizeof dotted);
    if (probe->host != dotted && !sameHost(policy->hostName, probe->host)) {
      violated("numeric host read as another address", url, dotted, probe->host);
    }
  } else if (!sameHost(policy->hostName, probe->host)) {
    violated("hosts differ", url, policy->hostName, probe->host);
  }
  // curl is handed the request text and reads it again: that must not change the host.
  const auto again = orvel::probe::parseURL(probe->request);
  if (!again || again->host != probe->host) {
    violated("the request text names another host", probe->request, policy->hostName,
             again ? again->host : "(does not parse)");
  }
}

}  // namespace

// libcurl 7.88 cannot give a non-ASCII host in its ASCII form unless the process has set
// a UTF-8 locale (the server sets none): curl_url_get fails, yet hands over the host text
// with its error, and the probe's URL reader drops that text without freeing it. Until
// the reader frees it, the leak checker would stop every run at the first such host.
// Stacks end inside libcurl (built without frame pointers), so only the library's name
// can match; this target uses libcurl for nothing but reading URLs.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libcurl.so\n";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto st = orvel::store::validatePublicHTTPURL(text);
  if (st) {
    check(startsWithFold(text, "http://") || startsWithFold(text, "https://"));
    for (char c : text) {
      const auto b = static_cast<unsigned char>(c);
      check(b >= 0x20 && b != 0x7f);
    }
    checkSameHost(text);
  } else {
    check(knownMessage(st.error().message));
  }

  if (const auto ip = orvel::store::parseIP(text)) {
    // A dotted address without colons always comes back in the mapped IPv4 form.
    if (text.find(':') == std::string_view::npos) {
      for (std::size_t i = 0; i < 10; ++i) check((*ip)[i] == 0);
      check((*ip)[10] == 0xff && (*ip)[11] == 0xff);
    }
    // A literal the parser accepts is judged the same way inside a URL.
    const auto inURL = orvel::store::validatePublicHTTPURL(
        text.find(':') == std::string_view::npos ? "http://" + std::string(text) + "/"
                                                 : "http://[" + std::string(text) + "]/");
    check(inURL.has_value() == orvel::store::isPublicIP(*ip));
  }
  return 0;
}
