// The probe engine: one thread that owns libcurl's multi handle, which is the shared
// connection pool, and drives every exchange through its steps. This file follows one
// exchange from top to bottom: MeasureAsync hands a Probe to the engine; begin makes its
// transfer handle; beginHop parses the hop's URL and picks the proxy; resolve and
// onResolved run the dial guard's lookup off the engine thread and vet the addresses;
// startTransfer pins them and hands the transfer to the pool; collectFinished and
// hopEnded read how it ended: a redirect begins the next hop, the final response
// completes the exchange, anything else fails it; finish hands the observation back.
// Cancellation, the overall deadline and shutdown end an exchange at whatever step it is.

#include "probe/http.hpp"

#include <curl/curl.h>
#include <locale.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "curl/handles.hpp"
#include "curl/transfer.hpp"
#include "probe/exchange.hpp"
#include "probe/guard.hpp"
#include "probe/headers.hpp"
#include "probe/proxy.hpp"
#include "probe/url_parts.hpp"
#include "util/text.hpp"
#include "util/timefmt.hpp"

namespace orvel::probe {

namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr int kMaxRedirects = 10;
// The pool keeps at most 100 connections. libcurl cannot limit idle connections per host:
// CURLMOPT_MAX_HOST_CONNECTIONS caps all connections to a host, busy ones included, and
// would queue probes of a busy host behind each other. So the pool may keep more than 2
// idle connections to one host; the overall cap and the 90-second idle age still bound it.
constexpr long kPooledConnections = 100;

// The overall limit ran out while the final response's body was being read.
constexpr const char* kBodyDeadline =
    "context deadline exceeded (Client.Timeout or context cancellation while reading body)";
constexpr const char* kStopped = "probe stopped";

// Why the engine ended a transfer itself, rather than libcurl.
enum class Cause { None, Canceled, Deadline, Stopped };

std::int64_t wholeMs(Clock::duration d) {
  return duration_cast<milliseconds>(d).count();
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string failedGet(std::string_view url, std::string_view cause) {
  return curl::failedRequest("GET", redactPassword(url), cause);
}

}  // namespace

struct HTTP::Engine : std::enable_shared_from_this<HTTP::Engine> {
  struct Resolved {
    std::uint64_t id;
    int hop;  // Hop::number
    Result<std::vector<store::IP16>> addresses;
    Clock::duration took;
  };
  struct Cancel {
    std::uint64_t id;
  };
  using Message = std::variant<std::unique_ptr<Probe>, Resolved, Cancel>;

  Engine(Settings s, BlockingRunner runner) : settings(std::move(s)), blocking(std::move(runner)) {}
  ~Engine();

  // Any thread.
  void start();
  bool post(Message& message);
  void stop();

  // Everything below runs on the engine thread. The loop:
  void run();
  void dispatch(Message& message);
  int pollTimeoutMs() const;

  // One exchange's steps, in the order it goes through them and this file defines them:
  void begin(std::unique_ptr<Probe> owned);
  void beginHop(Probe& p, std::string url);
  std::string route(Hop& hop) const;
  static std::string routeThroughProxy(Hop& hop, const std::string& configured);
  void resolve(Probe& p);
  void onResolved(Resolved& r);
  void startTransfer(Probe& p, const std::vector<store::IP16>& vetted);
  void collectFinished();
  void hopEnded(Probe& p, CURLcode code, Cause cause);
  static void recordPhases(Probe& p, long status, Clock::time_point end);
  static std::string failureText(const Probe& p, CURLcode code, Cause cause,
                                 const char* deadlineText);
  void complete(Probe& p, long status, std::string bodyError, Clock::time_point end);
  static void recordConnection(Probe& p);
  void failExchange(Probe& p, std::string_view cause, Clock::time_point end);
  void failExchange(Probe& p, std::string_view url, std::string_view cause, Clock::time_point end);
  static void setTotal(Probe& p, Clock::time_point end);
  void finish(Probe& p);

  // What ends an exchange at whatever step it is:
  bool withdraw(Probe& p);
  void onCancel(std::uint64_t id);
  void expireDeadlines();
  void shutdown();

  const Settings settings;
  BlockingRunner blocking;
  curl::MultiHandle multi;  // the shared connection pool; destroyed after every easy handle
  curl::Slist noAccept;
  curl::Slist noProxyConnection;

  std::mutex mu;  // guards inbox and stopping
  std::vector<Message> inbox;
  bool stopping = false;
  std::thread worker;
  std::atomic<std::uint64_t> nextId{1};

  // Engine thread only.
  std::unordered_map<std::uint64_t, std::unique_ptr<Probe>> probes;
  std::set<std::pair<Clock::time_point, std::uint64_t>> deadlines;  // every live probe
};

using Engine = HTTP::Engine;

// The engine's life.

std::shared_ptr<HTTP> HTTP::NewHTTP(std::chrono::milliseconds timeout, BlockingRunner blocking) {
  curl::globalInit();
  if (!blocking) {
    blocking = [](std::function<void()> job) { std::thread(std::move(job)).detach(); };
  }
  Settings settings{timeout, ProxyEnvironment::fromEnvironment(),
                    curl::TrustRoots::fromEnvironment()};
  auto engine = std::make_shared<Engine>(std::move(settings), std::move(blocking));
  engine->start();
  return std::shared_ptr<HTTP>(new HTTP(std::move(engine)));
}

HTTP::~HTTP() {
  engine_->stop();
}

Engine::~Engine() {
  // Every easy handle left with its probe in shutdown(); the pool goes last.
  probes.clear();
}

void Engine::start() {
  multi.reset(curl_multi_init());
  if (!multi || !curl::append(noAccept, "Accept:") ||
      !curl::append(noProxyConnection, "Proxy-Connection:")) {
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
bool Engine::post(Message& message) {
  {
    std::lock_guard lock(mu);
    if (stopping) return false;
    inbox.push_back(std::move(message));
  }
  curl_multi_wakeup(multi.get());
  return true;
}

void Engine::stop() {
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

// The loop.

void Engine::run() {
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

void Engine::dispatch(Message& message) {
  if (auto* probe = std::get_if<std::unique_ptr<Probe>>(&message)) {
    begin(std::move(*probe));
  } else if (auto* resolved = std::get_if<Resolved>(&message)) {
    onResolved(*resolved);
  } else if (auto* cancel = std::get_if<Cancel>(&message)) {
    onCancel(cancel->id);
  }
}

int Engine::pollTimeoutMs() const {
  std::int64_t wait = 1000;
  if (!deadlines.empty()) {
    const auto untilDeadline =
        std::chrono::ceil<milliseconds>(deadlines.begin()->first - Clock::now());
    wait = std::clamp<std::int64_t>(untilDeadline.count(), 0, wait);
  }
  return static_cast<int>(wait);
}

// One exchange.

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
  p->hop.url = std::move(url);
  p->token = std::move(cancel);
  p->done = std::move(done);
  p->id = engine_->nextId.fetch_add(1);
  if (auto parsed = parseURL(p->hop.url); !parsed) p->buildError = parsed.error().message;

  Engine::Message message = std::move(p);
  if (engine_->post(message)) return;
  // The engine is gone (or never started): fail here, on the caller's thread.
  auto& refused = *std::get<std::unique_ptr<Probe>>(message);
  refused.obs.Error =
      !refused.buildError.empty() ? refused.buildError : failedGet(refused.hop.url, kStopped);
  if (refused.done) refused.done(std::move(refused.obs), refused.times);
}

void Engine::begin(std::unique_ptr<Probe> owned) {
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
    failExchange(p, curl::kCanceled, Clock::now());
    return;
  }
  if (!prepareHandle(p, settings.trust, noAccept.get(), noProxyConnection.get())) {
    failExchange(p, curl::kNoTransferHandle, Clock::now());
    return;
  }
  beginHop(p, p.hop.url);
}

// A hop: guard (resolve, vet, pin), then one transfer without following redirects.
void Engine::beginHop(Probe& p, std::string url) {
  p.hop = Hop{.number = p.hop.number + 1, .url = std::move(url), .begin = Clock::now()};
  Hop& hop = p.hop;
  if (p.canceled->load()) {
    failExchange(p, curl::kCanceled, hop.begin);
    return;
  }
  if (auto problem = route(hop); !problem.empty()) {
    failExchange(p, problem, hop.begin);
    return;
  }
  if (const auto literal = ipLiteral(hop.dialHost)) {
    hop.literal = true;
    if (auto vetted = vetAddresses(hop.dialHost, {*literal}); !vetted) {
      failExchange(p, vetted.error().message, Clock::now());
      return;
    }
    startTransfer(p, {});
    return;
  }
  resolve(p);
}

// Where the hop's connection goes: its target, directly or through the proxy configured
// for it. Returns the failure text, or "" when the hop can go ahead.
std::string Engine::route(Hop& hop) const {
  auto parts = parseURL(hop.url);
  if (!parts) return parts.error().message;
  if (parts->scheme != "http" && parts->scheme != "https") {
    return "unsupported protocol scheme \"" + parts->scheme + "\"";
  }
  if (parts->host.empty()) return "no host in request URL";
  hop.target = std::move(*parts);
  hop.dialHost = hop.target.host;
  hop.dialPort = hop.target.port;
  const std::string proxy =
      proxyFor(settings.proxy, hop.target.scheme, hop.target.host, hop.target.port);
  return proxy.empty() ? "" : routeThroughProxy(hop, proxy);
}

// Points the hop at a proxy: the proxy's host becomes the one the guard vets. Returns
// the failure text, or "" when the proxy setting is usable.
std::string Engine::routeThroughProxy(Hop& hop, const std::string& configured) {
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
  curl::UrlHandle u(curl_url());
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
  curl::CurlString owned(full);
  hop.proxyURL = owned.get();
  hop.dialHost = parsed->host;
  hop.dialPort = parsed->port;
  return "";
}

void Engine::resolve(Probe& p) {
  p.hop.stage = Hop::Stage::Resolving;
  auto job = [self = weak_from_this(), id = p.id, hop = p.hop.number, host = p.hop.dialHost,
              submitted = p.hop.begin, canceled = p.canceled, ended = p.ended] {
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

void Engine::onResolved(Resolved& r) {
  const auto it = probes.find(r.id);
  if (it == probes.end()) return;  // finished meanwhile (cancelled, timed out)
  Probe& p = *it->second;
  if (p.hop.number != r.hop || p.hop.stage != Hop::Stage::Resolving) return;
  p.hop.resolution = r.took;
  const auto now = Clock::now();
  if (!r.addresses) {
    p.obs.DNSMs = wholeMs(p.hop.resolution);
    failExchange(p, r.addresses.error().message, now);
    return;
  }
  if (auto vetted = vetAddresses(p.hop.dialHost, *r.addresses); !vetted) {
    p.obs.DNSMs = wholeMs(p.hop.resolution);
    failExchange(p, vetted.error().message, now);
    return;
  }
  startTransfer(p, *r.addresses);
}

void Engine::startTransfer(Probe& p, const std::vector<store::IP16>& vetted) {
  Hop& hop = p.hop;
  const auto now = Clock::now();
  if (p.canceled->load()) {
    failExchange(p, curl::kCanceled, now);
    return;
  }
  if (now >= p.deadline) {
    failExchange(p, curl::kTimedOut, now);
    return;
  }
  CURL* h = p.easy.get();
  p.pins.reset();
  if (!hop.literal && !curl::append(p.pins, pinEntry(hop.dialHost, hop.dialPort, vetted).c_str())) {
    failExchange(p, "out of memory", now);
    return;
  }
  curl_easy_setopt(h, CURLOPT_URL, hop.target.request.c_str());
  curl_easy_setopt(h, CURLOPT_RESOLVE, p.pins.get());
  curl_easy_setopt(h, CURLOPT_PROXY, hop.proxyURL.c_str());  // "" disables any proxy
  // A backstop only: expireDeadlines ends the exchange on time. libcurl reads another
  // clock (not slewed by time synchronisation), so its timer alone can fire early.
  const auto remaining = std::chrono::ceil<milliseconds>(p.deadline - now).count() + 1000;
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(remaining, 1)));
  p.errbuf[0] = '\0';
  hop.transferBegin = now;
  if (const CURLMcode rc = curl_multi_add_handle(multi.get(), h); rc != CURLM_OK) {
    failExchange(p, curl_multi_strerror(rc), now);
    return;
  }
  hop.stage = Hop::Stage::Transferring;
}

void Engine::collectFinished() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    const CURLcode code = message->data.result;
    void* owner = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &owner);
    auto& p = *static_cast<Probe*>(owner);
    withdraw(p);
    hopEnded(p, code, Cause::None);
  }
}

void Engine::hopEnded(Probe& p, CURLcode code, Cause cause) {
  const auto end = Clock::now();
  CURL* h = p.easy.get();
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  char* location = nullptr;
  curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
  const std::string next = location == nullptr ? std::string() : std::string(location);
  recordPhases(p, status, end);

  const bool finalResponse = !(isRedirect(status) && !next.empty());
  const bool transferred = code == CURLE_OK || (code == CURLE_WRITE_ERROR && p.hop.capped);
  if (cause == Cause::None && transferred) {
    if (!finalResponse) {
      const int redirectsSoFar = p.hop.number - 1;
      if (redirectsSoFar >= kMaxRedirects) {
        failExchange(p, next, "stopped after " + std::to_string(kMaxRedirects) + " redirects", end);
        return;
      }
      beginHop(p, next);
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
  if (p.hop.headersDone && status >= 200 && finalResponse) {
    complete(p, status, failureText(p, code, cause, kBodyDeadline), end);
    return;
  }
  failExchange(p, failureText(p, code, cause, curl::kTimedOut), end);
}

// The timings of a finished (or aborted) transfer. Phases come from libcurl's own clock
// for this hop; the hop's place in the exchange from ours.
void Engine::recordPhases(Probe& p, long status, Clock::time_point end) {
  const Hop& hop = p.hop;
  CURL* h = p.easy.get();
  long connects = 0;
  curl_off_t lookupUs = 0, connectUs = 0, handshakeUs = 0, firstByteUs = 0;
  curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
  curl_easy_getinfo(h, CURLINFO_NAMELOOKUP_TIME_T, &lookupUs);
  curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connectUs);
  curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &handshakeUs);
  curl_easy_getinfo(h, CURLINFO_STARTTRANSFER_TIME_T, &firstByteUs);
  const auto hopUs = duration_cast<microseconds>(end - hop.transferBegin).count();

  const bool opened = connects > 0 || hop.socketOpened;
  const bool reused = !opened && status > 0;
  if (reused) {
    // Whether libcurl would reuse a pooled connection is known only afterwards, so the
    // guard ran anyway; its time is taken out of ttfb and total rather than charged to
    // an exchange that never needed a name resolution.
    p.excluded += hop.transferBegin - hop.begin;
  } else if (!hop.literal) {
    p.obs.DNSMs = wholeMs(hop.resolution);
  }
  if (opened) {
    // libcurl's own lookup is ~0 here: the addresses were pinned.
    const curl_off_t connectEnd = connectUs > 0 ? connectUs : hopUs;
    p.obs.ConnectMs = std::max<curl_off_t>(connectEnd - lookupUs, 0) / 1000;
    if (hop.target.scheme == "https" && connectUs > 0) {
      const curl_off_t handshakeEnd = handshakeUs > 0 ? handshakeUs : hopUs;
      p.obs.TLSMs = std::max<curl_off_t>(handshakeEnd - connectUs, 0) / 1000;
    }
  }
  if (firstByteUs > 0) {
    const auto ttfb = hop.transferBegin - p.start - p.excluded + microseconds(firstByteUs);
    p.obs.TTFBMs = wholeMs(ttfb);
    p.times.ttfb = duration_cast<microseconds>(ttfb);
  }
}

std::string Engine::failureText(const Probe& p, CURLcode code, Cause cause,
                                const char* deadlineText) {
  switch (cause) {
    case Cause::Canceled: return curl::kCanceled;
    case Cause::Deadline: return deadlineText;
    case Cause::Stopped: return kStopped;
    case Cause::None: break;
  }
  if (p.hop.backstopRefused) return refusal(p.hop.dialHost);
  return lowerFirstKeepingAcronyms(curl::failureReason(p.errbuf, code));
}

// The final response: status, headers and body count, with the body's failure if any.
void Engine::complete(Probe& p, long status, std::string bodyError, Clock::time_point end) {
  char* effective = nullptr;
  curl_easy_getinfo(p.easy.get(), CURLINFO_EFFECTIVE_URL, &effective);
  p.obs.Status = status;
  p.obs.FinalURL = redactPassword(effective == nullptr ? p.hop.url : std::string(effective));
  p.obs.Bytes = p.hop.bytes;
  setTotal(p, end);
  p.obs.Error = std::move(bodyError);
  p.obs.Headers = selectedHeaders(p.hop.headers);
  p.obs.Cache = cacheStatus(p.hop.headers);
  recordConnection(p);
  finish(p);
}

// What carried the final response: the protocol and peer address as libcurl kept them
// for this transfer, the TLS session as captured while the response arrived.
void Engine::recordConnection(Probe& p) {
  long version = 0;
  if (curl_easy_getinfo(p.easy.get(), CURLINFO_HTTP_VERSION, &version) == CURLE_OK) {
    p.obs.HTTPVersion = httpVersionText(version);
  }
  char* ip = nullptr;
  if (curl_easy_getinfo(p.easy.get(), CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr) {
    p.obs.RemoteIP = ip;
  }
  p.obs.TLSVersion = p.hop.tlsVersion;
  p.obs.CertNotAfterMs = p.hop.certNotAfterMs;
}

void Engine::failExchange(Probe& p, std::string_view cause, Clock::time_point end) {
  failExchange(p, p.hop.url, cause, end);
}

void Engine::failExchange(Probe& p, std::string_view url, std::string_view cause,
                          Clock::time_point end) {
  p.obs.Error = failedGet(url, cause);
  setTotal(p, end);
  finish(p);
}

void Engine::setTotal(Probe& p, Clock::time_point end) {
  const auto total = end - p.start - p.excluded;
  p.obs.TotalMs = wholeMs(total);
  p.times.total = duration_cast<microseconds>(total);
}

// Hands the observation back and forgets the probe. `p` is gone afterwards.
void Engine::finish(Probe& p) {
  p.ended->store(true);
  deadlines.erase({p.deadline, p.id});
  withdraw(p);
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

// What ends an exchange at any step.

// Takes the hop's transfer out of the pool; false when it was not in.
bool Engine::withdraw(Probe& p) {
  if (p.hop.stage != Hop::Stage::Transferring) return false;
  curl_multi_remove_handle(multi.get(), p.easy.get());
  p.hop.stage = Hop::Stage::Done;
  return true;
}

void CancelNotice::operator()() const {
  flag->store(true);
  if (auto e = engine.lock()) {
    Engine::Message message = Engine::Cancel{id};
    e->post(message);
  }
}

void Engine::onCancel(std::uint64_t id) {
  const auto it = probes.find(id);
  if (it == probes.end()) return;
  Probe& p = *it->second;
  if (withdraw(p)) {
    hopEnded(p, CURLE_ABORTED_BY_CALLBACK, Cause::Canceled);
    return;
  }
  failExchange(p, curl::kCanceled, Clock::now());
}

// The overall limit is kept on this clock, the one the timings are read from; libcurl's
// own timer (set a little later) is only a backstop.
void Engine::expireDeadlines() {
  const auto now = Clock::now();
  while (!deadlines.empty() && deadlines.begin()->first <= now) {
    const auto id = deadlines.begin()->second;
    deadlines.erase(deadlines.begin());
    const auto it = probes.find(id);
    if (it == probes.end()) continue;
    Probe& p = *it->second;
    if (withdraw(p)) {
      hopEnded(p, CURLE_OPERATION_TIMEDOUT, Cause::Deadline);
    } else {
      failExchange(p, curl::kTimedOut, now);
    }
  }
}

void Engine::shutdown() {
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
    if (withdraw(p)) {
      hopEnded(p, CURLE_ABORTED_BY_CALLBACK, Cause::Stopped);
    } else if (!p.buildError.empty()) {
      p.obs.Error = p.buildError;
      finish(p);
    } else {
      failExchange(p, kStopped, Clock::now());
    }
  }
}

// The other ways to ask for a measurement.

void HTTP::MeasureAsync(std::stop_token cancel, std::string targetID, std::string url,
                        std::string kind, std::function<void(model::Observation)> done) {
  MeasureAsync(std::move(cancel), std::move(targetID), std::move(url), std::move(kind),
               [done = std::move(done)](model::Observation o, PreciseTimes) {
                 if (done) done(std::move(o));
               });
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
