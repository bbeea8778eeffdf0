#include "probe/exchange.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <ctime>
#include <string_view>

#include "probe/guard.hpp"
#include "util/text.hpp"

namespace orvel::probe {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

constexpr const char* kUserAgent = "Brindlewick-Orvel/0.1 (+https://orvel.dev/)";
constexpr std::int64_t kBodyCap = 8 * 1024 * 1024;

// libcurl has one connect timeout and it spans the TCP connection and the TLS handshake
// together, so the 10-second dial limit and the 10-second handshake limit become one
// 10-second limit on the whole connection set-up.
constexpr long kConnectTimeoutMs = 10000;
constexpr long kKeepAliveSeconds = 30;
constexpr long kIdleConnectionSeconds = 90;

std::int64_t unixMs(const std::tm& utc) {
  using namespace std::chrono;
  const year_month_day day{year(utc.tm_year + 1900), month(static_cast<unsigned>(utc.tm_mon + 1)),
                           std::chrono::day(static_cast<unsigned>(utc.tm_mday))};
  const sys_seconds expiry =
      sys_days(day) + hours(utc.tm_hour) + minutes(utc.tm_min) + seconds(utc.tm_sec);
  return duration_cast<milliseconds>(expiry.time_since_epoch()).count();
}

// Reads the protocol and the leaf certificate's expiry from the TLS session of the
// connection the transfer is on right now, pooled or new. libcurl hands that session out
// only while the transfer is attached to its connection, so this runs in a callback;
// certificate info (CURLOPT_CERTINFO) would be filled on new connections only.
void captureTLS(Probe& probe) {
  Hop& hop = probe.hop;
  hop.tlsVersion.clear();
  hop.certNotAfterMs = 0;
  if (hop.target.scheme != "https") return;  // any session would be a proxy's
  curl_tlssessioninfo* session = nullptr;
  if (curl_easy_getinfo(probe.easy.get(), CURLINFO_TLS_SSL_PTR, &session) != CURLE_OK ||
      session == nullptr || session->backend != CURLSSLBACKEND_OPENSSL ||
      session->internals == nullptr) {
    return;
  }
  auto* ssl = static_cast<SSL*>(session->internals);
  hop.tlsVersion = SSL_get_version(ssl);
  if (const X509* leaf = SSL_get0_peer_certificate(ssl)) {
    std::tm notAfter{};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(leaf), &notAfter) == 1) {
      hop.certNotAfterMs = unixMs(notAfter);
    }
  }
}

// libcurl callbacks; `userdata` is the Probe that owns the easy handle.

size_t onBody(char*, size_t size, size_t count, void* userdata) {
  Hop& hop = static_cast<Probe*>(userdata)->hop;
  const size_t length = size * count;
  const auto room = static_cast<size_t>(kBodyCap - hop.bytes);
  if (length <= room) {
    hop.bytes += static_cast<std::int64_t>(length);
    return length;
  }
  // Reaching the cap ends the read without failing it; returning short makes libcurl
  // abort with CURLE_WRITE_ERROR, which the engine reads as success when `capped`.
  hop.bytes = kBodyCap;
  hop.capped = true;
  return 0;
}

size_t onHeader(char* data, size_t size, size_t count, void* userdata) {
  auto& probe = *static_cast<Probe*>(userdata);
  Hop& hop = probe.hop;
  const size_t length = size * count;
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {  // a new response (after 1xx, or the next one)
    hop.headers.clear();
    hop.headersDone = false;
    captureTLS(probe);
    return length;
  }
  if (line.empty()) {
    hop.headersDone = true;
    return length;
  }
  if (hop.headersDone) return length;  // trailers are not response headers
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  hop.headers.emplace(lowerASCII(trimBlanks(line.substr(0, colon))),
                      std::string(trimBlanks(line.substr(colon + 1))));
  return length;
}

int onProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Probe*>(userdata)->canceled->load(std::memory_order_relaxed) ? 1 : 0;
}

// The backstop behind the pinned addresses: whatever libcurl is about to connect to must
// be public, or no socket is made.
curl_socket_t onOpenSocket(void* userdata, curlsocktype, curl_sockaddr* address) {
  Hop& hop = static_cast<Probe*>(userdata)->hop;
  const auto ip = socketAddress(&address->addr);
  if (!ip || !publicIP(*ip)) {
    hop.backstopRefused = true;
    return CURL_SOCKET_BAD;
  }
  hop.socketOpened = true;
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

bool prepareHandle(Probe& probe, const curl::TrustRoots& trust, curl_slist* noAccept,
                   curl_slist* noProxyConnection) {
  probe.easy.reset(curl_easy_init());
  CURL* easy = probe.easy.get();
  if (easy == nullptr) return false;
  curl_easy_setopt(easy, CURLOPT_PRIVATE, static_cast<void*>(&probe));
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, probe.errorBuffer);
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are hops of our own
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, noAccept);  // no "Accept: */*"
  // nor "Proxy-Connection: Keep-Alive" on requests a proxy forwards
  curl_easy_setopt(easy, CURLOPT_PROXYHEADER, noProxyConnection);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
  // The proxy is chosen per hop by us; libcurl must not consult the environment.
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  trust.applyTo(easy);
  trust.applyToProxy(easy);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, static_cast<void*>(&probe));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, static_cast<void*>(&probe));
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, static_cast<void*>(&probe));
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, static_cast<void*>(&probe));
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  return true;
}

std::string httpVersionText(long version) {
  switch (version) {
    case CURL_HTTP_VERSION_1_0: return "HTTP/1.0";
    case CURL_HTTP_VERSION_1_1: return "HTTP/1.1";
    case CURL_HTTP_VERSION_2_0: return "HTTP/2";
    case CURL_HTTP_VERSION_3: return "HTTP/3";
    default: return "";
  }
}

}  // namespace orvel::probe
