#include "auth/key_set.hpp"

#include "json/reader.hpp"
#include "util/quote.hpp"

namespace orvel::auth {

// One fetch and the callers waiting for it. The fetch listens to a stop signal of its
// own rather than to its starter's: a starter that goes away must not fail the callers
// that joined it, and the fetch is given up only once every one of them has gone.
struct KeySet::Flight {
  std::stop_source stop;
  int waiting = 1;             // callers still after the answer, the starter included
  bool landed = false;         // the fetch has ended and its outcome is in place
  std::optional<Error> error;  // why it failed, once landed
};

KeySet::KeySet(std::string url, KeySetFetch fetch, MonotonicClock now, KeySetTexts texts,
               ReadKeySet read, KeySetLimits limits)
    : url_(std::move(url)),
      fetch_(std::move(fetch)),
      now_(std::move(now)),
      texts_(texts),
      read_(read),
      limits_(limits) {}

Result<PublicKey> KeySet::key(std::stop_token cancel, std::string_view kid) {
  std::unique_lock lock(mutex_);
  for (;;) {
    const auto now = now_();
    if (fetchedAt_ && now - *fetchedAt_ < kKeySetMaxAge) {
      // Failed and abandoned fetches count too: otherwise a down key-set server, or
      // callers that hang up at once, would let every made-up key id fetch again. Nor
      // does an unknown key id wait for a refetch in flight: each such caller would hold
      // a verification thread for as long as the key-set server cares to take.
      const bool refetchDue = !lastStart_ || now - *lastStart_ >= limits_.unknownKeyRefetchInterval;
      if (keys_.contains(kid) || flight_ || !refetchDue) return known(kid);
    }
    if (cancel.stop_requested()) return std::unexpected(canceledFetch(url_));

    if (!flight_) {
      auto flight = std::make_shared<Flight>();
      flight_ = flight;
      lastStart_ = now;
      lock.unlock();
      auto fresh = [&] {
        std::stop_callback leave(cancel, [&] {
          std::lock_guard relock(mutex_);
          abandon(*flight);
        });
        return fetch(flight->stop.get_token());
      }();
      lock.lock();
      land(*flight, std::move(fresh));
      if (flight->error) return std::unexpected(*flight->error);
      return known(kid);
    }

    const auto flight = flight_;
    ++flight->waiting;
    if (!landed_.wait(lock, cancel, [&] { return flight->landed; })) {
      abandon(*flight);
      return std::unexpected(canceledFetch(url_));
    }
    // Everyone had gone before we joined, so the fetch was given up rather than
    // answered: decide afresh.
    if (flight->error && flight->error->is(ErrorKind::Canceled)) continue;
    if (flight->error) return std::unexpected(*flight->error);
    return known(kid);
  }
}

Result<PublicKey> KeySet::known(std::string_view kid) const {
  if (auto it = keys_.find(kid); it != keys_.end()) return it->second;
  return fail(std::string(texts_.unknownKey) + quote(kid));
}

void KeySet::land(Flight& flight, Result<KeyMap> fresh) {
  // A failed fetch leaves the set as it was; its own callers fail even if a stale copy
  // of their key is still held.
  if (fresh) {
    keys_ = std::move(*fresh);
    fetchedAt_ = now_();
  } else {
    flight.error = std::move(fresh.error());
  }
  flight.landed = true;
  flight_.reset();
  landed_.notify_all();
}

void KeySet::abandon(Flight& flight) {
  if (--flight.waiting == 0) flight.stop.request_stop();
}

Result<KeyMap> KeySet::fetch(const std::stop_token& stop) const {
  auto answer = fetch_(stop, url_);
  if (!answer) return std::unexpected(answer.error());
  if (answer->status != 200) {
    std::string_view head(answer->body);
    head = head.substr(0, kStatusBodyLimit);
    return fail(std::string(texts_.statusPrefix) + std::to_string(answer->status) + ": " +
                std::string(head));
  }
  // The HTTP transport stops reading at the limit; this holds it for any other.
  if (answer->body.size() > limits_.maxBytes) {
    return std::unexpected(oversizedKeySet(url_, limits_.maxBytes));
  }
  auto document = json::parseFirst(answer->body);
  if (!document) return std::unexpected(document.error());
  return read_(*document);
}

}  // namespace orvel::auth
