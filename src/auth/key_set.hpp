#pragma once

// The key-set cache that both verifiers share. Tokens choose the key id, so nothing a
// token says may cost the server more than a bounded number of fetches: a known key is
// answered from the cache at once, a set is fetched by one caller at a time for all who
// need it, and unknown key ids refetch at most once per interval.

#include <boost/json/value.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "auth/crypto.hpp"
#include "auth/key_set_client.hpp"
#include "json/reader.hpp"
#include "util/error.hpp"

namespace orvel::auth {

using KeyMap = std::map<std::string, PublicKey, std::less<>>;

// Decodes a key-set document and keeps the entries that pass a verifier's filter, the
// later of two entries with one key id winning. A decoding error fails the fetch.
using ReadKeySet = Result<KeyMap> (*)(const boost::json::value& document);

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

struct KeySetTexts {
  std::string_view statusPrefix;  // followed by "<status>: <head of the body>"
  std::string_view unknownKey;    // followed by the quoted key id
};

inline constexpr std::chrono::hours kKeySetMaxAge{6};

// Long enough that made-up key ids cannot keep the key-set server busy, short enough
// that a freshly rotated key is admitted soon after its first token.
inline constexpr std::chrono::seconds kUnknownKeyRefetchInterval{10};

struct KeySetLimits {
  std::size_t maxBytes = kKeySetMaxBytes;  // of a key-set answer, whatever the transport
  std::chrono::milliseconds unknownKeyRefetchInterval = kUnknownKeyRefetchInterval;
};

class KeySet {
 public:
  KeySet(std::string url, KeySetFetch fetch, MonotonicClock now, KeySetTexts texts, ReadKeySet read,
         KeySetLimits limits = {});

  const std::string& url() const { return url_; }

  // The key for kid.
  //  - Set younger than six hours and holding kid: answered at once, whatever is in flight.
  //  - Set younger than six hours, kid unknown: a refetch, waited for, when no fetch has
  //    started within the refetch interval; otherwise the unknown-key error at once.
  //  - No set yet, or an older one: a fetch, waited for, before anything is answered.
  // One fetch at a time, shared by every caller that waits for it. A failed fetch leaves
  // the set as it was and fails its waiters with its error.
  Result<PublicKey> key(std::stop_token cancel, std::string_view kid);

 private:
  struct Flight;

  Result<PublicKey> known(std::string_view kid) const;  // from the set held; mutex_ held
  void land(Flight& flight, Result<KeyMap> fresh);      // mutex_ held
  void abandon(Flight& flight);                         // mutex_ held
  Result<KeyMap> fetch(const std::stop_token& stop) const;

  const std::string url_;
  const KeySetFetch fetch_;
  const MonotonicClock now_;
  const KeySetTexts texts_;
  const ReadKeySet read_;
  const KeySetLimits limits_;

  std::mutex mutex_;
  std::condition_variable_any landed_;  // a flight ended
  KeyMap keys_;                         // guarded by mutex_
  // When the set held arrived; empty until a fetch succeeds.
  std::optional<std::chrono::steady_clock::time_point> fetchedAt_;  // guarded by mutex_
  // When the latest fetch started, whatever became of it.
  std::optional<std::chrono::steady_clock::time_point> lastStart_;  // guarded by mutex_
  std::shared_ptr<Flight> flight_;  // the fetch in flight, if any; guarded by mutex_
};

// Reads a key-set document {"keys":[entries...]} into a key map: each entry decodes
// into Entry (through read(value, Entry&)); `usable` turns it into a key or passes it
// over. A later entry with the same kid wins; a document without keys gives an empty map.
template <class Entry, class Usable>
Result<KeyMap> readKeySet(const boost::json::value& document, std::string_view record,
                          Usable&& usable) {
  static constexpr std::string_view kKeys[] = {"keys"};
  std::optional<std::vector<Entry>> entries;
  const std::string where = std::string(record) + ".keys";
  auto st = json::readObject(document, kKeys, record, [&](int, const boost::json::value& member) {
    return json::readList(
        member, entries, where,
        [](const boost::json::value& element, Entry& out) { return read(element, out); });
  });
  if (!st) return std::unexpected(st.error());
  KeyMap keys;
  if (!entries) return keys;
  for (const auto& entry : *entries) {
    if (auto key = usable(entry)) keys.insert_or_assign(entry.kid, std::move(*key));
  }
  return keys;
}

}  // namespace orvel::auth
