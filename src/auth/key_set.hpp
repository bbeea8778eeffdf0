#pragma once

// The key-set cache that both verifiers share: one lock held for the whole lookup,
// fetch included, a set that is replaced wholesale, and a refetch on an unknown key id
// or once the set is six hours old.

#include <boost/json/value.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>
#include <stop_token>
#include <string>
#include <string_view>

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

class KeySet {
 public:
  KeySet(std::string url, KeySetFetch fetch, MonotonicClock now, KeySetTexts texts,
         ReadKeySet read);

  const std::string& url() const { return url_; }

  // The key for kid: from the cached set while it is younger than six hours, otherwise
  // (or when the set lacks kid) from a fresh fetch. Lookups of one set are serialized,
  // cache hits included, and a fetch holds the lock until it ends.
  Result<PublicKey> key(std::stop_token cancel, std::string_view kid);

 private:
  Result<KeyMap> fetch(const std::stop_token& cancel) const;

  const std::string url_;
  const KeySetFetch fetch_;
  const MonotonicClock now_;
  const KeySetTexts texts_;
  const ReadKeySet read_;

  std::mutex mu_;
  KeyMap keys_;                                        // guarded by mu_
  std::chrono::steady_clock::time_point fetchedAt_{};  // guarded by mu_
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
  auto st = json::readObject(document, kKeys, record, [&](int, const boost::json::value& m) {
    return json::readList(m, entries, where,
                          [](const boost::json::value& e, Entry& out) { return read(e, out); });
  });
  if (!st) return std::unexpected(st.error());
  KeyMap keys;
  if (!entries) return keys;
  for (const auto& e : *entries) {
    if (auto key = usable(e)) keys.insert_or_assign(e.kid, std::move(*key));
  }
  return keys;
}

}  // namespace orvel::auth
