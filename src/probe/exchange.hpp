#pragma once

// The state of one exchange in the probe engine: the Probe, which lasts from the caller's
// request to the observation, and the Hop in progress, which a redirect replaces with a
// fresh one; and the libcurl transfer handle whose callbacks report into the hop.

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "curl/handles.hpp"
#include "curl/transfer.hpp"
#include "model/records.hpp"
#include "probe/http.hpp"
#include "probe/proxy.hpp"
#include "probe/url_parts.hpp"

namespace orvel::probe {

using Clock = std::chrono::steady_clock;

// Read from the environment once, when the engine starts.
struct Settings {
  std::chrono::milliseconds timeout{};
  ProxyEnvironment proxy;
  curl::TrustRoots trust;
};

// One request of the exchange: the first URL or a redirect's target. Nothing in it
// outlives the hop.
struct Hop {
  // Only while Transferring is the hop's transfer in the engine's multi handle.
  enum class Stage { Preparing, Resolving, Transferring, Done };

  int number = 0;  // 1 for the first URL; tells a late name resolution from a current one
  std::string url{};
  Clock::time_point begin{};
  Stage stage = Stage::Preparing;

  // Where the connection goes.
  URLParts target{};
  std::string dialHost{};  // the target's host, or the proxy's
  std::string dialPort{};
  std::string proxyURL{};  // empty: direct
  bool literal = false;    // dialHost is an IP address: nothing to resolve

  Clock::duration resolution{};  // the guard's name resolution
  Clock::time_point transferBegin{};

  // What libcurl's callbacks reported.
  bool socketOpened = false;     // a new connection was made
  bool backstopRefused = false;  // an address was refused as the socket was about to open
  bool headersDone = false;      // of the latest response
  bool capped = false;           // the body reached the cap and was not read further
  std::int64_t bytes = 0;
  std::map<std::string, std::string> headers{};  // lower-case name -> first value
  // The TLS session of the connection that carried the latest response.
  std::string tlsVersion{};
  std::int64_t certNotAfterMs = 0;
};

// Tells the engine that the caller of probe `id` gave up; runs on whichever thread ends
// the caller's stop token.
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
  std::function<void(model::Observation, HTTP::PreciseTimes)> done;
  std::string buildError;  // the URL did not parse: nothing is sent
  Clock::time_point start;
  Clock::time_point deadline;
  std::stop_token token;
  std::shared_ptr<std::atomic<bool>> canceled = std::make_shared<std::atomic<bool>>(false);
  // Set when the probe has finished: a lookup still queued for it is not worth doing.
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::stop_callback<CancelNotice>> onCancel;

  // What the exchange has found so far, over all its hops.
  model::Observation observation;
  HTTP::PreciseTimes times;
  // Guard time of hops that went out on a pooled connection: such a hop needed no name
  // resolution, so the time our resolution took there is not part of the exchange.
  Clock::duration excluded{};

  // The hop in progress. Before the first, it holds only the requested URL, which an
  // exchange that ends before any hop names in its error.
  Hop hop;

  // The transfer handle every hop reuses, and what it points at.
  curl::EasyHandle easy;
  curl::Slist pins;  // the hop's vetted addresses, as CURLOPT_RESOLVE entries
  char errorBuffer[CURL_ERROR_SIZE] = {};
};

// Makes the probe's transfer handle, with the options every hop shares and the callbacks
// that fill `probe.hop`; false when libcurl cannot make one. The header lists are the
// engine's and outlive the handle.
bool prepareHandle(Probe& probe, const curl::TrustRoots& trust, curl_slist* noAccept,
                   curl_slist* noProxyConnection);

// "HTTP/1.1" and the like from libcurl's CURLINFO_HTTP_VERSION; "" when unknown.
std::string httpVersionText(long version);

}  // namespace orvel::probe
