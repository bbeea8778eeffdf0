// Reading a measurement's whole history is what every report costs, so this measures
// Store::Observations over a year of daily logs.
//
//   observations_bench --generate=DIR [--observations=N] [--days=D] [--start-ms=MS]
//       writes N probe observations spread evenly over D daily logs of acme/home, the
//       first day starting at MS (Unix milliseconds, default 2024-01-01T00:00:00Z)
//   observations_bench --data=DIR [benchmark flags]
//       runs the benchmarks against the logs under DIR

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "model/records.hpp"
#include "store/store.hpp"
#include "util/timefmt.hpp"

namespace {

namespace fs = std::filesystem;
using orvel::model::Observation;

constexpr std::string_view kOwner = "acme";
constexpr std::string_view kMeasurement = "home";
constexpr std::int64_t kStartMs = 1704067200000;  // 2024-01-01T00:00:00Z
constexpr std::int64_t kDayMs = 86'400'000;

std::string g_dataDir;

std::string logDir(const std::string& root) {
  return root + "/owners/" + std::string(kOwner) + "/measurements/" + std::string(kMeasurement) +
         "/observations";
}

// Observations shaped like the probe's: a handful of targets, mostly fast 200s, some
// redirects, errors and timeouts, a cache verdict and a few response headers.
class ObservationMaker {
 public:
  ObservationMaker() : rng_(20240101) {
    const char* paths[] = {
        "",         "products",      "products/shoes", "cart",
        "checkout", "account/login", "search?q=boots", "blog/2024/03/spring-sale",
        "help/faq", "api/v2/health"};
    int i = 0;
    for (const char* p : paths) {
      targets_.push_back({"target-" + std::to_string(i++),
                          std::string("https://www.example-shop.com/") + p,
                          i % 3 == 0 ? "api" : "page"});
    }
  }

  Observation make(std::int64_t timestampMs) {
    const auto& t = targets_[pick(targets_.size())];
    Observation o;
    o.TimestampMs = timestampMs;
    o.Source = "orvel";
    o.TargetID = t.id;
    o.TargetKind = t.kind;
    o.URL = t.url;
    const int roll = static_cast<int>(pick(1000));
    if (roll < 8) {  // no response at all
      o.Error = "Get \"" + t.url + "\": context deadline exceeded (Client.Timeout exceeded)";
      o.TotalMs = 20000;
      o.DNSMs = between(1, 40);
      return o;
    }
    o.Status = roll < 900 ? 200 : roll < 950 ? 301 : roll < 975 ? 404 : roll < 990 ? 500 : 503;
    o.FinalURL = o.Status == 301 ? t.url + "/" : t.url;
    if (o.Status == 301) o.Status = 200;
    o.TTFBMs = between(25, roll < 980 ? 600 : 4000);
    o.TotalMs = o.TTFBMs + between(1, 900);
    const bool fresh = pick(4) == 0;  // a new connection: every phase took place
    if (fresh) {
      o.DNSMs = between(1, 60);
      o.ConnectMs = between(5, 80);
      o.TLSMs = between(10, 150);
    }
    o.Bytes = between(800, 480000);
    const char* verdicts[] = {"hit", "miss", "unknown"};
    o.Cache = verdicts[pick(3)];
    o.Headers["cache-control"] = "public, max-age=" + std::to_string(60 * between(1, 60));
    o.Headers["content-type"] = t.kind == "api" ? "application/json" : "text/html; charset=utf-8";
    if (o.Cache != "unknown") {
      o.Headers["x-cache"] = o.Cache == "hit" ? "HIT from edge-fra1" : "MISS from edge-fra1";
    }
    return o;
  }

 private:
  struct Target {
    std::string id, url, kind;
  };
  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }
  std::int64_t between(std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng_);
  }

  std::mt19937_64 rng_;
  std::vector<Target> targets_;
};

int generate(const std::string& root, std::int64_t count, std::int64_t days, std::int64_t startMs) {
  const std::string dir = logDir(root);
  fs::create_directories(dir);
  ObservationMaker maker;
  const std::int64_t perDay = (count + days - 1) / days;
  std::int64_t written = 0;
  std::uint64_t bytes = 0;
  for (std::int64_t d = 0; d < days && written < count; ++d) {
    const std::int64_t dayStart = startMs + d * kDayMs;
    std::string text;
    const std::int64_t n = std::min(perDay, count - written);
    for (std::int64_t i = 0; i < n; ++i) {
      text += orvel::model::encode(maker.make(dayStart + i * (kDayMs / n)));
      text += '\n';
    }
    std::ofstream(dir + "/" + orvel::utcDay(dayStart) + ".jsonl", std::ios::binary) << text;
    written += n;
    bytes += text.size();
  }
  std::printf("generated %lld observations, %llu bytes, in %lld logs under %s\n",
              static_cast<long long>(written), static_cast<unsigned long long>(bytes),
              static_cast<long long>(days), dir.c_str());
  return 0;
}

std::int64_t logBytes(const std::string& root) {
  std::int64_t total = 0;
  for (const auto& e : fs::directory_iterator(logDir(root))) {
    if (e.is_regular_file()) total += static_cast<std::int64_t>(e.file_size());
  }
  return total;
}

void readWindow(benchmark::State& state, orvel::store::Instant from, orvel::store::Instant to) {
  auto store = orvel::store::Store::New(g_dataDir);
  if (!store) {
    state.SkipWithError(store.error().message.c_str());
    return;
  }
  const std::int64_t bytes = logBytes(g_dataDir);
  std::size_t kept = 0;
  for (auto _ : state) {
    auto got = store->Observations(kOwner, kMeasurement, from, to);
    if (!got) {
      state.SkipWithError(got.error().message.c_str());
      return;
    }
    kept = got->size();
    benchmark::DoNotOptimize(got->data());
  }
  state.SetBytesProcessed(bytes * static_cast<std::int64_t>(state.iterations()));
  state.counters["observations"] = static_cast<double>(kept);
}

orvel::store::Instant atMs(std::int64_t ms) {
  return orvel::store::Instant(std::chrono::milliseconds(ms));
}

// The whole history: every line decoded and kept.
void BM_ObservationsFullWindow(benchmark::State& state) {
  readWindow(state, atMs(0), atMs(kStartMs + 400 * kDayMs));
}
BENCHMARK(BM_ObservationsFullWindow)->Unit(benchmark::kMillisecond)->Iterations(1);

// A report's usual seven days: every log is still read, few observations are kept.
void BM_ObservationsLastWeek(benchmark::State& state) {
  readWindow(state, atMs(kStartMs + 358 * kDayMs), atMs(kStartMs + 365 * kDayMs));
}
BENCHMARK(BM_ObservationsLastWeek)->Unit(benchmark::kMillisecond)->Iterations(1);

// The floor under the whole-history figure: as many records as it returns, each a copy
// of one of the first day's records, built into a vector reserved up front. Nothing is
// read or parsed; what is left is the allocation and first touch of the result's memory.
void BM_RecordsOnly(benchmark::State& state) {
  auto store = orvel::store::Store::New(g_dataDir);
  if (!store) {
    state.SkipWithError(store.error().message.c_str());
    return;
  }
  const auto all =
      store->Observations(kOwner, kMeasurement, atMs(0), atMs(kStartMs + 400 * kDayMs));
  const auto day = store->Observations(kOwner, kMeasurement, atMs(0), atMs(kStartMs + kDayMs));
  if (!all || !day || day->empty()) {
    state.SkipWithError("no records to copy");
    return;
  }
  const std::size_t count = all->size();
  for (auto _ : state) {
    std::vector<Observation> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) out.push_back((*day)[i % day->size()]);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["observations"] = static_cast<double>(count);
}
BENCHMARK(BM_RecordsOnly)->Unit(benchmark::kMillisecond)->Iterations(1);

bool takeFlag(std::string_view arg, std::string_view name, std::string& value) {
  if (!arg.starts_with(name) || arg.size() <= name.size() || arg[name.size()] != '=') return false;
  value = std::string(arg.substr(name.size() + 1));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string generateDir, count = "1000000", days = "365";
  std::string startMs = std::to_string(kStartMs);
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (takeFlag(a, "--generate", generateDir) || takeFlag(a, "--observations", count) ||
        takeFlag(a, "--days", days) || takeFlag(a, "--start-ms", startMs) ||
        takeFlag(a, "--data", g_dataDir)) {
      continue;
    }
    rest.push_back(argv[i]);
  }
  if (!generateDir.empty()) {
    return generate(generateDir, std::stoll(count), std::stoll(days), std::stoll(startMs));
  }
  if (g_dataDir.empty()) {
    std::fprintf(stderr, "usage: %s --generate=DIR | --data=DIR [benchmark flags]\n", argv[0]);
    return 2;
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  if (benchmark::ReportUnrecognizedArguments(n, rest.data())) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
