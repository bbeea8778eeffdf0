#include "model/records.hpp"

#include <array>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/memory.hpp"

namespace orvel::model {

namespace bj = boost::json;
using json::Writer;

// Every record's JSON form is one table of fields: the member's key, and how its value is
// read and written. The encoder writes the fields in table order, the decoder looks a
// member's name up among the table's keys, so a key is spelled once and both directions
// agree on it by construction.

namespace {

// ---- Values: how each kind of member reads, writes and counts as empty

Status decodeValue(const bj::value& m, std::string& v, std::string_view where) {
  return json::readText(m, v, where);
}
Status decodeValue(const bj::value& m, std::int64_t& v, std::string_view where) {
  return json::readInt(m, v, where);
}
Status decodeValue(const bj::value& m, double& v, std::string_view where) {
  return json::readFloat(m, v, where);
}
Status decodeValue(const bj::value& m, bool& v, std::string_view where) {
  return json::readBool(m, v, where);
}
Status decodeValue(const bj::value& m, std::map<std::string, std::string>& v,
                   std::string_view where) {
  return json::readTextMap(m, v, where);
}
Status decodeValue(const bj::value& m, List<std::string>& v, std::string_view where) {
  return json::readTextList(m, v, where);
}
// A list of records is just "list" in messages, wherever it is read.
template <class T>
Status decodeValue(const bj::value& m, List<T>& v, std::string_view) {
  return read(m, v);
}

// A report's lists and maps: null or an absent member leaves them absent, so they write
// as null again; anything else reads as it does for any list or map.
template <class T>
Status decodeValue(const bj::value& m, Nullable<std::vector<T>>& v, std::string_view where) {
  List<T> l;
  if (auto st = decodeValue(m, l, where); !st) return st;
  v = l ? Nullable<std::vector<T>>(std::move(*l)) : Nullable<std::vector<T>>::absent();
  return {};
}
Status decodeValue(const bj::value& m, Nullable<std::map<std::string, std::int64_t>>& v,
                   std::string_view where) {
  // Members of a repeated map add to the earlier ones.
  using Counts = std::map<std::string, std::int64_t>;
  std::optional<Counts> held;
  if (!v.isAbsent()) held = std::move(static_cast<Counts&>(v));
  if (auto st = json::readIntMap(m, held, where); !st) return st;
  v = held ? Nullable<Counts>(std::move(*held)) : Nullable<Counts>::absent();
  return {};
}
// A record inside a record: null removes it, an object merges into what is there. A
// refused one leaves the record as it was.
template <class T>
Status decodeValue(const bj::value& m, std::optional<T>& v, std::string_view) {
  if (m.is_null()) {
    v.reset();
    return {};
  }
  T inner = v.value_or(T{});
  if (auto st = read(m, inner); !st) return st;
  v = std::move(inner);
  return {};
}

void encodeValue(Writer& w, const std::string& v) {
  w.string(v);
}
void encodeValue(Writer& w, std::int64_t v) {
  w.integer(v);
}
void encodeValue(Writer& w, double v) {
  w.number(v);
}
void encodeValue(Writer& w, bool v) {
  w.boolean(v);
}
template <class T>
void encodeValue(Writer& w, const T& record) {
  write(w, record);
}
template <class V>
void encodeValue(Writer& w, const std::map<std::string, V>& m) {
  w.beginObject();
  for (const auto& [k, v] : m) {
    w.key(k);
    encodeValue(w, v);
  }
  w.endObject();
}
template <class T>
void encodeItems(Writer& w, const std::vector<T>& items) {
  w.beginArray();
  for (const auto& e : items) encodeValue(w, e);
  w.endArray();
}
template <class T>
void encodeValue(Writer& w, const List<T>& l) {
  if (!l) return w.null();
  encodeItems(w, *l);
}
template <class T>
void encodeValue(Writer& w, const Nullable<std::vector<T>>& l) {
  if (l.isAbsent()) return w.null();
  encodeItems(w, l);
}
void encodeValue(Writer& w, const Nullable<std::map<std::string, std::int64_t>>& m) {
  if (m.isAbsent()) return w.null();
  encodeValue(w, static_cast<const std::map<std::string, std::int64_t>&>(m));
}
template <class T>
void encodeValue(Writer& w, const std::optional<T>& v) {
  if (!v) return w.null();
  encodeValue(w, *v);
}

// What "omitted when empty" leaves out.
bool isEmpty(const std::string& v) {
  return v.empty();
}
bool isEmpty(std::int64_t v) {
  return v == 0;
}
bool isEmpty(const std::map<std::string, std::string>& v) {
  return v.empty();
}
template <class T>
bool isEmpty(const List<T>& v) {
  return !v || v->empty();
}
template <class T>
bool isEmpty(const std::optional<T>& v) {
  return !v;
}

// ---- Fields

// How one member of a record R is read (where names it in messages) and written under
// its key. Plain function pointers: a table of them is a constant.
template <class R>
struct Access {
  Status (*read)(const bj::value& m, R& record, std::string_view where);
  void (*write)(Writer& w, std::string_view key, const R& record);
};

template <class R>
struct Field {
  std::string_view key;
  Access<R> access;
};

template <class>
struct MemberPointer;
template <class R, class T>
struct MemberPointer<T R::*> {
  using Record = R;
};

template <auto M, bool OmitEmpty>
struct MemberAccess {
  using R = typename MemberPointer<decltype(M)>::Record;
  static Status read(const bj::value& m, R& record, std::string_view where) {
    return decodeValue(m, record.*M, where);
  }
  static void write(Writer& w, std::string_view key, const R& record) {
    if constexpr (OmitEmpty) {
      if (isEmpty(record.*M)) return;
    }
    w.key(key);
    encodeValue(w, record.*M);
  }
};

// A member always written, null or empty as it is.
template <auto M>
constexpr Access<typename MemberAccess<M, false>::R> kMember{MemberAccess<M, false>::read,
                                                             MemberAccess<M, false>::write};
// A member left out when empty ("", 0, no entries, absent).
template <auto M>
constexpr Access<typename MemberAccess<M, true>::R> kOmitEmpty{MemberAccess<M, true>::read,
                                                               MemberAccess<M, true>::write};

// A record's JSON form: its name in messages and its fields in written order.
template <class R, std::size_t N>
struct Form {
  std::string_view name;
  std::array<Field<R>, N> fields;
};

template <class R, std::size_t N>
constexpr Form<R, N> form(std::string_view name, const Field<R> (&fields)[N]) {
  return {name, std::to_array(fields)};
}

// The keys of a form, as the member matcher takes them.
template <const auto& F>
constexpr auto kKeys = [] {
  std::array<std::string_view, F.fields.size()> keys{};
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = F.fields[i].key;
  return keys;
}();

// "Record.key" for each field, the name messages give it, built once at compile time:
// all of them in one block of text, and views into it.
template <class R, std::size_t N>
constexpr std::size_t whereLength(const Form<R, N>& f, std::size_t i) {
  return f.name.size() + 1 + f.fields[i].key.size();
}

template <const auto& F>
constexpr auto kWhereText = [] {
  constexpr std::size_t kSize = [] {
    std::size_t total = 0;
    for (std::size_t i = 0; i < F.fields.size(); ++i) total += whereLength(F, i);
    return total;
  }();
  std::array<char, kSize> text{};
  std::size_t at = 0;
  for (const auto& f : F.fields) {
    for (char c : F.name) text[at++] = c;
    text[at++] = '.';
    for (char c : f.key) text[at++] = c;
  }
  return text;
}();

template <const auto& F>
constexpr auto kWheres = [] {
  std::array<std::string_view, F.fields.size()> wheres{};
  const char* at = kWhereText<F>.data();
  for (std::size_t i = 0; i < wheres.size(); ++i) {
    wheres[i] = std::string_view(at, whereLength(F, i));
    at += wheres[i].size();
  }
  return wheres;
}();

// The field as a constant: its writer is a direct call the compiler can inline and its
// key an immediate, as if written out by hand. The encoder feeds the log writer and
// every batch upload.
template <const auto& F, std::size_t I, class R>
void writeField(Writer& w, const R& record) {
  constexpr Field<R> kField = F.fields[I];
  kField.access.write(w, kField.key, record);
}

template <const auto& F, class R, std::size_t... I>
void writeEach(Writer& w, const R& record, std::index_sequence<I...>) {
  (writeField<F, I>(w, record), ...);
}

template <const auto& F, class R>
void writeFields(Writer& w, const R& record) {
  w.beginObject();
  writeEach<F>(w, record, std::make_index_sequence<F.fields.size()>{});
  w.endObject();
}

// Exact then case-insensitive member match, later duplicates win, unknown members
// ignored, null leaves the record as it is.
template <const auto& F, class R>
Status readFields(const bj::value& v, R& out) {
  return json::readObject(v, kKeys<F>, F.name, [&](int i, const bj::value& m) -> Status {
    const auto at = static_cast<std::size_t>(i);
    return F.fields[at].access.read(m, out, kWheres<F>[at]);
  });
}

// ---- The records

constexpr Field<Target> kTargetFields[] = {
    {"id", kMember<&Target::ID>},
    {"url", kMember<&Target::URL>},
    {"kind", kMember<&Target::Kind>},
};
constexpr auto kTarget = form("Target", kTargetFields);

constexpr Field<Measurement> kMeasurementFields[] = {
    {"owner", kMember<&Measurement::Owner>},
    {"id", kMember<&Measurement::ID>},
    {"name", kMember<&Measurement::Name>},
    {"enabled", kMember<&Measurement::Enabled>},
    {"intervalSeconds", kMember<&Measurement::IntervalSeconds>},
    {"targets", kMember<&Measurement::Targets>},
};
constexpr auto kMeasurement = form("Measurement", kMeasurementFields);

constexpr Field<Observation> kObservationFields[] = {
    {"timestampMs", kMember<&Observation::TimestampMs>},
    {"source", kMember<&Observation::Source>},
    {"batchId", kOmitEmpty<&Observation::BatchID>},
    {"targetId", kMember<&Observation::TargetID>},
    {"targetKind", kOmitEmpty<&Observation::TargetKind>},
    {"url", kMember<&Observation::URL>},
    {"finalUrl", kOmitEmpty<&Observation::FinalURL>},
    {"status", kOmitEmpty<&Observation::Status>},
    {"error", kOmitEmpty<&Observation::Error>},
    {"ttfbMs", kOmitEmpty<&Observation::TTFBMs>},
    {"totalMs", kOmitEmpty<&Observation::TotalMs>},
    {"dnsMs", kOmitEmpty<&Observation::DNSMs>},
    {"connectMs", kOmitEmpty<&Observation::ConnectMs>},
    {"tlsMs", kOmitEmpty<&Observation::TLSMs>},
    {"bytes", kOmitEmpty<&Observation::Bytes>},
    {"cache", kOmitEmpty<&Observation::Cache>},
    {"headers", kOmitEmpty<&Observation::Headers>},
    {"httpVersion", kOmitEmpty<&Observation::HTTPVersion>},
    {"remoteIp", kOmitEmpty<&Observation::RemoteIP>},
    {"tlsVersion", kOmitEmpty<&Observation::TLSVersion>},
    {"certNotAfterMs", kOmitEmpty<&Observation::CertNotAfterMs>},
};
constexpr auto kObservation = form("Observation", kObservationFields);

constexpr Field<Batch> kBatchFields[] = {
    {"id", kMember<&Batch::ID>},
    {"source", kMember<&Batch::Source>},
    {"timestampMs", kMember<&Batch::TimestampMs>},
    {"expectedCount", kMember<&Batch::ExpectedCount>},
    {"observations", kMember<&Batch::Observations>},
};
constexpr auto kBatch = form("Batch", kBatchFields);

constexpr Field<BatchQuality> kBatchQualityFields[] = {
    {"id", kMember<&BatchQuality::ID>},
    {"source", kMember<&BatchQuality::Source>},
    {"expectedCount", kMember<&BatchQuality::ExpectedCount>},
    {"observedCount", kMember<&BatchQuality::ObservedCount>},
    {"coveragePct", kMember<&BatchQuality::CoveragePct>},
    {"missingCount", kMember<&BatchQuality::MissingCount>},
};
constexpr auto kBatchQuality = form("BatchQuality", kBatchQualityFields);

constexpr Field<TrustBinding> kTrustBindingFields[] = {
    {"id", kMember<&TrustBinding::ID>},
    {"issuer", kMember<&TrustBinding::Issuer>},
    {"projectOwner", kMember<&TrustBinding::ProjectOwner>},
    {"project", kMember<&TrustBinding::Project>},
    {"assemblyLineIds", kMember<&TrustBinding::AssemblyLineIDs>},
    {"stationIds", kOmitEmpty<&TrustBinding::StationIDs>},
    {"measurementIds", kMember<&TrustBinding::MeasurementIDs>},
    {"scopes", kMember<&TrustBinding::Scopes>},
};
constexpr auto kTrustBinding = form("TrustBinding", kTrustBindingFields);

constexpr Field<SlowTarget> kSlowTargetFields[] = {
    {"url", kMember<&SlowTarget::URL>},
    {"ttfbMs", kMember<&SlowTarget::TTFBMs>},
};
constexpr auto kSlowTarget = form("SlowTarget", kSlowTargetFields);

constexpr Field<CertificateExpiry> kCertificateExpiryFields[] = {
    {"url", kMember<&CertificateExpiry::URL>},
    {"notAfter", kMember<&CertificateExpiry::NotAfter>},
    {"daysLeft", kMember<&CertificateExpiry::DaysLeft>},
};
constexpr auto kCertificateExpiry = form("CertificateExpiry", kCertificateExpiryFields);

constexpr Field<Report> kReportFields[] = {
    {"owner", kMember<&Report::Owner>},
    {"measurementId", kMember<&Report::MeasurementID>},
    {"from", kMember<&Report::From>},
    {"to", kMember<&Report::To>},
    {"generatedAt", kMember<&Report::GeneratedAt>},
    {"samples", kMember<&Report::Samples>},
    {"availabilityPct", kMember<&Report::AvailabilityPct>},
    {"statusCounts", kMember<&Report::StatusCounts>},
    {"timeouts", kMember<&Report::Timeouts>},
    {"serverErrors", kMember<&Report::ServerErrors>},
    {"ttfbMedianMs", kMember<&Report::TTFBMedianMs>},
    {"ttfbP90Ms", kMember<&Report::TTFBP90Ms>},
    {"cacheHits", kMember<&Report::CacheHits>},
    {"cacheMisses", kMember<&Report::CacheMisses>},
    {"cacheUnknown", kMember<&Report::CacheUnknown>},
    {"affectedUrls", kMember<&Report::AffectedURLs>},
    {"slowest", kMember<&Report::Slowest>},
    {"latestBatch", kOmitEmpty<&Report::LatestBatch>},
    {"dataQuality", kMember<&Report::DataQuality>},
    {"executiveSummary", kMember<&Report::ExecutiveSummary>},
    {"certificates", kMember<&Report::Certificates>},
};
constexpr auto kReport = form("Report", kReportFields);

// The batch's list of observations: the array that readFirst takes out of the tree.
constexpr std::size_t kObservationsField = [] {
  std::size_t i = 0;
  while (kBatch.fields[i].key != "observations") ++i;
  return i;
}();

// Reads each taken list as read(List<Observation>) would: element by element in place,
// the first refused element deciding the whole list.
class ObservationLists final : public json::ElementSink {
 public:
  struct Taken {
    std::vector<Observation> items;
    Status status;
  };

  explicit ObservationLists(std::size_t textBytes) : textBytes_(textBytes) {}

  bool takes(std::string_view name) override {
    return json::matchKey(name, kKeys<kBatch>) == static_cast<int>(kObservationsField);
  }
  // Only the last list can become the batch's (a later member replaces an earlier one):
  // an earlier list keeps just whether it was refused. The first list gets room for as
  // many records as the text could hold at the size the encoder writes them, so it does
  // not move its records as it grows; room never filled is only address space. Lists of
  // smaller elements, and later lists, grow as usual.
  void begin() override {
    if (!taken_.empty()) std::vector<Observation>().swap(taken_.back().items);
    auto& items = taken_.emplace_back().items;
    if (taken_.size() == 1) reserveLarge(items, textBytes_ / kEncodedBytes + 1);
  }
  void element(const bj::value& element) override {
    Taken& list = taken_.back();
    if (!list.status) return;
    list.status = read(element, list.items.emplace_back());
  }

  // The lists in document order.
  Taken& next() { return taken_[used_++]; }

 private:
  // An encoded observation has at least its instant, source, target and URL: 150 bytes
  // and more.
  static constexpr std::size_t kEncodedBytes = 128;
  std::size_t textBytes_;
  std::deque<Taken> taken_;
  std::size_t used_ = 0;
};

}  // namespace

Status readFirst(std::string_view text, Batch& out) {
  ObservationLists lists(text.size());
  auto doc = json::parseFirst(text, lists);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return read(*doc, out);  // nothing was taken
  // The batch's members in document order, as readFields reads them; each array of
  // observations is the list that was read from it (it stays empty in the tree).
  return json::readObject(*doc, kKeys<kBatch>, kBatch.name,
                          [&](int i, const bj::value& m) -> Status {
                            const auto at = static_cast<std::size_t>(i);
                            if (at == kObservationsField && m.is_array()) {
                              auto& taken = lists.next();
                              if (!taken.status) return taken.status;
                              out.Observations = std::move(taken.items);
                              return {};
                            }
                            return kBatch.fields[at].access.read(m, out, kWheres<kBatch>[at]);
                          });
}

void write(Writer& w, const Target& v) {
  writeFields<kTarget>(w, v);
}
void write(Writer& w, const Measurement& v) {
  writeFields<kMeasurement>(w, v);
}
void write(Writer& w, const Observation& v) {
  writeFields<kObservation>(w, v);
}
void write(Writer& w, const Batch& v) {
  writeFields<kBatch>(w, v);
}
void write(Writer& w, const BatchQuality& v) {
  writeFields<kBatchQuality>(w, v);
}
void write(Writer& w, const TrustBinding& v) {
  writeFields<kTrustBinding>(w, v);
}
void write(Writer& w, const SlowTarget& v) {
  writeFields<kSlowTarget>(w, v);
}
void write(Writer& w, const CertificateExpiry& v) {
  writeFields<kCertificateExpiry>(w, v);
}
void write(Writer& w, const Report& v) {
  writeFields<kReport>(w, v);
}

Status read(const bj::value& v, Target& out) {
  return readFields<kTarget>(v, out);
}
Status read(const bj::value& v, Measurement& out) {
  return readFields<kMeasurement>(v, out);
}
Status read(const bj::value& v, Observation& out) {
  return readFields<kObservation>(v, out);
}
Status read(const bj::value& v, Batch& out) {
  return readFields<kBatch>(v, out);
}
Status read(const bj::value& v, BatchQuality& out) {
  return readFields<kBatchQuality>(v, out);
}
Status read(const bj::value& v, TrustBinding& out) {
  return readFields<kTrustBinding>(v, out);
}
Status read(const bj::value& v, SlowTarget& out) {
  return readFields<kSlowTarget>(v, out);
}
Status read(const bj::value& v, CertificateExpiry& out) {
  return readFields<kCertificateExpiry>(v, out);
}
Status read(const bj::value& v, Report& out) {
  // A report read from JSON has the lists and maps that arrived, no more: what the
  // answer leaves out stays absent rather than taking the built report's empty forms.
  if (v.is_object()) {
    out.StatusCounts = decltype(out.StatusCounts)::absent();
    out.AffectedURLs = decltype(out.AffectedURLs)::absent();
    out.Slowest = decltype(out.Slowest)::absent();
    out.DataQuality = decltype(out.DataQuality)::absent();
    out.Certificates = decltype(out.Certificates)::absent();
  }
  return readFields<kReport>(v, out);
}

}  // namespace orvel::model
