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
  std::set<std::string_view> seen;
  for (const auto& t : targets) {
    if (auto st = checkSegment(t.ID, "target id"); !st) return st;
    if (!seen.insert(t.ID).second) return fail("duplicate target id " + quote(t.ID));
    if (auto st = validatePublicHTTPURL(t.URL); !st) {
      return std::unexpected(wrap("target " + t.ID, st.error()));
    }
  }
  return {};
}

std::string ownerDir(const std::string& root, std::string_view owner) {
  return detail::join(detail::join(root, "owners"), owner);
}

}  // namespace

Status Store::PutMeasurement(model::Measurement m) const {
  auto dir = measurementDir(m.Owner, m.ID);
  if (!dir) return std::unexpected(dir.error());
  if (m.IntervalSeconds < 1) m.IntervalSeconds = kDefaultIntervalSeconds;
  if (m.Name.empty()) return fail("measurement name is required");
  if (model::items(m.Targets).empty()) return fail("at least one target is required");
  if (auto st = checkTargets(*m.Targets); !st) return st;
  return writeJSON(detail::join(*dir, "measurement.json"), m);
}

Result<model::Measurement> Store::GetMeasurement(std::string_view owner,
                                                 std::string_view id) const {
  auto dir = measurementDir(owner, id);
  if (!dir) return std::unexpected(dir.error());
  model::Measurement m;
  if (auto st = readJSON(detail::join(*dir, "measurement.json"), m); !st) {
    return std::unexpected(st.error());
  }
  return m;
}

Result<std::vector<model::Measurement>> Store::ListMeasurements(std::string_view owner) const {
  if (auto st = checkSegment(owner, "owner"); !st) return std::unexpected(st.error());
  std::vector<model::Measurement> out;
  auto entries = detail::listDir(detail::join(ownerDir(root_, owner), "measurements"));
  if (!entries) {
    if (entries.error().is(ErrorKind::NotExist)) return out;
    return std::unexpected(entries.error());
  }
  // A directory without a readable definition holds only logs or batches (or is
  // something else entirely); the listing is about definitions, so it is passed over.
  for (const auto& e : *entries) {
    if (!e.isDir) continue;
    if (auto m = GetMeasurement(owner, e.name)) out.push_back(std::move(*m));
  }
  std::stable_sort(
      out.begin(), out.end(),
      [](const model::Measurement& a, const model::Measurement& b) { return a.ID < b.ID; });
  return out;
}

Result<std::vector<std::string>> Store::ListOwners() const {
  std::vector<std::string> out;
  auto entries = detail::listDir(detail::join(root_, "owners"));
  if (!entries) {
    if (entries.error().is(ErrorKind::NotExist)) return out;
    return std::unexpected(entries.error());
  }
  for (auto& e : *entries) {
    if (e.isDir && validSegment(e.name)) out.push_back(std::move(e.name));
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
    if (st.error().is(ErrorKind::NotExist)) return std::vector<model::TrustBinding>{};
    return std::unexpected(st.error());
  }
  return bindings ? std::move(*bindings) : std::vector<model::TrustBinding>{};
}

}  // namespace orvel::store
