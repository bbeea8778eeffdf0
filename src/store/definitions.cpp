/*
 * Keeps measurement definitions and trust bindings as JSON files under the store root. Each owner
 * has a directory beneath "owners", holding "trust.json" and a "measurements" directory.
 * `PutMeasurement` validates a definition and writes its "measurement.json"; `GetMeasurement`
 * reads it back. `ListMeasurements` and `ListOwners` scan directories. A missing directory or
 * trust file yields an empty result rather than an error.
 */
#include <algorithm>
#include <set>

#include "store/fs.hpp"
#include "store/store.hpp"
#include "util/quote.hpp"

namespace orvel::store {

namespace {

constexpr std::int64_t kDefaultIntervalSeconds = 900;

// Checks one target after another so the first bad target is the one reported, even
// when a later one is bad in a different way.
Status checkTargets(const std::vector<model::Target>& targets) {
  // Views into the targets' IDs, valid while `targets` lives.
  std::set<std::string_view> seen;
  for (const auto& target : targets) {
    if (auto st = checkSegment(target.ID, "target id"); !st) return st;
    if (!seen.insert(target.ID).second) return fail("duplicate target id " + quote(target.ID));
    if (auto st = validatePublicHTTPURL(target.URL); !st) {
      // The error is wrapped with the target's ID so the caller can tell which target failed.
      return std::unexpected(wrap("target " + target.ID, st.error()));
    }
  }
  return {};
}

std::string ownerDir(const std::string& root, std::string_view owner) {
  return detail::join(detail::join(root, "owners"), owner);
}

}  // namespace

Status Store::PutMeasurement(model::Measurement measurement) const {
  auto dir = measurementDir(measurement.Owner, measurement.ID);
  if (!dir) return std::unexpected(dir.error());
  // Zero or negative intervals become 900 seconds; the scheduler later raises anything under 60 to
  // 60.
  if (measurement.IntervalSeconds < 1) measurement.IntervalSeconds = kDefaultIntervalSeconds;
  if (measurement.Name.empty()) return fail("measurement name is required");
  if (model::items(measurement.Targets).empty()) return fail("at least one target is required");
  if (auto st = checkTargets(*measurement.Targets); !st) return st;
  // Written only after every check has passed.
  return writeJSON(detail::join(*dir, "measurement.json"), measurement);
}

Result<model::Measurement> Store::GetMeasurement(std::string_view owner,
                                                 std::string_view id) const {
  auto dir = measurementDir(owner, id);
  if (!dir) return std::unexpected(dir.error());
  model::Measurement measurement;
  if (auto st = readJSON(detail::join(*dir, "measurement.json"), measurement); !st) {
    return std::unexpected(st.error());
  }
  return measurement;
}

Result<std::vector<model::Measurement>> Store::ListMeasurements(std::string_view owner) const {
  if (auto st = checkSegment(owner, "owner"); !st) return std::unexpected(st.error());
  std::vector<model::Measurement> out;
  auto entries = detail::listDir(detail::join(ownerDir(root_, owner), "measurements"));
  if (!entries) {
    // An owner with no measurements directory simply has no measurements.
    if (entries.error().is(ErrorKind::NotExist)) return out;
    return std::unexpected(entries.error());
  }
  // A directory without a readable definition holds only logs or batches (or is
  // something else entirely); the listing is about definitions, so it is passed over.
  for (const auto& entry : *entries) {
    if (!entry.isDir) continue;
    // Unreadable definitions are skipped silently instead of failing the whole listing.
    if (auto measurement = GetMeasurement(owner, entry.name))
      out.push_back(std::move(*measurement));
  }
  // Ordered by ID, whatever order the directory listing gave.
  std::stable_sort(out.begin(), out.end(),
                   [](const model::Measurement& left, const model::Measurement& right) {
                     return left.ID < right.ID;
                   });
  return out;
}

Result<std::vector<std::string>> Store::ListOwners() const {
  std::vector<std::string> out;
  auto entries = detail::listDir(detail::join(root_, "owners"));
  if (!entries) {
    if (entries.error().is(ErrorKind::NotExist)) return out;
    return std::unexpected(entries.error());
  }
  for (auto& entry : *entries) {
    // Names that are not valid segments are left out, so every returned owner passes the owner
    // check in ListMeasurements.
    if (entry.isDir && validSegment(entry.name)) out.push_back(std::move(entry.name));
  }
  return out;  // listDir already sorted the names
}

Status Store::PutTrust(std::string_view owner,
                       const model::List<model::TrustBinding>& bindings) const {
  if (auto st = checkSegment(owner, "owner"); !st) return st;
  return writeJSON(detail::join(ownerDir(root_, owner), "trust.json"), bindings);
}

Result<std::vector<model::TrustBinding>> Store::GetTrust(std::string_view owner) const {
  if (auto st = checkSegment(owner, "owner"); !st) return std::unexpected(st.error());
  model::List<model::TrustBinding> bindings;
  if (auto st = readJSON(detail::join(ownerDir(root_, owner), "trust.json"), bindings); !st) {
    // An owner without a trust file has no bindings.
    if (st.error().is(ErrorKind::NotExist)) return std::vector<model::TrustBinding>{};
    return std::unexpected(st.error());
  }
  // A null list in the file also yields no bindings.
  return bindings ? std::move(*bindings) : std::vector<model::TrustBinding>{};
}

}  // namespace orvel::store
