#pragma once

// The file store under the data directory: owners, measurement definitions, trust
// bindings, daily observation logs and batches. No in-memory state: every operation
// goes to the file system; whole files are replaced by rename, log lines are appended
// with one write each, so one Store is shared by every task. Work on one file that must
// not interleave takes that file's lock in the process.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/records.hpp"
#include "util/error.hpp"

namespace orvel::store {

// An instant with at least millisecond precision.
using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// The segment rule for owners, measurement/target/batch ids: 1 to 128 characters, an
// ASCII letter or digit first, then letters, digits, '.', '_' or '-'.
bool validSegment(std::string_view value);

// Fails with `invalid <label> "<value>"` (value quoted with escapes).
Status checkSegment(std::string_view value, std::string_view label);

// The URL policy applied when a definition is stored: absolute http(s), no user
// information, no localhost, no non-public IP literal.
Status validatePublicHTTPURL(std::string_view raw);

// An IP address in 16-byte form (IPv4 as ::ffff:a.b.c.d).
using IP16 = std::array<std::uint8_t, 16>;
bool isPublicIP(const IP16& address);

// Parses an IP literal: dotted IPv4 with four parts (no leading zeros) or IPv6 text form
// without a zone. IPv4 comes back in its mapped form.
std::optional<IP16> parseIP(std::string_view text);

class Store {
 public:
  // Opens (and creates, with parents, 0755) the data directory.
  static Result<Store> New(std::string root);

  const std::string& root() const { return root_; }

  Result<std::string> measurementDir(std::string_view owner, std::string_view id) const;

  Status PutMeasurement(model::Measurement measurement) const;
  Result<model::Measurement> GetMeasurement(std::string_view owner, std::string_view id) const;
  Result<std::vector<model::Measurement>> ListMeasurements(std::string_view owner) const;
  Result<std::vector<std::string>> ListOwners() const;
  Status PutTrust(std::string_view owner, const model::List<model::TrustBinding>& bindings) const;
  Result<std::vector<model::TrustBinding>> GetTrust(std::string_view owner) const;

  // Appends one line to the day's log, after a line feed when the log ends in a torn
  // line. Not synced to disk.
  Status AppendObservation(std::string_view owner, std::string_view id,
                           model::Observation observation) const;
  // Stamps each observation of `batch` in place (batchId, source, timestamp). On
  // success every log line and the batch file are on disk.
  Status PutBatch(std::string_view owner, std::string_view id, model::Batch& batch) const;
  Result<std::optional<model::Batch>> LatestBatch(std::string_view owner, std::string_view id,
                                                  Instant to) const;
  Result<std::vector<model::Observation>> Observations(std::string_view owner, std::string_view id,
                                                       Instant from, Instant to) const;
  // The same records as Observations, handed over one at a time in log order instead of
  // collected and sorted: what a report needs, without holding a long history in memory.
  Status EachObservation(std::string_view owner, std::string_view id, Instant from, Instant to,
                         const std::function<void(model::Observation&&)>& onObservation) const;

 private:
  explicit Store(std::string root) : root_(std::move(root)) {}
  std::string root_;
};

// Atomic whole-file JSON write: what `produce` writes, in indented form, plus one line
// feed, written to path+".tmp" (0600) as it is produced, fsynced, renamed onto path, and
// the directory fsynced. Writes of one path are serialised so their temporary files never
// mix. beforeRename, when given, runs once the temporary file is on disk; if it fails, the
// temporary file is removed and path is left as it was.
Status writeJSONFile(const std::string& path, const std::function<void(json::Writer&)>& produce,
                     const std::function<Status()>& beforeRename = {});

template <class T>
Status writeJSON(const std::string& path, const T& value) {
  return writeJSONFile(path, [&](json::Writer& writer) { model::write(writer, value); });
}

// Reads a whole file and decodes exactly one JSON value into `target`. A missing file
// (or directory on the path) gives an error of kind NotExist; a path that runs through a
// regular file does not.
Result<std::string> readFile(const std::string& path);

template <class T>
Status readJSON(const std::string& path, T& target) {
  auto text = readFile(path);
  if (!text) return std::unexpected(text.error());
  auto document = json::parseOne(*text);
  if (!document) return std::unexpected(document.error());
  return model::read(*document, target);
}

}  // namespace orvel::store
