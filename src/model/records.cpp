#include "model/records.hpp"

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvel::model {

namespace bj = boost::json;
using json::Writer;

namespace {

void text(Writer& w, std::string_view k, const std::string& v) {
  w.key(k);
  w.string(v);
}
void textOmit(Writer& w, std::string_view k, const std::string& v) {
  if (!v.empty()) text(w, k, v);
}
void integer(Writer& w, std::string_view k, std::int64_t v) {
  w.key(k);
  w.integer(v);
}
void integerOmit(Writer& w, std::string_view k, std::int64_t v) {
  if (v != 0) integer(w, k, v);
}
void textList(Writer& w, std::string_view k, const List<std::string>& l) {
  w.key(k);
  if (!l) {
    w.null();
    return;
  }
  w.beginArray();
  for (const auto& s : *l) w.string(s);
  w.endArray();
}

template <std::size_t N>
using Keys = std::array<std::string_view, N>;

}  // namespace

// ---- Target

namespace {
constexpr Keys<3> kTargetKeys{"id", "url", "kind"};
}

void write(Writer& w, const Target& v) {
  w.beginObject();
  text(w, "id", v.ID);
  text(w, "url", v.URL);
  text(w, "kind", v.Kind);
  w.endObject();
}

Status read(const bj::value& v, Target& out) {
  return json::readObject(v, kTargetKeys, "Target", [&](int i, const bj::value& m) -> Status {
    switch (i) {
      case 0: return json::readText(m, out.ID, "Target.id");
      case 1: return json::readText(m, out.URL, "Target.url");
      default: return json::readText(m, out.Kind, "Target.kind");
    }
  });
}

// ---- Measurement

namespace {
constexpr Keys<6> kMeasurementKeys{"owner", "id", "name", "enabled", "intervalSeconds", "targets"};
}

void write(Writer& w, const Measurement& v) {
  w.beginObject();
  text(w, "owner", v.Owner);
  text(w, "id", v.ID);
  text(w, "name", v.Name);
  w.key("enabled");
  w.boolean(v.Enabled);
  integer(w, "intervalSeconds", v.IntervalSeconds);
  w.key("targets");
  write(w, v.Targets);
  w.endObject();
}

Status read(const bj::value& v, Measurement& out) {
  return json::readObject(
      v, kMeasurementKeys, "Measurement", [&](int i, const bj::value& m) -> Status {
        switch (i) {
          case 0: return json::readText(m, out.Owner, "Measurement.owner");
          case 1: return json::readText(m, out.ID, "Measurement.id");
          case 2: return json::readText(m, out.Name, "Measurement.name");
          case 3: return json::readBool(m, out.Enabled, "Measurement.enabled");
          case 4: return json::readInt(m, out.IntervalSeconds, "Measurement.intervalSeconds");
          default: return read(m, out.Targets);
        }
      });
}

// ---- Observation

namespace {
constexpr Keys<21> kObservationKeys{
    "timestampMs", "source",     "batchId",       "targetId", "targetKind", "url",
    "finalUrl",    "status",     "error",         "ttfbMs",   "totalMs",    "dnsMs",
    "connectMs",   "tlsMs",      "bytes",         "cache",    "headers",    "httpVersion",
    "remoteIp",    "tlsVersion", "certNotAfterMs"};
}

void write(Writer& w, const Observation& v) {
  w.beginObject();
  integer(w, "timestampMs", v.TimestampMs);
  text(w, "source", v.Source);
  textOmit(w, "batchId", v.BatchID);
  text(w, "targetId", v.TargetID);
  textOmit(w, "targetKind", v.TargetKind);
  text(w, "url", v.URL);
  textOmit(w, "finalUrl", v.FinalURL);
  integerOmit(w, "status", v.Status);
  textOmit(w, "error", v.Error);
  integerOmit(w, "ttfbMs", v.TTFBMs);
  integerOmit(w, "totalMs", v.TotalMs);
  integerOmit(w, "dnsMs", v.DNSMs);
  integerOmit(w, "connectMs", v.ConnectMs);
  integerOmit(w, "tlsMs", v.TLSMs);
  integerOmit(w, "bytes", v.Bytes);
  textOmit(w, "cache", v.Cache);
  if (!v.Headers.empty()) {
    w.key("headers");
    w.beginObject();
    for (const auto& [k, val] : v.Headers) text(w, k, val);
    w.endObject();
  }
  textOmit(w, "httpVersion", v.HTTPVersion);
  textOmit(w, "remoteIp", v.RemoteIP);
  textOmit(w, "tlsVersion", v.TLSVersion);
  integerOmit(w, "certNotAfterMs", v.CertNotAfterMs);
  w.endObject();
}

Status read(const bj::value& v, Observation& out) {
  return json::readObject(
      v, kObservationKeys, "Observation", [&](int i, const bj::value& m) -> Status {
        switch (i) {
          case 0: return json::readInt(m, out.TimestampMs, "Observation.timestampMs");
          case 1: return json::readText(m, out.Source, "Observation.source");
          case 2: return json::readText(m, out.BatchID, "Observation.batchId");
          case 3: return json::readText(m, out.TargetID, "Observation.targetId");
          case 4: return json::readText(m, out.TargetKind, "Observation.targetKind");
          case 5: return json::readText(m, out.URL, "Observation.url");
          case 6: return json::readText(m, out.FinalURL, "Observation.finalUrl");
          case 7: return json::readInt(m, out.Status, "Observation.status");
          case 8: return json::readText(m, out.Error, "Observation.error");
          case 9: return json::readInt(m, out.TTFBMs, "Observation.ttfbMs");
          case 10: return json::readInt(m, out.TotalMs, "Observation.totalMs");
          case 11: return json::readInt(m, out.DNSMs, "Observation.dnsMs");
          case 12: return json::readInt(m, out.ConnectMs, "Observation.connectMs");
          case 13: return json::readInt(m, out.TLSMs, "Observation.tlsMs");
          case 14: return json::readInt(m, out.Bytes, "Observation.bytes");
          case 15: return json::readText(m, out.Cache, "Observation.cache");
          case 16: return json::readTextMap(m, out.Headers, "Observation.headers");
          case 17: return json::readText(m, out.HTTPVersion, "Observation.httpVersion");
          case 18: return json::readText(m, out.RemoteIP, "Observation.remoteIp");
          case 19: return json::readText(m, out.TLSVersion, "Observation.tlsVersion");
          default: return json::readInt(m, out.CertNotAfterMs, "Observation.certNotAfterMs");
        }
      });
}

// ---- Batch

namespace {
constexpr Keys<5> kBatchKeys{"id", "source", "timestampMs", "expectedCount", "observations"};
}

void write(Writer& w, const Batch& v) {
  w.beginObject();
  text(w, "id", v.ID);
  text(w, "source", v.Source);
  integer(w, "timestampMs", v.TimestampMs);
  integer(w, "expectedCount", v.ExpectedCount);
  w.key("observations");
  write(w, v.Observations);
  w.endObject();
}

Status read(const bj::value& v, Batch& out) {
  return json::readObject(v, kBatchKeys, "Batch", [&](int i, const bj::value& m) -> Status {
    switch (i) {
      case 0: return json::readText(m, out.ID, "Batch.id");
      case 1: return json::readText(m, out.Source, "Batch.source");
      case 2: return json::readInt(m, out.TimestampMs, "Batch.timestampMs");
      case 3: return json::readInt(m, out.ExpectedCount, "Batch.expectedCount");
      default: return read(m, out.Observations);
    }
  });
}

// ---- BatchQuality

namespace {
constexpr Keys<6> kBatchQualityKeys{"id",          "source",      "expectedCount", "observedCount",
                                    "coveragePct", "missingCount"};
}

void write(Writer& w, const BatchQuality& v) {
  w.beginObject();
  text(w, "id", v.ID);
  text(w, "source", v.Source);
  integer(w, "expectedCount", v.ExpectedCount);
  integer(w, "observedCount", v.ObservedCount);
  w.key("coveragePct");
  w.number(v.CoveragePct);
  integer(w, "missingCount", v.MissingCount);
  w.endObject();
}

Status read(const bj::value& v, BatchQuality& out) {
  return json::readObject(
      v, kBatchQualityKeys, "BatchQuality", [&](int i, const bj::value& m) -> Status {
        switch (i) {
          case 0: return json::readText(m, out.ID, "BatchQuality.id");
          case 1: return json::readText(m, out.Source, "BatchQuality.source");
          case 2: return json::readInt(m, out.ExpectedCount, "BatchQuality.expectedCount");
          case 3: return json::readInt(m, out.ObservedCount, "BatchQuality.observedCount");
          case 4: return json::readFloat(m, out.CoveragePct, "BatchQuality.coveragePct");
          default: return json::readInt(m, out.MissingCount, "BatchQuality.missingCount");
        }
      });
}

// ---- TrustBinding

namespace {
constexpr Keys<8> kTrustKeys{
    "id",         "issuer",         "projectOwner", "project", "assemblyLineIds",
    "stationIds", "measurementIds", "scopes"};
}

void write(Writer& w, const TrustBinding& v) {
  w.beginObject();
  text(w, "id", v.ID);
  text(w, "issuer", v.Issuer);
  text(w, "projectOwner", v.ProjectOwner);
  text(w, "project", v.Project);
  textList(w, "assemblyLineIds", v.AssemblyLineIDs);
  if (v.StationIDs && !v.StationIDs->empty()) textList(w, "stationIds", v.StationIDs);
  textList(w, "measurementIds", v.MeasurementIDs);
  textList(w, "scopes", v.Scopes);
  w.endObject();
}

Status read(const bj::value& v, TrustBinding& out) {
  return json::readObject(v, kTrustKeys, "TrustBinding", [&](int i, const bj::value& m) -> Status {
    switch (i) {
      case 0: return json::readText(m, out.ID, "TrustBinding.id");
      case 1: return json::readText(m, out.Issuer, "TrustBinding.issuer");
      case 2: return json::readText(m, out.ProjectOwner, "TrustBinding.projectOwner");
      case 3: return json::readText(m, out.Project, "TrustBinding.project");
      case 4: return json::readTextList(m, out.AssemblyLineIDs, "TrustBinding.assemblyLineIds");
      case 5: return json::readTextList(m, out.StationIDs, "TrustBinding.stationIds");
      case 6: return json::readTextList(m, out.MeasurementIDs, "TrustBinding.measurementIds");
      default: return json::readTextList(m, out.Scopes, "TrustBinding.scopes");
    }
  });
}

// ---- SlowTarget

namespace {
constexpr Keys<2> kSlowKeys{"url", "ttfbMs"};
}

void write(Writer& w, const SlowTarget& v) {
  w.beginObject();
  text(w, "url", v.URL);
  integer(w, "ttfbMs", v.TTFBMs);
  w.endObject();
}

Status read(const bj::value& v, SlowTarget& out) {
  return json::readObject(v, kSlowKeys, "SlowTarget", [&](int i, const bj::value& m) -> Status {
    if (i == 0) return json::readText(m, out.URL, "SlowTarget.url");
    return json::readInt(m, out.TTFBMs, "SlowTarget.ttfbMs");
  });
}

// ---- CertificateExpiry

namespace {
constexpr Keys<3> kCertificateKeys{"url", "notAfter", "daysLeft"};
}

void write(Writer& w, const CertificateExpiry& v) {
  w.beginObject();
  text(w, "url", v.URL);
  text(w, "notAfter", v.NotAfter);
  integer(w, "daysLeft", v.DaysLeft);
  w.endObject();
}

Status read(const bj::value& v, CertificateExpiry& out) {
  return json::readObject(
      v, kCertificateKeys, "CertificateExpiry", [&](int i, const bj::value& m) -> Status {
        switch (i) {
          case 0: return json::readText(m, out.URL, "CertificateExpiry.url");
          case 1: return json::readText(m, out.NotAfter, "CertificateExpiry.notAfter");
          default: return json::readInt(m, out.DaysLeft, "CertificateExpiry.daysLeft");
        }
      });
}

// ---- Report

namespace {
constexpr Keys<21> kReportKeys{
    "owner",        "measurementId",   "from",         "to",          "generatedAt",
    "samples",      "availabilityPct", "statusCounts", "timeouts",    "serverErrors",
    "ttfbMedianMs", "ttfbP90Ms",       "cacheHits",    "cacheMisses", "cacheUnknown",
    "affectedUrls", "slowest",         "latestBatch",  "dataQuality", "executiveSummary",
    "certificates"};

// Report lists and maps: null or an absent member leaves them absent, so they write as
// null again; anything else reads as it does for any list or map.
template <class T, class ReadList>
Status readNullableList(const bj::value& m, Nullable<std::vector<T>>& out, ReadList&& readList) {
  List<T> l;
  if (auto st = readList(m, l); !st) return st;
  out = l ? Nullable<std::vector<T>>(std::move(*l)) : Nullable<std::vector<T>>::absent();
  return {};
}

template <class T>
Status readNullableList(const bj::value& m, Nullable<std::vector<T>>& out) {
  return readNullableList(m, out, [](const bj::value& v, List<T>& l) { return read(v, l); });
}

Status readNullableTextList(const bj::value& m, Nullable<std::vector<std::string>>& out,
                            std::string_view where) {
  return readNullableList(m, out, [&](const bj::value& v, List<std::string>& l) {
    return json::readTextList(v, l, where);
  });
}

Status readNullableIntMap(const bj::value& m, Nullable<std::map<std::string, std::int64_t>>& out,
                          std::string_view where) {
  // Members of a repeated map add to the earlier ones.
  using Counts = std::map<std::string, std::int64_t>;
  std::optional<Counts> held;
  if (!out.isAbsent()) held = std::move(static_cast<Counts&>(out));
  if (auto st = json::readIntMap(m, held, where); !st) return st;
  out = held ? Nullable<Counts>(std::move(*held)) : Nullable<Counts>::absent();
  return {};
}

void writeItem(Writer& w, const std::string& v) {
  w.string(v);
}
template <class T>
void writeItem(Writer& w, const T& v) {
  write(w, v);
}

template <class T>
void nullableList(Writer& w, std::string_view k, const Nullable<std::vector<T>>& l) {
  w.key(k);
  if (l.isAbsent()) {
    w.null();
    return;
  }
  w.beginArray();
  for (const auto& e : l) writeItem(w, e);
  w.endArray();
}

void nullableIntMap(Writer& w, std::string_view k,
                    const Nullable<std::map<std::string, std::int64_t>>& m) {
  w.key(k);
  if (m.isAbsent()) {
    w.null();
    return;
  }
  w.beginObject();
  for (const auto& [name, n] : m) integer(w, name, n);
  w.endObject();
}
}  // namespace

void write(Writer& w, const Report& v) {
  w.beginObject();
  text(w, "owner", v.Owner);
  text(w, "measurementId", v.MeasurementID);
  text(w, "from", v.From);
  text(w, "to", v.To);
  text(w, "generatedAt", v.GeneratedAt);
  integer(w, "samples", v.Samples);
  w.key("availabilityPct");
  w.number(v.AvailabilityPct);
  nullableIntMap(w, "statusCounts", v.StatusCounts);
  integer(w, "timeouts", v.Timeouts);
  integer(w, "serverErrors", v.ServerErrors);
  integer(w, "ttfbMedianMs", v.TTFBMedianMs);
  integer(w, "ttfbP90Ms", v.TTFBP90Ms);
  integer(w, "cacheHits", v.CacheHits);
  integer(w, "cacheMisses", v.CacheMisses);
  integer(w, "cacheUnknown", v.CacheUnknown);
  nullableList(w, "affectedUrls", v.AffectedURLs);
  nullableList(w, "slowest", v.Slowest);
  if (v.LatestBatch) {
    w.key("latestBatch");
    write(w, *v.LatestBatch);
  }
  nullableList(w, "dataQuality", v.DataQuality);
  text(w, "executiveSummary", v.ExecutiveSummary);
  nullableList(w, "certificates", v.Certificates);
  w.endObject();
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
  return json::readObject(v, kReportKeys, "Report", [&](int i, const bj::value& m) -> Status {
    switch (i) {
      case 0: return json::readText(m, out.Owner, "Report.owner");
      case 1: return json::readText(m, out.MeasurementID, "Report.measurementId");
      case 2: return json::readText(m, out.From, "Report.from");
      case 3: return json::readText(m, out.To, "Report.to");
      case 4: return json::readText(m, out.GeneratedAt, "Report.generatedAt");
      case 5: return json::readInt(m, out.Samples, "Report.samples");
      case 6: return json::readFloat(m, out.AvailabilityPct, "Report.availabilityPct");
      case 7: return readNullableIntMap(m, out.StatusCounts, "Report.statusCounts");
      case 8: return json::readInt(m, out.Timeouts, "Report.timeouts");
      case 9: return json::readInt(m, out.ServerErrors, "Report.serverErrors");
      case 10: return json::readInt(m, out.TTFBMedianMs, "Report.ttfbMedianMs");
      case 11: return json::readInt(m, out.TTFBP90Ms, "Report.ttfbP90Ms");
      case 12: return json::readInt(m, out.CacheHits, "Report.cacheHits");
      case 13: return json::readInt(m, out.CacheMisses, "Report.cacheMisses");
      case 14: return json::readInt(m, out.CacheUnknown, "Report.cacheUnknown");
      case 15: return readNullableTextList(m, out.AffectedURLs, "Report.affectedUrls");
      case 16: return readNullableList(m, out.Slowest);
      case 17: {
        if (m.is_null()) {
          out.LatestBatch.reset();
          return {};
        }
        BatchQuality q = out.LatestBatch.value_or(BatchQuality{});
        if (auto st = read(m, q); !st) return st;
        out.LatestBatch = std::move(q);
        return {};
      }
      case 18: return readNullableTextList(m, out.DataQuality, "Report.dataQuality");
      case 19: return json::readText(m, out.ExecutiveSummary, "Report.executiveSummary");
      default: return readNullableList(m, out.Certificates);
    }
  });
}

}  // namespace orvel::model
