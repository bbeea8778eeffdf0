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

std::int64_t wholeMs(Clock::duration duration) {
  return duration_cast<milliseconds>(duration).count();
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

  Engine(Settings configured, BlockingRunner runner)
      : settings(std::move(configured)), blocking(std::move(runner)) {}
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
  void beginHop(Probe& probe, std::string url);
  std::string route(Hop& hop) const;
  static std::string routeThroughProxy(Hop& hop, const std::string& configured);
  void resolve(Probe& probe);
  void onResolved(Resolved& resolved);
  void startTransfer(Probe& probe, const std::vector<store::IP16>& vetted);
  void collectFinished();
  void hopEnded(Probe& probe, CURLcode code, Cause cause);
  static void recordPhases(Probe& probe, long status, Clock::time_point end);
  static std::string failureText(const Probe& probe, CURLcode code, Cause cause,
                                 const char* deadlineText);
  void complete(Probe& probe, long status, std::string bodyError, Clock::time_point end);
  static void recordConnection(Probe& probe);
  void failExchange(Probe& probe, std::string_view cause, Clock::time_point end);
  void failExchange(Probe& probe, std::string_view url, std::string_view cause,
                    Clock::time_point end);
  static void setTotal(Probe& probe, Clock::time_point end);
  void finish(Probe& probe);

  // What ends an exchange at whatever step it is:
  bool withdraw(Probe& probe);
  void onCancel(std::uint64_t id);
  void expireDeadlines();
  void shutdown();

  const Settings settings;
  BlockingRunner blocking;
  curl::MultiHandle multi;  // the shared connection pool; destroyed after every easy handle
  curl::Slist noAccept;
  curl::Slist noProxyConnection;

  std::mutex mutex;  // guards inbox and stopping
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
    std::lock_guard lock(mutex);
    stopping = true;
  }
}

// Hands a message to the engine thread; false (message untouched) once stopped.
bool Engine::post(Message& message) {
  {
    std::lock_guard lock(mutex);
    if (stopping) return false;
    inbox.push_back(std::move(message));
  }
  curl_multi_wakeup(multi.get());
  return true;
}

void Engine::stop() {
  {
    std::lock_guard lock(mutex);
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
      std::lock_guard lock(mutex);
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
  auto probe = std::make_unique<Probe>();
  probe->start = Clock::now();
  probe->observation.TimestampMs = nowUnixMs();
  probe->observation.Source = "orvel";
  probe->observation.TargetID = std::move(targetID);
  probe->observation.TargetKind = std::move(kind);
  probe->observation.URL = url;
  probe->deadline = probe->start + engine_->settings.timeout;
  probe->hop.url = std::move(url);
  probe->token = std::move(cancel);
  probe->done = std::move(done);
  probe->id = engine_->nextId.fetch_add(1);
  if (auto parsed = parseURL(probe->hop.url); !parsed) probe->buildError = parsed.error().message;

  Engine::Message message = std::move(probe);
  if (engine_->post(message)) return;
  // The engine is gone (or never started): fail here, on the caller's thread.
  auto& refused = *std::get<std::unique_ptr<Probe>>(message);
  refused.observation.Error =
      !refused.buildError.empty() ? refused.buildError : failedGet(refused.hop.url, kStopped);
  if (refused.done) refused.done(std::move(refused.observation), refused.times);
}

void Engine::begin(std::unique_ptr<Probe> owned) {
  Probe& probe = *owned;
  probes.emplace(probe.id, std::move(owned));
  deadlines.emplace(probe.deadline, probe.id);
  if (!probe.buildError.empty()) {
    probe.observation.Error = probe.buildError;
    finish(probe);
    return;
  }
  probe.onCancel.emplace(probe.token, CancelNotice{weak_from_this(), probe.id, probe.canceled});
  if (probe.canceled->load()) {
    failExchange(probe, curl::kCanceled, Clock::now());
    return;
  }
  if (!prepareHandle(probe, settings.trust, noAccept.get(), noProxyConnection.get())) {
    failExchange(probe, curl::kNoTransferHandle, Clock::now());
    return;
  }
  beginHop(probe, probe.hop.url);
}

// A hop: guard (resolve, vet, pin), then one transfer without following redirects.
void Engine::beginHop(Probe& probe, std::string url) {
  probe.hop = Hop{.number = probe.hop.number + 1, .url = std::move(url), .begin = Clock::now()};
  Hop& hop = probe.hop;
  if (probe.canceled->load()) {
    failExchange(probe, curl::kCanceled, hop.begin);
    return;
  }
  if (auto problem = route(hop); !problem.empty()) {
    failExchange(probe, problem, hop.begin);
    return;
  }
  if (const auto literal = ipLiteral(hop.dialHost)) {
    hop.literal = true;
    if (auto vetted = vetAddresses(hop.dialHost, {*literal}); !vetted) {
      failExchange(probe, vetted.error().message, Clock::now());
      return;
    }
    startTransfer(probe, {});
    return;
  }
  resolve(probe);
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
  curl::UrlHandle proxyURL(curl_url());
  if (!proxyURL || curl_url_set(proxyURL.get(), CURLUPART_URL, text.c_str(),
                                CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return "invalid proxy address \"" + redactPassword(configured) + "\"";
  }
  // socks5 hands the target's name to the proxy (socks5h), as the proxy resolves it;
  // and the port is always explicit, since libcurl's default proxy port is 1080.
  if (scheme == "socks5")
    curl_url_set(proxyURL.get(), CURLUPART_SCHEME, "socks5h", CURLU_NON_SUPPORT_SCHEME);
  curl_url_set(proxyURL.get(), CURLUPART_PORT, parsed->port.c_str(), 0);
  char* full = nullptr;
  if (curl_url_get(proxyURL.get(), CURLUPART_URL, &full, 0) != CURLUE_OK || full == nullptr) {
    return "invalid proxy address \"" + redactPassword(configured) + "\"";
  }
  curl::CurlString owned(full);
  hop.proxyURL = owned.get();
  hop.dialHost = parsed->host;
  hop.dialPort = parsed->port;
  return "";
}

void Engine::resolve(Probe& probe) {
  probe.hop.stage = Hop::Stage::Resolving;
  auto job = [self = weak_from_this(), id = probe.id, hop = probe.hop.number,
              host = probe.hop.dialHost, submitted = probe.hop.begin, canceled = probe.canceled,
              ended = probe.ended] {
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
  } catch (const std::exception& failure) {
    failExchange(probe, std::string("name resolution not started: ") + failure.what(),
                 Clock::now());
  }
}

void Engine::onResolved(Resolved& resolved) {
  const auto it = probes.find(resolved.id);
  if (it == probes.end()) return;  // finished meanwhile (cancelled, timed out)
  Probe& probe = *it->second;
  if (probe.hop.number != resolved.hop || probe.hop.stage != Hop::Stage::Resolving) return;
  probe.hop.resolution = resolved.took;
  const auto now = Clock::now();
  if (!resolved.addresses) {
    probe.observation.DNSMs = wholeMs(probe.hop.resolution);
    failExchange(probe, resolved.addresses.error().message, now);
    return;
  }
  if (auto vetted = vetAddresses(probe.hop.dialHost, *resolved.addresses); !vetted) {
    probe.observation.DNSMs = wholeMs(probe.hop.resolution);
    failExchange(probe, vetted.error().message, now);
    return;
  }
  startTransfer(probe, *resolved.addresses);
}

void Engine::startTransfer(Probe& probe, const std::vector<store::IP16>& vetted) {
  Hop& hop = probe.hop;
  const auto now = Clock::now();
  if (probe.canceled->load()) {
    failExchange(probe, curl::kCanceled, now);
    return;
  }
  if (now >= probe.deadline) {
    failExchange(probe, curl::kTimedOut, now);
    return;
  }
  CURL* easy = probe.easy.get();
  probe.pins.reset();
  if (!hop.literal &&
      !curl::append(probe.pins, pinEntry(hop.dialHost, hop.dialPort, vetted).c_str())) {
    failExchange(probe, "out of memory", now);
    return;
  }
  curl_easy_setopt(easy, CURLOPT_URL, hop.target.request.c_str());
  curl_easy_setopt(easy, CURLOPT_RESOLVE, probe.pins.get());
  curl_easy_setopt(easy, CURLOPT_PROXY, hop.proxyURL.c_str());  // "" disables any proxy
  // A backstop only: expireDeadlines ends the exchange on time. libcurl reads another
  // clock (not slewed by time synchronisation), so its timer alone can fire early.
  const auto remaining = std::chrono::ceil<milliseconds>(probe.deadline - now).count() + 1000;
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::max<std::int64_t>(remaining, 1)));
  probe.errorBuffer[0] = '\0';
  hop.transferBegin = now;
  if (const CURLMcode added = curl_multi_add_handle(multi.get(), easy); added != CURLM_OK) {
    failExchange(probe, curl_multi_strerror(added), now);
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
    auto& probe = *static_cast<Probe*>(owner);
    withdraw(probe);
    hopEnded(probe, code, Cause::None);
  }
}

void Engine::hopEnded(Probe& probe, CURLcode code, Cause cause) {
  const auto end = Clock::now();
  CURL* easy = probe.easy.get();
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  char* location = nullptr;
  curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
  const std::string next = location == nullptr ? std::string() : std::string(location);
  recordPhases(probe, status, end);

  const bool finalResponse = !(isRedirect(status) && !next.empty());
  const bool transferred = code == CURLE_OK || (code == CURLE_WRITE_ERROR && probe.hop.capped);
  if (cause == Cause::None && transferred) {
    if (!finalResponse) {
      const int redirectsSoFar = probe.hop.number - 1;
      if (redirectsSoFar >= kMaxRedirects) {
        failExchange(probe, next, "stopped after " + std::to_string(kMaxRedirects) + " redirects",
                     end);
        return;
      }
      beginHop(probe, next);
      return;
    }
    complete(probe, status, "", end);
    return;
  }

  if (cause == Cause::None && code == CURLE_ABORTED_BY_CALLBACK && probe.canceled->load()) {
    cause = Cause::Canceled;
  }
  if (cause == Cause::None && code == CURLE_OPERATION_TIMEDOUT &&
      end >= probe.deadline - milliseconds(1)) {
    cause = Cause::Deadline;
  }
  if (probe.hop.headersDone && status >= 200 && finalResponse) {
    complete(probe, status, failureText(probe, code, cause, kBodyDeadline), end);
    return;
  }
  failExchange(probe, failureText(probe, code, cause, curl::kTimedOut), end);
}

// The timings of a finished (or aborted) transfer. Phases come from libcurl's own clock
// for this hop; the hop's place in the exchange from ours.
void Engine::recordPhases(Probe& probe, long status, Clock::time_point end) {
  const Hop& hop = probe.hop;
  CURL* easy = probe.easy.get();
  long connects = 0;
  curl_off_t lookupUs = 0, connectUs = 0, handshakeUs = 0, firstByteUs = 0;
  curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
  curl_easy_getinfo(easy, CURLINFO_NAMELOOKUP_TIME_T, &lookupUs);
  curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connectUs);
  curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &handshakeUs);
  curl_easy_getinfo(easy, CURLINFO_STARTTRANSFER_TIME_T, &firstByteUs);
  const auto hopUs = duration_cast<microseconds>(end - hop.transferBegin).count();

  const bool opened = connects > 0 || hop.socketOpened;
  const bool reused = !opened && status > 0;
  if (reused) {
    // Whether libcurl would reuse a pooled connection is known only afterwards, so the
    // guard ran anyway; its time is taken out of ttfb and total rather than charged to
    // an exchange that never needed a name resolution.
    probe.excluded += hop.transferBegin - hop.begin;
  } else if (!hop.literal) {
    probe.observation.DNSMs = wholeMs(hop.resolution);
  }
  if (opened) {
    // libcurl's own lookup is ~0 here: the addresses were pinned.
    const curl_off_t connectEnd = connectUs > 0 ? connectUs : hopUs;
    probe.observation.ConnectMs = std::max<curl_off_t>(connectEnd - lookupUs, 0) / 1000;
    if (hop.target.scheme == "https" && connectUs > 0) {
      const curl_off_t handshakeEnd = handshakeUs > 0 ? handshakeUs : hopUs;
      probe.observation.TLSMs = std::max<curl_off_t>(handshakeEnd - connectUs, 0) / 1000;
    }
  }
  if (firstByteUs > 0) {
    const auto ttfb = hop.transferBegin - probe.start - probe.excluded + microseconds(firstByteUs);
    probe.observation.TTFBMs = wholeMs(ttfb);
    probe.times.ttfb = duration_cast<microseconds>(ttfb);
  }
}

std::string Engine::failureText(const Probe& probe, CURLcode code, Cause cause,
                                const char* deadlineText) {
  switch (cause) {
    case Cause::Canceled: return curl::kCanceled;
    case Cause::Deadline: return deadlineText;
    case Cause::Stopped: return kStopped;
    case Cause::None: break;
  }
  if (probe.hop.backstopRefused) return refusal(probe.hop.dialHost);
  return lowerFirstKeepingAcronyms(curl::failureReason(probe.errorBuffer, code));
}

// The final response: status, headers and body count, with the body's failure if any.
void Engine::complete(Probe& probe, long status, std::string bodyError, Clock::time_point end) {
  char* effective = nullptr;
  curl_easy_getinfo(probe.easy.get(), CURLINFO_EFFECTIVE_URL, &effective);
  probe.observation.Status = status;
  probe.observation.FinalURL =
      redactPassword(effective == nullptr ? probe.hop.url : std::string(effective));
  probe.observation.Bytes = probe.hop.bytes;
  setTotal(probe, end);
  probe.observation.Error = std::move(bodyError);
  probe.observation.Headers = selectedHeaders(probe.hop.headers);
  probe.observation.Cache = cacheStatus(probe.hop.headers);
  recordConnection(probe);
  finish(probe);
}

// What carried the final response: the protocol and peer address as libcurl kept them
// for this transfer, the TLS session as captured while the response arrived.
void Engine::recordConnection(Probe& probe) {
  long version = 0;
  if (curl_easy_getinfo(probe.easy.get(), CURLINFO_HTTP_VERSION, &version) == CURLE_OK) {
    probe.observation.HTTPVersion = httpVersionText(version);
  }
  char* ip = nullptr;
  if (curl_easy_getinfo(probe.easy.get(), CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr) {
    probe.observation.RemoteIP = ip;
  }
  probe.observation.TLSVersion = probe.hop.tlsVersion;
  probe.observation.CertNotAfterMs = probe.hop.certNotAfterMs;
}

void Engine::failExchange(Probe& probe, std::string_view cause, Clock::time_point end) {
  failExchange(probe, probe.hop.url, cause, end);
}

void Engine::failExchange(Probe& probe, std::string_view url, std::string_view cause,
                          Clock::time_point end) {
  probe.observation.Error = failedGet(url, cause);
  setTotal(probe, end);
  finish(probe);
}

void Engine::setTotal(Probe& probe, Clock::time_point end) {
  const auto total = end - probe.start - probe.excluded;
  probe.observation.TotalMs = wholeMs(total);
  probe.times.total = duration_cast<microseconds>(total);
}

// Hands the observation back and forgets the probe. `probe` is gone afterwards.
void Engine::finish(Probe& probe) {
  probe.ended->store(true);
  deadlines.erase({probe.deadline, probe.id});
  withdraw(probe);
  probe.onCancel.reset();
  auto done = std::move(probe.done);
  auto observation = std::move(probe.observation);
  const auto times = probe.times;
  probes.erase(probe.id);
  if (!done) return;
  try {
    done(std::move(observation), times);
  } catch (...) {
    // A caller's failure must not take the engine, and every other probe, down.
  }
}

// What ends an exchange at any step.

// Takes the hop's transfer out of the pool; false when it was not in.
bool Engine::withdraw(Probe& probe) {
  if (probe.hop.stage != Hop::Stage::Transferring) return false;
  curl_multi_remove_handle(multi.get(), probe.easy.get());
  probe.hop.stage = Hop::Stage::Done;
  return true;
}

void CancelNotice::operator()() const {
  flag->store(true);
  if (auto live = engine.lock()) {
    Engine::Message message = Engine::Cancel{id};
    live->post(message);
  }
}

void Engine::onCancel(std::uint64_t id) {
  const auto it = probes.find(id);
  if (it == probes.end()) return;
  Probe& probe = *it->second;
  if (withdraw(probe)) {
    hopEnded(probe, CURLE_ABORTED_BY_CALLBACK, Cause::Canceled);
    return;
  }
  failExchange(probe, curl::kCanceled, Clock::now());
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
    Probe& probe = *it->second;
    if (withdraw(probe)) {
      hopEnded(probe, CURLE_OPERATION_TIMEDOUT, Cause::Deadline);
    } else {
      failExchange(probe, curl::kTimedOut, now);
    }
  }
}

void Engine::shutdown() {
  std::vector<Message> batch;
  {
    std::lock_guard lock(mutex);
    batch.swap(inbox);
  }
  for (auto& message : batch) {
    if (auto* probe = std::get_if<std::unique_ptr<Probe>>(&message)) {
      const auto id = (*probe)->id;
      probes.emplace(id, std::move(*probe));
    }
  }
  while (!probes.empty()) {
    Probe& probe = *probes.begin()->second;
    if (withdraw(probe)) {
      hopEnded(probe, CURLE_ABORTED_BY_CALLBACK, Cause::Stopped);
    } else if (!probe.buildError.empty()) {
      probe.observation.Error = probe.buildError;
      finish(probe);
    } else {
      failExchange(probe, kStopped, Clock::now());
    }
  }
}

// The other ways to ask for a measurement.

void HTTP::MeasureAsync(std::stop_token cancel, std::string targetID, std::string url,
                        std::string kind, std::function<void(model::Observation)> done) {
  MeasureAsync(std::move(cancel), std::move(targetID), std::move(url), std::move(kind),
               [done = std::move(done)](model::Observation observation, PreciseTimes) {
                 if (done) done(std::move(observation));
               });
}

model::Observation HTTP::Measure(std::stop_token cancel, std::string targetID, std::string url,
                                 std::string kind) {
  return MeasureTimed(std::move(cancel), std::move(targetID), std::move(url), std::move(kind))
      .observation;
}

HTTP::Timed HTTP::MeasureTimed(std::stop_token cancel, std::string targetID, std::string url,
                               std::string kind) {
  auto result = std::make_shared<std::promise<Timed>>();
  auto future = result->get_future();
  MeasureAsync(std::move(cancel), std::move(targetID), std::move(url), std::move(kind),
               [result](model::Observation observation, PreciseTimes times) {
                 result->set_value(Timed{std::move(observation), times});
               });
  return future.get();
}

}  // namespace orvel::probe
