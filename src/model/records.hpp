#pragma once

// The plain records that the store, the API, the probe, the reports and the client
// exchange, and their one JSON form. Field names follow the wire keys.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "util/error.hpp"

namespace orvel::model {

// A list that remembers whether it was ever received: absent lists are written as null.
template <class T>
using List = std::optional<std::vector<T>>;

template <class T>
const std::vector<T>& items(const List<T>& l) {
  static const std::vector<T> kEmpty;
  return l ? *l : kEmpty;
}

// A list or map that a record built here always carries (written as [] or {} when empty)
// but that a record read from JSON may have received as null or not at all: then it is
// absent and writes as null again, as it arrived. Anything put into it makes it present.
template <class C>
class Nullable : public C {
 public:
  using C::C;
  Nullable() = default;
  Nullable(C c) : C(std::move(c)) {}

  static Nullable absent() {
    Nullable n;
    n.absent_ = true;
    return n;
  }
  bool isAbsent() const { return absent_ && this->empty(); }

 private:
  bool absent_ = false;
};

struct Target {
  std::string ID;
  std::string URL;
  std::string Kind;
};

struct Measurement {
  std::string Owner;
  std::string ID;
  std::string Name;
  bool Enabled = false;
  std::int64_t IntervalSeconds = 0;
  List<Target> Targets;
};

struct Observation {
  std::int64_t TimestampMs = 0;
  std::string Source;
  std::string BatchID;
  std::string TargetID;
  std::string TargetKind;
  std::string URL;
  std::string FinalURL;
  std::int64_t Status = 0;
  std::string Error;
  std::int64_t TTFBMs = 0;
  std::int64_t TotalMs = 0;
  std::int64_t DNSMs = 0;
  std::int64_t ConnectMs = 0;
  std::int64_t TLSMs = 0;
  std::int64_t Bytes = 0;
  std::string Cache;
  std::map<std::string, std::string> Headers;
  // What carried the final response: "HTTP/1.1", "HTTP/2"; the peer's address (IPv6
  // without brackets); for https the negotiated TLS version and the expiry of the
  // server's leaf certificate in Unix milliseconds.
  std::string HTTPVersion;
  std::string RemoteIP;
  std::string TLSVersion;
  std::int64_t CertNotAfterMs = 0;
};

struct Batch {
  std::string ID;
  std::string Source;
  std::int64_t TimestampMs = 0;
  std::int64_t ExpectedCount = 0;
  List<Observation> Observations;
};

struct BatchQuality {
  std::string ID;
  std::string Source;
  std::int64_t ExpectedCount = 0;
  std::int64_t ObservedCount = 0;
  double CoveragePct = 0;
  std::int64_t MissingCount = 0;
};

struct TrustBinding {
  std::string ID;
  std::string Issuer;
  std::string ProjectOwner;
  std::string Project;
  List<std::string> AssemblyLineIDs;
  List<std::string> StationIDs;
  List<std::string> MeasurementIDs;
  List<std::string> Scopes;
};

struct SlowTarget {
  std::string URL;
  std::int64_t TTFBMs = 0;
};

// The latest known expiry of one URL's certificate, inside a report.
struct CertificateExpiry {
  std::string URL;
  std::string NotAfter;       // RFC 3339 in UTC with whole seconds
  std::int64_t DaysLeft = 0;  // whole days from generatedAt, rounded down
};

// A report built here carries every list and map; one read from JSON keeps those that
// arrived null or not at all absent.
struct Report {
  std::string Owner;
  std::string MeasurementID;
  std::string From;
  std::string To;
  std::string GeneratedAt;
  std::int64_t Samples = 0;
  double AvailabilityPct = 0;
  Nullable<std::map<std::string, std::int64_t>> StatusCounts;
  std::int64_t Timeouts = 0;
  std::int64_t ServerErrors = 0;
  std::int64_t TTFBMedianMs = 0;
  std::int64_t TTFBP90Ms = 0;
  std::int64_t CacheHits = 0;
  std::int64_t CacheMisses = 0;
  std::int64_t CacheUnknown = 0;
  Nullable<std::vector<std::string>> AffectedURLs;
  Nullable<std::vector<SlowTarget>> Slowest;
  std::optional<BatchQuality> LatestBatch;
  Nullable<std::vector<std::string>> DataQuality;
  std::string ExecutiveSummary;
  Nullable<std::vector<CertificateExpiry>> Certificates;
};

// Writing: members in declared order; "omitted when empty" fields left out when empty.
void write(json::Writer& w, const Target& v);
void write(json::Writer& w, const Measurement& v);
void write(json::Writer& w, const Observation& v);
void write(json::Writer& w, const Batch& v);
void write(json::Writer& w, const BatchQuality& v);
void write(json::Writer& w, const TrustBinding& v);
void write(json::Writer& w, const SlowTarget& v);
void write(json::Writer& w, const CertificateExpiry& v);
void write(json::Writer& w, const Report& v);

// Reading: exact then case-insensitive member match, unknown members ignored, strict types.
Status read(const boost::json::value& v, Target& out);
Status read(const boost::json::value& v, Measurement& out);
Status read(const boost::json::value& v, Observation& out);
Status read(const boost::json::value& v, Batch& out);
Status read(const boost::json::value& v, BatchQuality& out);
Status read(const boost::json::value& v, TrustBinding& out);
Status read(const boost::json::value& v, SlowTarget& out);
Status read(const boost::json::value& v, CertificateExpiry& out);
Status read(const boost::json::value& v, Report& out);

template <class T>
void write(json::Writer& w, const List<T>& l) {
  if (!l) {
    w.null();
    return;
  }
  w.beginArray();
  for (const auto& e : *l) write(w, e);
  w.endArray();
}

template <class T>
Status read(const boost::json::value& v, List<T>& out) {
  return json::readList(v, out, "list",
                        [](const boost::json::value& e, T& item) { return read(e, item); });
}

template <class T>
std::string encode(const T& v, json::Style style = json::Style::Compact) {
  json::Writer w(style);
  write(w, v);
  return w.take();
}

// Decodes the first complete JSON value of text into out (whatever follows is not
// examined): what parseFirst and then read give, error for error.
template <class T>
Status readFirst(std::string_view text, T& out) {
  auto doc = json::parseFirst(text);
  if (!doc) return std::unexpected(doc.error());
  return read(*doc, out);
}
// The same for a batch, with its observations read one by one as they are parsed: the
// batch never exists as one document tree beside its records.
Status readFirst(std::string_view text, Batch& out);

// Decodes text holding exactly one JSON value into a fresh record.
template <class T>
Result<T> decode(std::string_view text) {
  auto doc = json::parseOne(text);
  if (!doc) return std::unexpected(doc.error());
  T out{};
  if (auto st = read(*doc, out); !st) return std::unexpected(st.error());
  return out;
}

}  // namespace orvel::model
