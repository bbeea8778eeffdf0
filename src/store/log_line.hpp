#pragma once

// A fast reader for log lines in the exact form the log writer produces: compact JSON,
// members in the record's declared order, texts of printable ASCII without escapes,
// integers in plain form. It answers only what it can decide exactly as the strict
// reader (the JSON tree plus model::read) would; every other line goes to the strict
// reader. Nothing here allocates.

#include <emmintrin.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "model/records.hpp"

namespace orvel::store {

// What a report reads of one observation. The views point into the line or the record
// that produced them and live as long as it does.
struct ObservationFacts {
  std::int64_t TimestampMs = 0;
  std::int64_t Status = 0;
  std::int64_t TTFBMs = 0;
  std::int64_t CertNotAfterMs = 0;
  std::string_view URL;
  std::string_view Error;
  std::string_view Cache;
};

inline ObservationFacts factsOf(const model::Observation& o) {
  return {o.TimestampMs, o.Status, o.TTFBMs, o.CertNotAfterMs, o.URL, o.Error, o.Cache};
}

namespace logline {

// The members of an observation in the order the writer writes them.
enum Field : int {
  kTimestampMs,
  kSource,
  kBatchID,
  kTargetID,
  kTargetKind,
  kURL,
  kFinalURL,
  kStatus,
  kError,
  kTTFBMs,
  kTotalMs,
  kDNSMs,
  kConnectMs,
  kTLSMs,
  kBytes,
  kCache,
  kHeaders,
  kHTTPVersion,
  kRemoteIP,
  kTLSVersion,
  kCertNotAfterMs,
  kFieldCount
};

inline constexpr std::string_view kNames[kFieldCount] = {
    "timestampMs", "source",     "batchId",       "targetId", "targetKind", "url",
    "finalUrl",    "status",     "error",         "ttfbMs",   "totalMs",    "dnsMs",
    "connectMs",   "tlsMs",      "bytes",         "cache",    "headers",    "httpVersion",
    "remoteIp",    "tlsVersion", "certNotAfterMs"};

constexpr bool isInteger(int f) {
  return f == kTimestampMs || f == kStatus || (f >= kTTFBMs && f <= kBytes) || f == kCertNotAfterMs;
}

// The members of one line. Absent members read as the empty record has them.
struct Fields {
  std::int64_t ints[kFieldCount] = {};
  std::string_view texts[kFieldCount];  // for headers: the object, braces included
};

// A string of printable ASCII without escapes, starting at the opening quote at p. On
// success p is past the closing quote. Anything else (an escape, a control character, a
// byte of a multi-byte character, no closing quote) is left to the strict reader.
inline bool plainString(const char*& p, const char* end, std::string_view& out) {
  const char* s = p + 1;
  const char* c = s;
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - c >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c));
    // Signed compare: below 0x20 catches control characters and every byte >= 0x80.
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmplt_epi8(v, space));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) {
      c += __builtin_ctz(static_cast<unsigned>(mask));
      break;
    }
    c += 16;
  }
  for (; c < end; ++c) {
    const auto b = static_cast<unsigned char>(*c);
    if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
  }
  if (c == end || *c != '"') return false;
  out = std::string_view(s, static_cast<std::size_t>(c - s));
  p = c + 1;
  return true;
}

// An integer in plain form (no fraction, exponent, leading zero or "-0") of at most 18
// digits, which always fits 64 bits. On success p is past it.
inline bool plainInteger(const char*& p, const char* end, std::int64_t& out) {
  const char* c = p;
  const bool negative = c < end && *c == '-';
  if (negative) ++c;
  const char* digits = c;
  std::uint64_t v = 0;
  while (c < end && *c >= '0' && *c <= '9') {
    v = v * 10 + static_cast<std::uint64_t>(*c - '0');
    ++c;
  }
  const auto n = c - digits;
  if (n == 0 || n > 18 || (*digits == '0' && (n > 1 || negative))) return false;
  out = negative ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
  p = c;
  return true;
}

// The headers object: plain texts under plain names in strictly ascending order (as the
// writer emits a sorted map), so no name repeats.
inline bool plainHeaders(const char*& p, const char* end, std::string_view& out) {
  const char* start = p;
  if (p == end || *p != '{') return false;
  ++p;
  if (p < end && *p == '}') {
    out = std::string_view(start, 2);
    ++p;
    return true;
  }
  std::string_view previous;
  bool first = true;
  for (;;) {
    std::string_view name, value;
    if (p == end || *p != '"' || !plainString(p, end, name)) return false;
    if (!first && !(previous < name)) return false;
    if (p == end || *p != ':') return false;
    ++p;
    if (p == end || *p != '"' || !plainString(p, end, value)) return false;
    previous = name;
    first = false;
    if (p == end) return false;
    if (*p == '}') {
      ++p;
      out = std::string_view(start, static_cast<std::size_t>(p - start));
      return true;
    }
    if (*p != ',') return false;
    ++p;
  }
}

// Reads a line of the writer's form. False means only "not decided here": the line may
// still be a valid observation for the strict reader.
inline bool readWriterForm(std::string_view line, Fields& f) {
  const char* p = line.data();
  const char* end = p + line.size();
  if (end - p < 2 || *p != '{') return false;
  ++p;
  if (*p == '}') return p + 1 == end;
  int next = 0;  // members come in declared order, each at most once
  for (;;) {
    std::string_view name;
    if (*p != '"' || !plainString(p, end, name)) return false;
    int i = next;
    while (i < kFieldCount && kNames[i] != name) ++i;
    if (i == kFieldCount || p == end || *p != ':') return false;
    ++p;
    if (i == kHeaders) {
      if (!plainHeaders(p, end, f.texts[i])) return false;
    } else if (isInteger(i)) {
      if (!plainInteger(p, end, f.ints[i])) return false;
    } else {
      if (p == end || *p != '"' || !plainString(p, end, f.texts[i])) return false;
    }
    next = i + 1;
    if (p == end) return false;
    if (*p == '}') return p + 1 == end;
    if (*p != ',' || ++p == end) return false;
  }
}

inline ObservationFacts factsOf(const Fields& f) {
  return {f.ints[kTimestampMs], f.ints[kStatus], f.ints[kTTFBMs], f.ints[kCertNotAfterMs],
          f.texts[kURL],        f.texts[kError], f.texts[kCache]};
}

// The record the strict reader would decode from the same line.
inline void toObservation(const Fields& f, model::Observation& o) {
  o.TimestampMs = f.ints[kTimestampMs];
  o.Source = f.texts[kSource];
  o.BatchID = f.texts[kBatchID];
  o.TargetID = f.texts[kTargetID];
  o.TargetKind = f.texts[kTargetKind];
  o.URL = f.texts[kURL];
  o.FinalURL = f.texts[kFinalURL];
  o.Status = f.ints[kStatus];
  o.Error = f.texts[kError];
  o.TTFBMs = f.ints[kTTFBMs];
  o.TotalMs = f.ints[kTotalMs];
  o.DNSMs = f.ints[kDNSMs];
  o.ConnectMs = f.ints[kConnectMs];
  o.TLSMs = f.ints[kTLSMs];
  o.Bytes = f.ints[kBytes];
  o.Cache = f.texts[kCache];
  o.HTTPVersion = f.texts[kHTTPVersion];
  o.RemoteIP = f.texts[kRemoteIP];
  o.TLSVersion = f.texts[kTLSVersion];
  o.CertNotAfterMs = f.ints[kCertNotAfterMs];
  // Already checked by plainHeaders: pairs of plain texts, names ascending.
  const std::string_view h = f.texts[kHeaders];
  if (h.size() <= 2) return;
  const char* p = h.data() + 1;
  const char* end = h.data() + h.size();
  while (p < end && *p == '"') {
    std::string_view name, value;
    plainString(p, end, name);
    ++p;  // ':'
    plainString(p, end, value);
    o.Headers.emplace_hint(o.Headers.end(), name, value);
    ++p;  // ',' or '}'
  }
}

namespace detail {

constexpr bool jsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Whether the member name that ends with the quote at q could map to "timestampMs" for
// the strict reader, which matches names exactly and then without regard to case (with
// U+017F folding onto s). Such a name has 11 characters; written with escapes or long s
// it still ends within 32 bytes of the quote, so a name whose last 32 bytes hold no
// escape and no byte above ASCII must be exactly those 11 letters in some case.
inline bool mayNameTimestamp(const char* lineBegin, const char* q) {
  const char* from = q - lineBegin > 32 ? q - 32 : lineBegin;
  for (const char* c = from; c < q; ++c) {
    if (*c == '\\' || static_cast<unsigned char>(*c) >= 0x80) return true;
  }
  if (q - lineBegin < 12 || q[-12] != '"') return false;
  constexpr std::string_view kFolded = "timestampms";
  for (std::size_t i = 0; i < kFolded.size(); ++i) {
    char c = q[-11 + static_cast<std::ptrdiff_t>(i)];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != kFolded[i]) return false;
  }
  return true;
}

}  // namespace detail

// True only when no reading of the line yields an observation inside [lo, hi): the
// line starts as the writer starts it, with a plain timestamp outside the window, and no
// later member anywhere in it could name the timestamp again. Whether the rest of the
// line is valid does not matter, since an invalid line is passed over as well. Costs a
// scan for colons instead of a decode.
inline bool outsideAtSight(std::string_view line, std::int64_t lo, std::int64_t hi) {
  constexpr std::string_view kHead = "{\"timestampMs\":";
  if (!line.starts_with(kHead)) return false;
  const char* begin = line.data();
  const char* end = begin + line.size();
  const char* p = begin + kHead.size();
  std::int64_t t = 0;
  if (!plainInteger(p, end, t) || p == end || (*p != ',' && *p != '}')) return false;
  if (t >= lo && t < hi) return false;
  // Every member name is followed by a colon; look at what ends before each colon. The
  // colons are found 16 bytes at a time.
  const auto checkColon = [&](const char* c) {
    const char* q = c;
    while (q > p && detail::jsonSpace(q[-1])) --q;
    if (q - p < 2 || q[-1] != '"') return true;
    --q;  // the quote that would close a name
    // The name's last character must fold onto s: written as s, S, U+017F (a byte
    // above ASCII), or an escape ending in 3 (\u0073, \u0053) or f (\u017f).
    const auto last = static_cast<unsigned char>(q[-1]);
    if (last < 0x80 && last != '\\' && last != 's' && last != 'S' && last != '3' && last != 'f' &&
        last != 'F') {
      return true;
    }
    return !detail::mayNameTimestamp(begin, q);
  };
  const char* c = p;
  const __m128i colon = _mm_set1_epi8(':');
  for (; end - c >= 16; c += 16) {
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c)), colon)));
    while (mask != 0) {
      if (!checkColon(c + __builtin_ctz(mask))) return false;
      mask &= mask - 1;
    }
  }
  for (; c < end; ++c) {
    if (*c == ':' && !checkColon(c)) return false;
  }
  return true;
}

}  // namespace logline
}  // namespace orvel::store
