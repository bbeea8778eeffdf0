// The admin endpoints (store a definition, trust bindings or a batch; run now), the
// read endpoints (list, report), and the measurement run that "run now" and the
// schedulers share.

#include <array>
#include <atomic>

#include "report/report.hpp"
#include "server/api.hpp"
#include "server/async.hpp"
#include "server/server.hpp"
#include "store/log_scan.hpp"
#include "util/text.hpp"
#include "util/timefmt.hpp"

namespace orvel::server {

namespace asio = boost::asio;

namespace {

template <class T>
Response answer(unsigned status, const T& value, std::size_t sizeHint = 0) {
  Response res;
  writeJSON(res, status, value, sizeHint);
  return res;
}

// {"<key>":[...]} around a list of records.
template <class T>
Response answerList(std::string_view key, const std::vector<T>& items) {
  json::Writer w;
  w.beginObject();
  w.key(key);
  w.beginArray();
  for (const auto& item : items) model::write(w, item);
  w.endArray();
  w.endObject();
  Response res;
  writeJSONText(res, 200, w.take());
  return res;
}

// Bodies past this size are decoded on the blocking pool: parsing megabytes of JSON is
// work an I/O thread must not do while other connections wait.
constexpr std::size_t kInlineBody = std::size_t{64} * 1024;

template <class T>
asio::awaitable<Status> decodeAside(BlockingPool& pool, const Request& req, T& dest) {
  if (req.body.size() <= kInlineBody) co_return decode(req, dest);
  co_return co_await runBlocking(pool, [&] { return decode(req, dest); });
}

// The first value of a query parameter, or empty.
std::string queryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const auto eq = pair.find('=');
    auto key = percentDecode(pair.substr(0, eq), Plus::Space);
    if (!key || *key != name) continue;
    auto value = percentDecode(
        eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), Plus::Space);
    if (!value) continue;
    return *value;
  }
  return {};
}

}  // namespace

asio::awaitable<Response> Server::putMeasurement(Request& req) {
  model::Measurement m;
  if (auto st = co_await decodeAside(pool_, req, m); !st)
    co_return errorResponse(400, st.error().message);
  m.Owner = req.pathValue("owner");
  m.ID = req.pathValue("id");
  auto stored = co_await runBlocking(pool_, [&] { return config_.Store->PutMeasurement(m); });
  if (!stored) co_return errorResponse(400, stored.error().message);
  // The scheduler gets the definition as sent, not the stored defaults.
  scheduling_.schedule(m);
  co_return answer(200, m);
}

asio::awaitable<Response> Server::putTrust(Request& req) {
  model::List<model::TrustBinding> bindings;
  if (auto st = co_await decodeAside(pool_, req, bindings); !st)
    co_return errorResponse(400, st.error().message);
  const std::string owner = req.pathValue("owner");
  auto stored =
      co_await runBlocking(pool_, [&] { return config_.Store->PutTrust(owner, bindings); });
  if (!stored) co_return errorResponse(400, stored.error().message);
  json::Writer w;
  w.beginObject();
  w.key("bindings");
  w.integer(static_cast<std::int64_t>(model::items(bindings).size()));
  w.key("ok");
  w.boolean(true);
  w.endObject();
  Response res;
  writeJSONText(res, 200, w.take());
  co_return res;
}

asio::awaitable<Response> Server::putBatch(Request& req) {
  model::Batch batch;
  if (auto st = co_await decodeAside(pool_, req, batch); !st) {
    co_return errorResponse(400, st.error().message);
  }
  const std::string owner = req.pathValue("owner");
  const std::string id = req.pathValue("id");
  // The answer repeats the whole batch: it is written on the pool too.
  auto stored = co_await runBlocking(pool_, [&]() -> Result<Response> {
    if (auto st = config_.Store->PutBatch(owner, id, batch); !st) {
      config_.Metrics->logAppends(0, true);
      return std::unexpected(st.error());
    }
    config_.Metrics->logAppends(model::items(batch.Observations).size(), false);
    // About the batch as it came, plus each observation's stamps (batch id, source, time).
    const std::size_t stamps = model::items(batch.Observations).size() * 96;
    return answer(201, batch, req.body.size() + stamps);
  });
  if (!stored) co_return errorResponse(400, stored.error().message);
  co_return std::move(*stored);
}

asio::awaitable<MeasureResult> Server::measure(std::stop_token cancelRun, std::string owner,
                                               std::string id) {
  MeasureResult result;
  auto def = co_await runBlocking(pool_, [&] { return config_.Store->GetMeasurement(owner, id); });
  if (!def) {
    result.error = def.error();
    co_return result;
  }
  for (const auto& target : model::items(def->Targets)) {
    model::Observation obs = co_await awaitCallback<model::Observation>(
        [&](std::function<void(model::Observation)> done) {
          probe_->MeasureAsync(cancelRun, target.ID, target.URL, target.Kind, std::move(done));
        });
    config_.Metrics->probe(owner, id, obs);
    auto appended = co_await runBlocking(
        pool_, [&] { return config_.Store->AppendObservation(owner, id, obs); });
    config_.Metrics->logAppends(appended ? 1 : 0, !appended);
    if (!appended) {
      result.error = appended.error();
      co_return result;
    }
    result.observations.push_back(std::move(obs));
  }
  co_return result;
}

asio::awaitable<Response> Server::runMeasurement(Request& req) {
  MeasureResult run = co_await measure(req.cancel, req.pathValue("owner"), req.pathValue("id"));
  if (run.error) co_return errorResponse(400, run.error->message);
  co_return answerList("observations", run.observations);
}

asio::awaitable<Response> Server::listMeasurements(Request& req) {
  const std::string owner = req.pathValue("owner");
  auto list = co_await runBlocking(pool_, [&] { return config_.Store->ListMeasurements(owner); });
  if (!list) co_return errorResponse(500, list.error().message);
  co_return answerList("measurements", *list);
}

namespace {
constexpr std::size_t kReportParts = 2;
// Reports being built right now. A report reads in parts only while it is the only one:
// several at once already keep every core busy, and more threads at the pool's priority
// would only take time from request handling.
std::atomic<int> reportsInFlight{0};
}  // namespace

asio::awaitable<Response> Server::getReport(Request& req) {
  using namespace std::chrono;
  const auto now = time_point_cast<nanoseconds>(system_clock::now());
  store::Instant from = now - hours(24 * 7);
  store::Instant to = now;
  // Values that do not parse are ignored: the default stays.
  if (auto t = parseRFC3339(queryValue(req.query, "from"))) from = *t;
  if (auto t = parseRFC3339(queryValue(req.query, "to"))) to = *t;
  const std::string owner = req.pathValue("owner");
  const std::string id = req.pathValue("id");

  // Observations stream into the builder: a long history is never held in memory.
  auto built = co_await runBlocking(pool_, [&]() -> Result<model::Report> {
    // Two parts at most, and only for a report on its own. Each part accumulates on its
    // own; the builder does not depend on order, so they merge.
    struct InFlight {
      const int others = reportsInFlight.fetch_add(1);
      ~InFlight() { reportsInFlight.fetch_sub(1); }
    } inFlight;
    std::array<report::Builder, kReportParts> parts;
    auto st = store::eachObservationFacts(
        *config_.Store, owner, id, from, to, inFlight.others == 0 ? kReportParts : 1,
        [&](std::size_t part, const store::ObservationFacts& o) { parts[part].add(o); });
    if (!st) return std::unexpected(st.error());
    report::Builder builder = std::move(parts[0]);
    for (std::size_t i = 1; i < parts.size(); ++i) builder.merge(std::move(parts[i]));
    auto latest = config_.Store->LatestBatch(owner, id, to);
    const std::optional<model::Batch> batch = latest ? std::move(*latest) : std::nullopt;
    return std::move(builder).finish(owner, id, from, to, batch);
  });
  if (!built) co_return errorResponse(500, built.error().message);
  co_return answer(200, *built);
}

asio::awaitable<Response> Server::getMetrics(Request&) {
  Response res;
  res.status = 200;
  res.contentType = "text/plain; version=0.0.4; charset=utf-8";
  res.body = config_.Metrics->expose();
  co_return res;
}

}  // namespace orvel::server
