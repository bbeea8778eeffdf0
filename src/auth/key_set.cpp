#include "auth/key_set.hpp"

#include "json/reader.hpp"
#include "util/quote.hpp"

namespace orvel::auth {

KeySet::KeySet(std::string url, KeySetFetch fetch, MonotonicClock now, KeySetTexts texts,
               ReadKeySet read)
    : url_(std::move(url)),
      fetch_(std::move(fetch)),
      now_(std::move(now)),
      texts_(texts),
      read_(read) {}

Result<PublicKey> KeySet::key(std::stop_token cancel, std::string_view kid) {
  std::lock_guard lock(mu_);
  if (auto it = keys_.find(kid); it != keys_.end() && now_() - fetchedAt_ < kKeySetMaxAge) {
    return it->second;
  }
  auto fresh = fetch(cancel);
  // A failed fetch leaves the set as it was; this token fails even if a stale copy of
  // its key is still held.
  if (!fresh) return std::unexpected(fresh.error());
  keys_ = std::move(*fresh);
  fetchedAt_ = now_();
  if (auto it = keys_.find(kid); it != keys_.end()) return it->second;
  return fail(std::string(texts_.unknownKey) + quote(kid));
}

Result<KeyMap> KeySet::fetch(const std::stop_token& cancel) const {
  auto answer = fetch_(cancel, url_);
  if (!answer) return std::unexpected(answer.error());
  if (answer->status != 200) {
    std::string_view head(answer->body);
    head = head.substr(0, kStatusBodyLimit);
    return fail(std::string(texts_.statusPrefix) + std::to_string(answer->status) + ": " +
                std::string(head));
  }
  auto document = json::parseFirst(answer->body);
  if (!document) return std::unexpected(document.error());
  return read_(*document);
}

}  // namespace orvel::auth
