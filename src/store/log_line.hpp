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

inline ObservationFacts factsOf(const model::Observation& observation) {
  return {observation.TimestampMs,    observation.Status, observation.TTFBMs,
          observation.CertNotAfterMs, observation.URL,    observation.Error,
          observation.Cache};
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

constexpr bool isInteger(int field) {
  return field == kTimestampMs || field == kStatus || (field >= kTTFBMs && field <= kBytes) ||
         field == kCertNotAfterMs;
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
  const char* start = p + 1;
  const char* cursor = start;
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - cursor >= 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cursor));
    // Signed compare: below 0x20 catches control characters and every byte >= 0x80.
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)),
                     _mm_cmplt_epi8(chunk, space));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) {
      cursor += __builtin_ctz(static_cast<unsigned>(mask));
      break;
    }
    cursor += 16;
  }
  for (; cursor < end; ++cursor) {
    const auto byte = static_cast<unsigned char>(*cursor);
    if (byte == '"' || byte == '\\' || byte < 0x20 || byte >= 0x80) break;
  }
  if (cursor == end || *cursor != '"') return false;
  out = std::string_view(start, static_cast<std::size_t>(cursor - start));
  p = cursor + 1;
  return true;
}

// An integer in plain form (no fraction, exponent, leading zero or "-0") of at most 18
// digits, which always fits 64 bits. On success p is past it.
inline bool plainInteger(const char*& p, const char* end, std::int64_t& out) {
  const char* cursor = p;
  const bool negative = cursor < end && *cursor == '-';
  if (negative) ++cursor;
  const char* digits = cursor;
  std::uint64_t magnitude = 0;
  while (cursor < end && *cursor >= '0' && *cursor <= '9') {
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(*cursor - '0');
    ++cursor;
  }
  const auto n = cursor - digits;
  if (n == 0 || n > 18 || (*digits == '0' && (n > 1 || negative))) return false;
  out = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
  p = cursor;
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
inline bool readWriterForm(std::string_view line, Fields& fields) {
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
      if (!plainHeaders(p, end, fields.texts[i])) return false;
    } else if (isInteger(i)) {
      if (!plainInteger(p, end, fields.ints[i])) return false;
    } else {
      if (p == end || *p != '"' || !plainString(p, end, fields.texts[i])) return false;
    }
    next = i + 1;
    if (p == end) return false;
    if (*p == '}') return p + 1 == end;
    if (*p != ',' || ++p == end) return false;
  }
}

inline ObservationFacts factsOf(const Fields& fields) {
  return {fields.ints[kTimestampMs],    fields.ints[kStatus], fields.ints[kTTFBMs],
          fields.ints[kCertNotAfterMs], fields.texts[kURL],   fields.texts[kError],
          fields.texts[kCache]};
}

// The record the strict reader would decode from the same line.
inline void toObservation(const Fields& fields, model::Observation& observation) {
  observation.TimestampMs = fields.ints[kTimestampMs];
  observation.Source = fields.texts[kSource];
  observation.BatchID = fields.texts[kBatchID];
  observation.TargetID = fields.texts[kTargetID];
  observation.TargetKind = fields.texts[kTargetKind];
  observation.URL = fields.texts[kURL];
  observation.FinalURL = fields.texts[kFinalURL];
  observation.Status = fields.ints[kStatus];
  observation.Error = fields.texts[kError];
  observation.TTFBMs = fields.ints[kTTFBMs];
  observation.TotalMs = fields.ints[kTotalMs];
  observation.DNSMs = fields.ints[kDNSMs];
  observation.ConnectMs = fields.ints[kConnectMs];
  observation.TLSMs = fields.ints[kTLSMs];
  observation.Bytes = fields.ints[kBytes];
  observation.Cache = fields.texts[kCache];
  observation.HTTPVersion = fields.texts[kHTTPVersion];
  observation.RemoteIP = fields.texts[kRemoteIP];
  observation.TLSVersion = fields.texts[kTLSVersion];
  observation.CertNotAfterMs = fields.ints[kCertNotAfterMs];
  // Already checked by plainHeaders: pairs of plain texts, names ascending.
  const std::string_view headers = fields.texts[kHeaders];
  if (headers.size() <= 2) return;
  const char* p = headers.data() + 1;
  const char* end = headers.data() + headers.size();
  while (p < end && *p == '"') {
    std::string_view name, value;
    plainString(p, end, name);
    ++p;  // ':'
    plainString(p, end, value);
    observation.Headers.emplace_hint(observation.Headers.end(), name, value);
    ++p;  // ',' or '}'
  }
}

namespace detail {

constexpr bool jsonSpace(char byte) {
  return byte == ' ' || byte == '\t' || byte == '\r' || byte == '\n';
}

// Whether the member name that ends with the quote at nameEnd could map to "timestampMs" for
// the strict reader, which matches names exactly and then without regard to case (with
// U+017F folding onto s). Such a name has 11 characters; written with escapes or long s
// it still ends within 32 bytes of the quote, so a name whose last 32 bytes hold no
// escape and no byte above ASCII must be exactly those 11 letters in some case.
inline bool mayNameTimestamp(const char* lineBegin, const char* nameEnd) {
  const char* from = nameEnd - lineBegin > 32 ? nameEnd - 32 : lineBegin;
  for (const char* cursor = from; cursor < nameEnd; ++cursor) {
    if (*cursor == '\\' || static_cast<unsigned char>(*cursor) >= 0x80) return true;
  }
  if (nameEnd - lineBegin < 12 || nameEnd[-12] != '"') return false;
  constexpr std::string_view kFolded = "timestampms";
  for (std::size_t i = 0; i < kFolded.size(); ++i) {
    char letter = nameEnd[-11 + static_cast<std::ptrdiff_t>(i)];
    if (letter >= 'A' && letter <= 'Z') letter = static_cast<char>(letter + 32);
    if (letter != kFolded[i]) return false;
  }
  return true;
}

}  // namespace detail

// True only when no reading of the line yields an observation inside [fromMs, toMs): the
// line starts as the writer starts it, with a plain timestamp outside the window, and no
// later member anywhere in it could name the timestamp again. Whether the rest of the
// line is valid does not matter, since an invalid line is passed over as well. Costs a
// scan for colons instead of a decode.
inline bool outsideAtSight(std::string_view line, std::int64_t fromMs, std::int64_t toMs) {
  constexpr std::string_view kHead = "{\"timestampMs\":";
  if (!line.starts_with(kHead)) return false;
  const char* begin = line.data();
  const char* end = begin + line.size();
  const char* p = begin + kHead.size();
  std::int64_t timestamp = 0;
  if (!plainInteger(p, end, timestamp) || p == end || (*p != ',' && *p != '}')) return false;
  if (timestamp >= fromMs && timestamp < toMs) return false;
  // Every member name is followed by a colon; look at what ends before each colon. The
  // colons are found 16 bytes at a time.
  const auto checkColon = [&](const char* at) {
    const char* nameEnd = at;
    while (nameEnd > p && detail::jsonSpace(nameEnd[-1])) --nameEnd;
    if (nameEnd - p < 2 || nameEnd[-1] != '"') return true;
    --nameEnd;  // the quote that would close a name
    // The name's last character must fold onto s: written as s, S, U+017F (a byte
    // above ASCII), or an escape ending in 3 (\u0073, \u0053) or f (\u017f).
    const auto last = static_cast<unsigned char>(nameEnd[-1]);
    if (last < 0x80 && last != '\\' && last != 's' && last != 'S' && last != '3' && last != 'f' &&
        last != 'F') {
      return true;
    }
    return !detail::mayNameTimestamp(begin, nameEnd);
  };
  const char* cursor = p;
  const __m128i colon = _mm_set1_epi8(':');
  for (; end - cursor >= 16; cursor += 16) {
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cursor)), colon)));
    while (mask != 0) {
      if (!checkColon(cursor + __builtin_ctz(mask))) return false;
      mask &= mask - 1;
    }
  }
  for (; cursor < end; ++cursor) {
    if (*cursor == ':' && !checkColon(cursor)) return false;
  }
  return true;
}

}  // namespace logline
}  // namespace orvel::store
