#include "probe/http.hpp"

#include <curl/curl.h>
#include <locale.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "probe/curl_handles.hpp"
#include "probe/guard.hpp"
#include "probe/proxy.hpp"
#include "probe/url_parts.hpp"
#include "util/env.hpp"
#include "util/text.hpp"
#include "util/timefmt.hpp"

namespace orvel::probe {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr const char* kUserAgent = "Brindlewick-Orvel/0.1 (+https://orvel.dev/)";
constexpr std::int64_t kBodyCap = 8 * 1024 * 1024;
constexpr int kMaxRedirects = 10;

// libcurl has one connect timeout and it spans the TCP connection and the TLS handshake
// together, so the 10-second dial limit and the 10-second handshake limit become one
// 10-second limit on the whole connection set-up.
constexpr long kConnectTimeoutMs = 10000;
constexpr long kKeepAliveSeconds = 30;
constexpr long kIdleConnectionSeconds = 90;
// The pool keeps at most 100 connections. libcurl cannot limit idle connections per host:
// CURLMOPT_MAX_HOST_CONNECTIONS caps all connections to a host, busy ones included, and
// would queue probes of a busy host behind each other. So the pool may keep more than 2
// idle connections to one host; the overall cap and the 90-second idle age still bound it.
constexpr long kPooledConnections = 100;

constexpr const char* kCanceled = "context canceled";
constexpr const char* kDeadline =
    "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
constexpr const char* kBodyDeadline =
    "context deadline exceeded (Client.Timeout or context cancellation while reading body)";
constexpr const char* kStopped = "probe stopped";

std::int64_t wholeMs(Clock::duration d) {
  return duration_cast<milliseconds>(d).count();
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct Settings {
  milliseconds timeout{};
  ProxyEnvironment proxy;
  std::string caFile;  // SSL_CERT_FILE: replaces the default bundle when set
  std::string caDir;   // SSL_CERT_DIR: replaces the default directory when set
};

// Why the engine ended a transfer itself, rather than libcurl.
enum class Cause { None, Canceled, Deadline, Stopped };

struct CancelNotice {
  std::weak_ptr<HTTP::Engine> engine;
  std::uint64_t id = 0;
  std::shared_ptr<std::atomic<bool>> flag;
  void operator()() const;
};

// One measurement in progress. Owned by the engine and touched only on its thread,
// except `canceled`, which the caller's cancellation signal sets from any thread.
struct Probe {
  std::uint64_t id = 0;
  model::Observation obs;
  HTTP::PreciseTimes times;
  std::function<void(model::Observation, HTTP::PreciseTimes)> done;
  std::string buildError;  // the URL did not parse: nothing is sent
  Clock::time_point start;
  Clock::time_point deadline;
  // Guard time of hops that went out on a pooled connection: such a hop needed no name
  // resolution, so the time our resolution took there is not part of the exchange.
  Clock::duration excluded{};
  std::stop_token token;
  std::shared_ptr<std::atomic<bool>> canceled = std::make_shared<std::atomic<bool>>(false);
  // Set when the probe has finished: a lookup still queued for it is not worth doing.
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::stop_callback<CancelNotice>> onCancel;
  int redirects = 0;

  // The hop in progress.
  int hop = 0;
  std::string url;
  URLParts target;
  std::string dialHost;  // the host the connection goes to: the target's or the proxy's
  std::string dialPort;
  std::string proxyURL;  // empty: direct
  bool literal = false;
  bool awaitingResolution = false;
  bool inMulti = false;
  Clock::time_point hopBegin;
  Clock::time_point transferBegin;
  Clock::duration resolution{};
  bool socketOpened = false;
  bool backstopRefused = false;
  bool headersDone = false;
  bool capped = false;
  std::int64_t bytes = 0;
  std::map<std::string, std::string> headers;  // lower-case name -> first value
  // The TLS session of the connection that carried the latest response of this hop.
  std::string tlsVersion;
  std::int64_t certNotAfterMs = 0;

  EasyHandle easy;
  Slist pins;
  char errbuf[CURL_ERROR_SIZE] = {};
};

std::int64_t unixMs(const std::tm& utc) {
  using namespace std::chrono;
  const year_month_day day{year(utc.tm_year + 1900), month(static_cast<unsigned>(utc.tm_mon + 1)),
                           std::chrono::day(static_cast<unsigned>(utc.tm_mday))};
  const sys_seconds t =
      sys_days(day) + hours(utc.tm_hour) + minutes(utc.tm_min) + seconds(utc.tm_sec);
  return duration_cast<milliseconds>(t.time_since_epoch()).count();
}

// Reads the protocol and the leaf certificate's expiry from the TLS session of the
// connection the transfer is on right now, pooled or new. libcurl hands that session out
// only while the transfer is attached to its connection, so this runs in a callback;
// certificate info (CURLOPT_CERTINFO) would be filled on new connections only.
void captureTLS(Probe& p) {
  p.tlsVersion.clear();
  p.certNotAfterMs = 0;
  if (p.target.scheme != "https") return;  // any session would be a proxy's
  curl_tlssessioninfo* session = nullptr;
  if (curl_easy_getinfo(p.easy.get(), CURLINFO_TLS_SSL_PTR, &session) != CURLE_OK ||
      session == nullptr || session->backend != CURLSSLBACKEND_OPENSSL ||
      session->internals == nullptr) {
    return;
  }
  auto* ssl = static_cast<SSL*>(session->internals);
  p.tlsVersion = SSL_get_version(ssl);
  if (const X509* leaf = SSL_get0_peer_certificate(ssl)) {
    std::tm notAfter{};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(leaf), &notAfter) == 1) {
      p.certNotAfterMs = unixMs(notAfter);
    }
  }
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

// libcurl callbacks; `userdata` is the Probe that owns the easy handle.

size_t onBody(char*, size_t size, size_t count, void* userdata) {
  auto& p = *static_cast<Probe*>(userdata);
  const size_t length = size * count;
  const auto room = static_cast<size_t>(kBodyCap - p.bytes);
  if (length <= room) {
    p.bytes += static_cast<std::int64_t>(length);
    return length;
  }
  // Reaching the cap ends the read without failing it; returning short makes libcurl
  // abort with CURLE_WRITE_ERROR, which the engine reads as success when `capped`.
  p.bytes = kBodyCap;
  p.capped = true;
  return 0;
}

size_t onHeader(char* data, size_t size, size_t count, void* userdata) {
  auto& p = *static_cast<Probe*>(userdata);
  const size_t length = size * count;
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {  // a new response (after 1xx, or the next one)
    p.headers.clear();
    p.headersDone = false;
    captureTLS(p);
    return length;
  }
  if (line.empty()) {
    p.headersDone = true;
    return length;
  }
  if (p.headersDone) return length;  // trailers are not response headers
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  p.headers.emplace(lowerASCII(trimBlanks(line.substr(0, colon))),
                    std::string(trimBlanks(line.substr(colon + 1))));
  return length;
}

int onProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Probe*>(userdata)->canceled->load(std::memory_order_relaxed) ? 1 : 0;
}

// The backstop behind the pinned addresses: whatever libcurl is about to connect to must
// be public, or no socket is made.
curl_socket_t onOpenSocket(void* userdata, curlsocktype, curl_sockaddr* address) {
  auto& p = *static_cast<Probe*>(userdata);
  const auto ip = socketAddress(&address->addr);
  if (!ip || !publicIP(*ip)) {
    p.backstopRefused = true;
    return CURL_SOCKET_BAD;
  }
  p.socketOpened = true;
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

struct HTTP::Engine : std::enable_shared_from_this<HTTP::Engine> {
  struct Resolved {
    std::uint64_t id;
    int hop;
    Result<std::vector<store::IP16>> addresses;
    Clock::duration took;
  };
  struct Cancel {
    std::uint64_t id;
  };
  using Message = std::variant<std::unique_ptr<Probe>, Resolved, Cancel>;

  Engine(Settings s, BlockingRunner runner) : settings(std::move(s)), blocking(std::move(runner)) {}

  ~Engine() {
    // Every easy handle left with its probe in shutdown(); the pool goes last.
    probes.clear();
  }

  void start() {
    multi.reset(curl_multi_init());
    if (!multi || !append(noAccept, "Accept:") || !append(noProxyConnection, "Proxy-Connection:")) {
      stopping = true;
      return;
    }
    curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, kPooledConnections);
    try {
      worker = std::thread([self = shared_from_this()] { self->run(); });
    } catch (const std::system_error&) {
      std::lock_guard lock(mu);
      stopping = true;
    }
  }

  // Hands a message to the engine thread; false (message untouched) once stopped.
  bool post(Message& message) {
    {
      std::lock_guard lock(mu);
      if (stopping) return false;
      inbox.push_back(std::move(message));
    }
    curl_multi_wakeup(multi.get());
    return true;
  }

  void stop() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    if (multi) curl_multi_wakeup(multi.get());
    if (!worker.joinable()) return;
    // The last owner may let go from inside a completion callback, on the engine thread
    // itself; the thread then finishes on its own and keeps the engine alive until then.
    if (worker.get_id() == std::this_thread::get_id()) {
      worker.detach();
    } else {
      worker.join();
    }
  }

  // Everything below runs on the engine thread.

  void run() {
    // libcurl turns internationalised host names into their ASCII form by way of the
    // thread's character set, and the process keeps the "C" locale, in which no such name
    // converts: every probe of one would fail as if the URL had no host.
    const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    if (utf8 != locale_t{}) uselocale(utf8);
    for (;;) {
      std::vector<Message> batch;
      {
        std::lock_guard lock(mu);
        if (stopping) break;
        batch.swap(inbox);
      }
      for (auto& message : batch) dispatch(message);
      int running = 0;
      curl_multi_perform(multi.get(), &running);
      collectFinished();
      expireDeadlines();
      curl_multi_poll(multi.get(), nullptr, 0, pollTimeoutMs(), nullptr);
    }
    shutdown();
    if (utf8 != locale_t{}) {
      uselocale(LC_GLOBAL_LOCALE);
      freelocale(utf8);
    }
  }

  void dispatch(Message& message) {
    if (auto* probe = std::get_if<std::unique_ptr<Probe>>(&message)) {
      begin(std::move(*probe));
    } else if (auto* resolved = std::get_if<Resolved>(&message)) {
      onResolved(*resolved);
    } else if (auto* cancel = std::get_if<Cancel>(&message)) {
      onCancel(cancel->id);
    }
  }

  void begin(std::unique_ptr<Probe> owned) {
    Probe& p = *owned;
    probes.emplace(p.id, std::move(owned));
    deadlines.emplace(p.deadline, p.id);
    if (!p.buildError.empty()) {
      p.obs.Error = p.buildError;
      finish(p);
      return;
    }
    p.onCancel.emplace(p.token, CancelNotice{weak_from_this(), p.id, p.canceled});
    if (p.canceled->load()) {
      failExchange(p, kCanceled, Clock::now());
      return;
    }
    if (!configureEasy(p)) {
      failExchange(p, "cannot create a transfer handle", Clock::now());
      return;
    }
    beginHop(p);
  }

  bool configureEasy(Probe& p) {
    p.easy.reset(curl_easy_init());
    CURL* h = p.easy.get();
    if (h == nullptr) return false;
    curl_easy_setopt(h, CURLOPT_PRIVATE, static_cast<void*>(&p));
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, p.errbuf);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are hops of our own
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, noAccept.get());  // no "Accept: */*"
    // nor "Proxy-Connection: Keep-Alive" on requests a proxy forwards
    curl_easy_setopt(h, CURLOPT_PROXYHEADER, noProxyConnection.get());
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
    // The proxy is chosen per hop by us; libcurl must not consult the environment.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!settings.caFile.empty()) {
      curl_easy_setopt(h, CURLOPT_CAINFO, settings.caFile.c_str());
      curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, settings.caFile.c_str());
    }
    if (!settings.caDir.empty()) {
      curl_easy_setopt(h, CURLOPT_CAPATH, settings.caDir.c_str());
      curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, settings.caDir.c_str());
    }
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, static_cast<void*>(&p));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, static_cast<void*>(&p));
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, static_cast<void*>(&p));
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, static_cast<void*>(&p));
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    return true;
  }

  // A hop: guard (resolve, vet, pin), then one transfer without following redirects.
  void beginHop(Probe& p) {
    ++p.hop;
    p.hopBegin = Clock::now();
    p.resolution = {};
    if (p.canceled->load()) {
      failExchange(p, kCanceled, p.hopBegin);
      return;
    }
    auto parts = parseURL(p.url);
    if (!parts) {
      failExchange(p, parts.error().message, p.hopBegin);
      return;
    }
    if (parts->scheme != "http" && parts->scheme != "https") {
      failExchange(p, "unsupported protocol scheme \"" + parts->scheme + "\"", p.hopBegin);
      return;
    }
    if (parts->host.empty()) {
      failExchange(p, "no host in request URL", p.hopBegin);
      return;
    }
    p.target = std::move(*parts);

    p.proxyURL.clear();
    p.dialHost = p.target.host;
    p.dialPort = p.target.port;
    const std::string proxy =
        proxyFor(settings.proxy, p.target.scheme, p.target.host, p.target.port);
    if (!proxy.empty()) {
      if (auto problem = routeThroughProxy(p, proxy); !problem.empty()) {
        failExchange(p, problem, p.hopBegin);
        return;
      }
    }

    if (const auto literal = ipLiteral(p.dialHost)) {
      p.literal = true;
      if (auto vetted = vetAddresses(p.dialHost, {*literal}); !vetted) {
        failExchange(p, vetted.error().message, Clock::now());
        return;
      }
      startTransfer(p, {});
      return;
    }
    p.literal = false;
    resolve(p);
  }

  // Points the hop at a proxy: the proxy's host becomes the one the guard vets. Returns
  // the failure text, or "" when the proxy setting is usable.
  std::string routeThroughProxy(Probe& p, const std::string& configured) {
    auto parsed = parseURL(configured);
    std::string text = configured;
    if (!parsed || parsed->host.empty()) {
      text = "http://" + configured;  // "proxy:3128" means an http proxy
      parsed = parseURL(text);
    }
    if (!parsed || parsed->host.empty()) {
      return "invalid proxy address \"" + redactPassword(configured) + "\"";
    }
    const std::string& scheme = parsed->scheme;
    if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h") {
      return "unsupported proxy scheme \"" + scheme + "\"";
    }
    UrlHandle u(curl_url());
    if (!u ||
        curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
      return "invalid proxy address \"" + redactPassword(configured) + "\"";
    }
    // socks5 hands the target's name to the proxy (socks5h), as the proxy resolves it;
    // and the port is always explicit, since libcurl's default proxy port is 1080.
    if (scheme == "socks5")
      curl_url_set(u.get(), CURLUPART_SCHEME, "socks5h", CURLU_NON_SUPPORT_SCHEME);
    curl_url_set(u.get(), CURLUPART_PORT, parsed->port.c_str(), 0);
    char* full = nullptr;
    if (curl_url_get(u.get(), CURLUPART_URL, &full, 0) != CURLUE_OK || full == nullptr) {
      return "invalid proxy address \"" + redactPassword(configured) + "\"";
    }
    CurlString owned(full);
    p.proxyURL = owned.get();
    p.dialHost = parsed->host;
    p.dialPort = parsed->port;
    return "";
  }

  void resolve(Probe& p) {
    p.awaitingResolution = true;
    auto job = [self = weak_from_this(), id = p.id, hop = p.hop, host = p.dialHost,
                submitted = p.hopBegin, canceled = p.canceled, ended = p.ended] {
      // A probe cancelled or timed out while its lookup queued has been (or is being)
      // answered already; during a resolver outage such lookups would only hold threads.
      if (canceled->load() || ended->load()) return;
      auto addresses = resolveHost(host);
      const auto took = Clock::now() - submitted;
      if (auto engine = self.lock()) {
        Message message = Resolved{id, hop, std::move(addresses), took};
        engine->post(message);
      }
    };
    try {
      blocking(std::move(job));
    } catch (const std::exception& e) {
      failExchange(p, std::string("name resolution not started: ") + e.what(), Clock::now());
    }
  }

  void onResolved(Resolved& r) {
    const auto it = probes.find(r.id);
    if (it == probes.end()) return;  // finished meanwhile (cancelled, timed out)
    Probe& p = *it->second;
    if (p.hop != r.hop || !p.awaitingResolution) return;
    p.awaitingResolution = false;
    p.resolution = r.took;
    const auto now = Clock::now();
    if (!r.addresses) {
      p.obs.DNSMs = wholeMs(p.resolution);
      failExchange(p, r.addresses.error().message, now);
      return;
    }
    if (auto vetted = vetAddresses(p.dialHost, *r.addresses); !vetted) {
      p.obs.DNSMs = wholeMs(p.resolution);
      failExchange(p, vetted.error().message, now);
      return;
    }
    startTransfer(p, *r.addresses);
  }

  void startTransfer(Probe& p, const std::vector<store::IP16>& vetted) {
    const auto now = Clock::now();
    if (p.canceled->load()) {
      failExchange(p, kCanceled, now);
      return;
    }
    if (now >= p.deadline) {
      failExchange(p, kDeadline, now);
      return;
    }
    CURL* h = p.easy.get();
    p.pins.reset();
    if (!p.literal && !append(p.pins, pinEntry(p.dialHost, p.dialPort, vetted).c_str())) {
      failExchange(p, "out of memory", now);
      return;
    }
    curl_easy_setopt(h, CURLOPT_URL, p.target.request.c_str());
    curl_easy_setopt(h, CURLOPT_RESOLVE, p.pins.get());
    curl_easy_setopt(h, CURLOPT_PROXY, p.proxyURL.c_str());  // "" disables any proxy
    // A backstop only: expireDeadlines ends the exchange on time. libcurl reads another
    // clock (not slewed by time synchronisation), so its timer alone can fire early.
    const auto remaining = std::chrono::ceil<milliseconds>(p.deadline - now).count() + 1000;
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<std::int64_t>(remaining, 1)));
    p.errbuf[0] = '\0';
    p.socketOpened = false;
    p.backstopRefused = false;
    p.headersDone = false;
    p.capped = false;
    p.bytes = 0;
    p.headers.clear();
    p.tlsVersion.clear();
    p.certNotAfterMs = 0;
    p.transferBegin = now;
    if (const CURLMcode rc = curl_multi_add_handle(multi.get(), h); rc != CURLM_OK) {
      failExchange(p, curl_multi_strerror(rc), now);
      return;
    }
    p.inMulti = true;
  }

  void collectFinished() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      const CURLcode code = message->data.result;
      void* owner = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &owner);
      curl_multi_remove_handle(multi.get(), easy);
      auto& p = *static_cast<Probe*>(owner);
      p.inMulti = false;
      hopEnded(p, code, Cause::None);
    }
  }

  void onCancel(std::uint64_t id) {
    const auto it = probes.find(id);
    if (it == probes.end()) return;
    Probe& p = *it->second;
    if (p.inMulti) {
      curl_multi_remove_handle(multi.get(), p.easy.get());
      p.inMulti = false;
      hopEnded(p, CURLE_ABORTED_BY_CALLBACK, Cause::Canceled);
      return;
    }
    failExchange(p, kCanceled, Clock::now());
  }

  // The overall limit is kept on this clock, the one the timings are read from; libcurl's
  // own timer (set a little later) is only a backstop.
  void expireDeadlines() {
    const auto now = Clock::now();
    while (!deadlines.empty() && deadlines.begin()->first <= now) {
      const auto id = deadlines.begin()->second;
      deadlines.erase(deadlines.begin());
      const auto it = probes.find(id);
      if (it == probes.end()) continue;
      Probe& p = *it->second;
      p.awaitingResolution = false;
      if (p.inMulti) {
        curl_multi_remove_handle(multi.get(), p.easy.get());
        p.inMulti = false;
        hopEnded(p, CURLE_OPERATION_TIMEDOUT, Cause::Deadline);
      } else {
        failExchange(p, kDeadline, now);
      }
    }
  }

  int pollTimeoutMs() const {
    std::int64_t wait = 1000;
    if (!deadlines.empty()) {
      const auto untilDeadline =
          std::chrono::ceil<milliseconds>(deadlines.begin()->first - Clock::now());
      wait = std::clamp<std::int64_t>(untilDeadline.count(), 0, wait);
    }
    return static_cast<int>(wait);
  }

  // The timings of a finished (or aborted) transfer. Phases come from libcurl's own
  // clock for this hop; the hop's place in the exchange from ours.
  void recordPhases(Probe& p, long status, Clock::time_point end) {
    CURL* h = p.easy.get();
    long connects = 0;
    curl_off_t lookupUs = 0, connectUs = 0, handshakeUs = 0, firstByteUs = 0;
    curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
    curl_easy_getinfo(h, CURLINFO_NAMELOOKUP_TIME_T, &lookupUs);
    curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connectUs);
    curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &handshakeUs);
    curl_easy_getinfo(h, CURLINFO_STARTTRANSFER_TIME_T, &firstByteUs);
    const auto hopUs = duration_cast<microseconds>(end - p.transferBegin).count();

    const bool opened = connects > 0 || p.socketOpened;
    const bool reused = !opened && status > 0;
    if (reused) {
      // Whether libcurl would reuse a pooled connection is known only afterwards, so the
      // guard ran anyway; its time is taken out of ttfb and total rather than charged to
      // an exchange that never needed a name resolution.
      p.excluded += p.transferBegin - p.hopBegin;
    } else if (!p.literal) {
      p.obs.DNSMs = wholeMs(p.resolution);
    }
    if (opened) {
      // libcurl's own lookup is ~0 here: the addresses were pinned.
      const curl_off_t connectEnd = connectUs > 0 ? connectUs : hopUs;
      p.obs.ConnectMs = std::max<curl_off_t>(connectEnd - lookupUs, 0) / 1000;
      if (p.target.scheme == "https" && connectUs > 0) {
        const curl_off_t handshakeEnd = handshakeUs > 0 ? handshakeUs : hopUs;
        p.obs.TLSMs = std::max<curl_off_t>(handshakeEnd - connectUs, 0) / 1000;
      }
    }
    if (firstByteUs > 0) {
      const auto ttfb = p.transferBegin - p.start - p.excluded + microseconds(firstByteUs);
      p.obs.TTFBMs = wholeMs(ttfb);
      p.times.ttfb = duration_cast<microseconds>(ttfb);
    }
  }

  void hopEnded(Probe& p, CURLcode code, Cause cause) {
    const auto end = Clock::now();
    CURL* h = p.easy.get();
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    const std::string next = location == nullptr ? std::string() : std::string(location);
    recordPhases(p, status, end);

    const bool finalResponse = !(isRedirect(status) && !next.empty());
    const bool transferred = code == CURLE_OK || (code == CURLE_WRITE_ERROR && p.capped);
    if (cause == Cause::None && transferred) {
      if (!finalResponse) {
        if (p.redirects >= kMaxRedirects) {
          failExchange(p, next, "stopped after " + std::to_string(kMaxRedirects) + " redirects",
                       end);
          return;
        }
        ++p.redirects;
        p.url = next;
        beginHop(p);
        return;
      }
      complete(p, status, "", end);
      return;
    }

    if (cause == Cause::None && code == CURLE_ABORTED_BY_CALLBACK && p.canceled->load()) {
      cause = Cause::Canceled;
    }
    if (cause == Cause::None && code == CURLE_OPERATION_TIMEDOUT &&
        end >= p.deadline - milliseconds(1)) {
      cause = Cause::Deadline;
    }
    if (p.headersDone && status >= 200 && finalResponse) {
      complete(p, status, failureText(p, code, cause, kBodyDeadline), end);
      return;
    }
    failExchange(p, failureText(p, code, cause, kDeadline), end);
  }

  std::string failureText(const Probe& p, CURLcode code, Cause cause,
                          const char* deadlineText) const {
    switch (cause) {
      case Cause::Canceled: return kCanceled;
      case Cause::Deadline: return deadlineText;
      case Cause::Stopped: return kStopped;
      case Cause::None: break;
    }
    if (p.backstopRefused) return refusal(p.dialHost);
    return lowerFirstKeepingAcronyms(p.errbuf[0] != '\0' ? std::string(p.errbuf)
                                                         : std::string(curl_easy_strerror(code)));
  }

  // The final response: status, headers and body count, with the body's failure if any.
  void complete(Probe& p, long status, std::string bodyError, Clock::time_point end) {
    char* effective = nullptr;
    curl_easy_getinfo(p.easy.get(), CURLINFO_EFFECTIVE_URL, &effective);
    p.obs.Status = status;
    p.obs.FinalURL = redactPassword(effective == nullptr ? p.url : std::string(effective));
    p.obs.Bytes = p.bytes;
    setTotal(p, end);
    p.obs.Error = std::move(bodyError);
    p.obs.Headers = selectedHeaders(p.headers);
    p.obs.Cache = cacheStatus(p.headers);
    recordConnection(p);
    finish(p);
  }

  // What carried the final response: the protocol and peer address as libcurl kept them
  // for this transfer, the TLS session as captured while the response arrived.
  static void recordConnection(Probe& p) {
    long version = 0;
    if (curl_easy_getinfo(p.easy.get(), CURLINFO_HTTP_VERSION, &version) == CURLE_OK) {
      p.obs.HTTPVersion = httpVersionText(version);
    }
    char* ip = nullptr;
    if (curl_easy_getinfo(p.easy.get(), CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr) {
      p.obs.RemoteIP = ip;
    }
    p.obs.TLSVersion = p.tlsVersion;
    p.obs.CertNotAfterMs = p.certNotAfterMs;
  }

  void failExchange(Probe& p, std::string_view cause, Clock::time_point end) {
    failExchange(p, p.url, cause, end);
  }

  void failExchange(Probe& p, std::string_view url, std::string_view cause, Clock::time_point end) {
    p.obs.Error = "Get \"" + redactPassword(url) + "\": " + std::string(cause);
    setTotal(p, end);
    finish(p);
  }

  static void setTotal(Probe& p, Clock::time_point end) {
    const auto total = end - p.start - p.excluded;
    p.obs.TotalMs = wholeMs(total);
    p.times.total = duration_cast<microseconds>(total);
  }

  // Hands the observation back and forgets the probe. `p` is gone afterwards.
  void finish(Probe& p) {
    p.ended->store(true);
    deadlines.erase({p.deadline, p.id});
    if (p.inMulti) curl_multi_remove_handle(multi.get(), p.easy.get());
    p.onCancel.reset();
    auto done = std::move(p.done);
    auto observation = std::move(p.obs);
    const auto times = p.times;
    probes.erase(p.id);
    if (!done) return;
    try {
      done(std::move(observation), times);
    } catch (...) {
      // A caller's failure must not take the engine, and every other probe, down.
    }
  }

  void shutdown() {
    std::vector<Message> batch;
    {
      std::lock_guard lock(mu);
      batch.swap(inbox);
    }
    for (auto& message : batch) {
      if (auto* probe = std::get_if<std::unique_ptr<Probe>>(&message)) {
        const auto id = (*probe)->id;
        probes.emplace(id, std::move(*probe));
      }
    }
    while (!probes.empty()) {
      Probe& p = *probes.begin()->second;
      if (p.inMulti) {
        curl_multi_remove_handle(multi.get(), p.easy.get());
        p.inMulti = false;
        hopEnded(p, CURLE_ABORTED_BY_CALLBACK, Cause::Stopped);
      } else if (!p.buildError.empty()) {
        p.obs.Error = p.buildError;
        finish(p);
      } else {
        failExchange(p, kStopped, Clock::now());
      }
    }
  }

  const Settings settings;
  BlockingRunner blocking;
  MultiHandle multi;  // the shared connection pool; destroyed after every easy handle
  Slist noAccept;
  Slist noProxyConnection;

  std::mutex mu;  // guards inbox and stopping
  std::vector<Message> inbox;
  bool stopping = false;
  std::thread worker;
  std::atomic<std::uint64_t> nextId{1};

  // Engine thread only.
  std::unordered_map<std::uint64_t, std::unique_ptr<Probe>> probes;
  std::set<std::pair<Clock::time_point, std::uint64_t>> deadlines;  // every live probe
};

namespace {

void CancelNotice::operator()() const {
  flag->store(true);
  if (auto e = engine.lock()) {
    HTTP::Engine::Message message = HTTP::Engine::Cancel{id};
    e->post(message);
  }
}

}  // namespace

std::shared_ptr<HTTP> HTTP::NewHTTP(std::chrono::milliseconds timeout, BlockingRunner blocking) {
  static std::once_flag curlReady;
  std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (!blocking) {
    blocking = [](std::function<void()> job) { std::thread(std::move(job)).detach(); };
  }
  Settings settings{timeout, ProxyEnvironment::fromEnvironment(), env("SSL_CERT_FILE"),
                    env("SSL_CERT_DIR")};
  auto engine = std::make_shared<Engine>(std::move(settings), std::move(blocking));
  engine->start();
  return std::shared_ptr<HTTP>(new HTTP(std::move(engine)));
}

HTTP::~HTTP() {
  engine_->stop();
}

void HTTP::MeasureAsync(std::stop_token cancel, std::string targetID, std::string url,
                        std::string kind, std::function<void(model::Observation)> done) {
  MeasureAsync(std::move(cancel), std::move(targetID), std::move(url), std::move(kind),
               [done = std::move(done)](model::Observation o, PreciseTimes) {
                 if (done) done(std::move(o));
               });
}

void HTTP::MeasureAsync(std::stop_token cancel, std::string targetID, std::string url,
                        std::string kind,
                        std::function<void(model::Observation, PreciseTimes)> done) {
  auto p = std::make_unique<Probe>();
  p->start = Clock::now();
  p->obs.TimestampMs = nowUnixMs();
  p->obs.Source = "orvel";
  p->obs.TargetID = std::move(targetID);
  p->obs.TargetKind = std::move(kind);
  p->obs.URL = url;
  p->deadline = p->start + engine_->settings.timeout;
  p->url = std::move(url);
  p->token = std::move(cancel);
  p->done = std::move(done);
  p->id = engine_->nextId.fetch_add(1);
  if (auto parsed = parseURL(p->url); !parsed) p->buildError = parsed.error().message;

  Engine::Message message = std::move(p);
  if (engine_->post(message)) return;
  // The engine is gone (or never started): fail here, on the caller's thread.
  auto& refused = *std::get<std::unique_ptr<Probe>>(message);
  refused.obs.Error = !refused.buildError.empty()
                          ? refused.buildError
                          : "Get \"" + redactPassword(refused.url) + "\": " + kStopped;
  if (refused.done) refused.done(std::move(refused.obs), refused.times);
}

model::Observation HTTP::Measure(std::stop_token cancel, std::string targetID, std::string url,
                                 std::string kind) {
  auto result = std::make_shared<std::promise<model::Observation>>();
  auto future = result->get_future();
  MeasureAsync(std::move(cancel), std::move(targetID), std::move(url), std::move(kind),
               [result](model::Observation o) { result->set_value(std::move(o)); });
  return future.get();
}

HTTP::Timed HTTP::MeasureTimed(std::stop_token cancel, std::string targetID, std::string url,
                               std::string kind) {
  auto result = std::make_shared<std::promise<Timed>>();
  auto future = result->get_future();
  MeasureAsync(std::move(cancel), std::move(targetID), std::move(url), std::move(kind),
               [result](model::Observation o, PreciseTimes times) {
                 result->set_value(Timed{std::move(o), times});
               });
  return future.get();
}

}  // namespace orvel::probe
