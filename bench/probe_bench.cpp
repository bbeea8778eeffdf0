// Whole-probe figures against the curl command line, both measuring the same target on
// the test network in the same run (needs root: the network lives in namespaces).
//
//   probe_bench [accuracy] [cost] [inflight]      (all three when none is named)
//
// accuracy  50 probes of a target that delays its first byte 200 ms: the median of the
//           probe's own ttfb at microsecond precision against the median
//           time_starttransfer of 50 curl runs.
// cost      CPU time per fetch over 1,000 sequential fetches of a fast target, both sides
//           warm and doing the same work: the probe after one warm-up fetch on its pooled
//           connection, curl as one process given the URL 1,001 times, less one process
//           given it once (so neither start-up nor the first connection is counted).
//           Three rounds, probe and curl alternately, best of each kept. For scale, also
//           1,000 curl processes of one fetch each.
// inflight  1,000 probes at once of a target that answers after 2 s: wall time and the
//           threads the process used. (inflight3000, only when named: the same with
//           3,000.)

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "probe/http.hpp"
#include "support/test_network.hpp"
#include "util/blocking_pool.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace probe = orvel::probe;

orvel::test::CommandResult runChild(const std::vector<std::string>& argv) {
  return orvel::test::runCommand(argv, false);
}

double selfCPUSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long threadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atol(line.c_str() + 8);
  }
  return -1;
}

template <class T>
double median(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1
             ? static_cast<double>(values[n / 2])
             : (static_cast<double>(values[n / 2 - 1]) + static_cast<double>(values[n / 2])) / 2;
}

struct Bench {
  orvel::BlockingPool pool{32};  // as the server's resolver pool (kResolverThreads)
  probe::BlockingRunner runner() {
    return [this](std::function<void()> job) { pool.post(std::move(job)); };
  }
};

// Two pairs, each measuring the same thing: probes on a pooled connection against one
// curl process that reuses its connection, and probes on fresh connections (a new probe
// object each time, so resolution and connect are part of ttfb) against one curl
// process per fetch.
int accuracy(Bench& b) {
  const std::string url = "http://front.test/delay/200";
  constexpr int kRuns = 50;
  const std::string format = "%{time_starttransfer} %{time_namelookup} %{time_connect}\\n";

  // The probe's ttfb at its clock's precision (µs), in ms like curl's figures.
  const auto preciseMs = [](const probe::HTTP::Timed& t) {
    return static_cast<double>(t.times.ttfb.count()) / 1000.0;
  };
  std::vector<double> pooled;
  auto http = probe::HTTP::NewHTTP(20s, b.runner());
  (void)http->Measure({}, "warm", url, "");
  for (int i = 0; i < kRuns; ++i) {
    const auto t = http->MeasureTimed({}, "a", url, "");
    if (t.observation.Status != 200) {
      std::fprintf(stderr, "accuracy: probe failed: %s\n", t.observation.Error.c_str());
      return 1;
    }
    pooled.push_back(preciseMs(t));
  }
  std::vector<double> fresh;
  std::vector<long> freshDNS, freshConnect;
  for (int i = 0; i < kRuns; ++i) {
    auto once = probe::HTTP::NewHTTP(20s, b.runner());
    const auto t = once->MeasureTimed({}, "a", url, "");
    const auto& o = t.observation;
    if (o.Status != 200) {
      std::fprintf(stderr, "accuracy: probe failed: %s\n", o.Error.c_str());
      return 1;
    }
    fresh.push_back(preciseMs(t));
    freshDNS.push_back(o.DNSMs);
    freshConnect.push_back(o.ConnectMs);
  }

  // One curl process, the same URL kRuns+1 times; the first fetch opens the connection.
  std::vector<std::string> args = {"curl", "-s", "-w", format};
  for (int i = 0; i <= kRuns; ++i) {
    args.insert(args.end(), {"-o", "/dev/null", url});
  }
  const auto reused = runChild(args);
  std::vector<double> curlPooled;
  {
    std::istringstream lines(reused.out);
    double first = 0, lookup = 0, connect = 0;
    bool skipped = false;
    while (lines >> first >> lookup >> connect) {
      if (!skipped) {
        skipped = true;
        continue;
      }
      curlPooled.push_back(first * 1000.0);
    }
  }
  std::vector<double> curlFresh, curlDNS, curlConnect;
  for (int i = 0; i < kRuns; ++i) {
    const auto r = runChild({"curl", "-s", "-o", "/dev/null", "-w", format, url});
    std::istringstream line(r.out);
    double first = 0, lookup = 0, connect = 0;
    if (r.exitCode != 0 || !(line >> first >> lookup >> connect)) {
      std::fprintf(stderr, "accuracy: curl failed (exit %d)\n", r.exitCode);
      return 1;
    }
    curlFresh.push_back(first * 1000.0);
    curlDNS.push_back(lookup * 1000.0);
    curlConnect.push_back((connect - lookup) * 1000.0);
  }
  if (curlPooled.size() != static_cast<size_t>(kRuns)) {
    std::fprintf(stderr, "accuracy: curl (one process) gave %zu results\n", curlPooled.size());
    return 1;
  }
  const double p = median(pooled), cp = median(curlPooled), f = median(fresh),
               cf = median(curlFresh);
  std::printf(
      "accuracy: %s, medians of %d fetches, ttfb in ms at microsecond precision on both sides\n",
      url.c_str(), kRuns);
  std::printf(
      "  pooled connection: probe ttfb %9.3f   curl, one process, time_starttransfer %9.3f   "
      "probe - curl %+.3f ms\n",
      p, cp, p - cp);
  std::printf(
      "  fresh connection:  probe ttfb %9.3f   curl, one per fetch, time_starttransfer %9.3f   "
      "probe - curl %+.3f ms\n",
      f, cf, f - cf);
  std::printf(
      "    of which resolution: probe dnsMs %.3f (whole ms), curl time_namelookup %.3f; connect: "
      "probe %.3f (whole ms), curl %.3f\n",
      median(freshDNS), median(curlDNS), median(freshConnect), median(curlConnect));
  return 0;
}

// CPU seconds of one curl process fetching `url` `count` times over one connection.
double curlCPU(const std::string& url, int count) {
  char config[] = "/tmp/orvel-curl-config.XXXXXX";
  const int fd = mkstemp(config);
  if (fd < 0) return -1;
  close(fd);
  {
    std::ofstream out(config);
    for (int i = 0; i < count; ++i) out << "url = \"" << url << "\"\noutput = \"/dev/null\"\n";
  }
  const auto r = runChild({"curl", "-s", "--config", config});
  std::remove(config);
  return r.exitCode == 0 ? r.cpuSeconds : -1;
}

int cost(Bench& b) {
  const std::string url = "http://front.test/status/200";
  constexpr int kRuns = 1000;
  constexpr int kRounds = 3;
  auto http = probe::HTTP::NewHTTP(20s, b.runner());
  (void)http->Measure({}, "warm", url, "");  // pool one connection, as curl reuses its own
  std::vector<double> ours, theirs;
  for (int round = 0; round < kRounds; ++round) {
    const double before = selfCPUSeconds();
    for (int i = 0; i < kRuns; ++i) {
      const auto o = http->Measure({}, "c", url, "");
      if (o.Status != 200) {
        std::fprintf(stderr, "cost: probe failed: %s\n", o.Error.c_str());
        return 1;
      }
    }
    ours.push_back((selfCPUSeconds() - before) / kRuns);
    // The same warm work for curl: start-up and the first (connecting) fetch cancel out.
    const double many = curlCPU(url, kRuns + 1);
    const double once = curlCPU(url, 1);
    if (many < 0 || once < 0) {
      std::fprintf(stderr, "cost: curl failed\n");
      return 1;
    }
    theirs.push_back((many - once) / kRuns);
    std::printf(
        "  round %d: probe %7.1f us CPU/fetch, curl %7.1f us CPU/fetch (one process: "
        "%.1f ms for %d URLs, %.1f ms for 1)\n",
        round + 1, ours.back() * 1e6, theirs.back() * 1e6, many * 1e3, kRuns + 1, once * 1e3);
  }
  double processesCPU = 0;
  for (int i = 0; i < kRuns; ++i) {
    processesCPU += runChild({"curl", "-s", "-o", "/dev/null", url}).cpuSeconds;
  }
  const double bestOurs = *std::min_element(ours.begin(), ours.end());
  const double bestTheirs = *std::min_element(theirs.begin(), theirs.end());
  std::printf("cost: %s, %d sequential warm fetches, best of %d alternating rounds\n", url.c_str(),
              kRuns, kRounds);
  std::printf("  probe (pooled connection)          %7.1f us CPU/fetch\n", bestOurs * 1e6);
  std::printf("  curl, one process, warm fetches    %7.1f us CPU/fetch (%d URLs less 1 URL)\n",
              bestTheirs * 1e6, kRuns + 1);
  std::printf("  curl, %d processes of one URL    %7.1f us CPU/fetch (start-up included)\n", kRuns,
              processesCPU * 1e6 / kRuns);
  std::printf("  equal-work ratio probe/curl        %7.2f (goal <= 1)\n", bestOurs / bestTheirs);
  return 0;
}

int inflight(Bench& b, int kProbes) {
  const std::string url = "http://front.test/delay/2000";
  auto http = probe::HTTP::NewHTTP(20s, b.runner());
  const long threadsBefore = threadCount();
  const double cpuBefore = selfCPUSeconds();
  std::atomic<int> finished{0};
  std::atomic<int> ok{0};
  std::promise<void> all;
  std::mutex mu;
  std::vector<long> ttfbs;
  std::vector<double> ends;
  const auto start = Clock::now();
  for (int i = 0; i < kProbes; ++i) {
    http->MeasureAsync({}, std::to_string(i), url, "", [&](orvel::model::Observation o) {
      if (o.Status == 200 && o.Error.empty()) ++ok;
      {
        std::lock_guard lock(mu);
        ttfbs.push_back(o.TTFBMs);
        ends.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      }
      if (++finished == kProbes) all.set_value();
    });
  }
  auto done = all.get_future();
  long threadsMax = threadsBefore;
  while (done.wait_for(20ms) != std::future_status::ready)
    threadsMax = std::max(threadsMax, threadCount());
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = selfCPUSeconds() - cpuBefore;
  std::printf("inflight: %d probes at once of %s\n", kProbes, url.c_str());
  std::printf("  CPU time of this process           %.3f s\n", cpu);
  std::printf("  completed with status 200          %d of %d\n", ok.load(), kProbes);
  std::printf("  wall time                          %.3f s (target answers after 2 s)\n", wall);
  std::printf("  threads before / most during       %ld / %ld (engine 1, resolver pool up to 32)\n",
              threadsBefore, threadsMax);
  std::lock_guard lock(mu);
  std::printf("  ttfbMs min / median / max          %ld / %.0f / %ld\n",
              *std::min_element(ttfbs.begin(), ttfbs.end()), median(ttfbs),
              *std::max_element(ttfbs.begin(), ttfbs.end()));
  std::printf("  completions from start, first/last %.3f / %.3f s\n",
              *std::min_element(ends.begin(), ends.end()),
              *std::max_element(ends.begin(), ends.end()));
  return ok.load() == kProbes ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  orvel::test::TestNetwork::setUp(ORVEL_TARGET_SERVER);
  auto* net = orvel::test::TestNetwork::instance();
  if (net == nullptr) {
    std::fprintf(stderr, "probe_bench: test network unavailable: %s\n",
                 orvel::test::TestNetwork::unavailableReason().c_str());
    return 2;
  }
  for (const char* name :
       {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
    unsetenv(name);
  }
  setenv("SSL_CERT_FILE", net->pki().caCert.c_str(), 1);
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  std::set<std::string> wanted(argv + 1, argv + argc);
  const bool all = wanted.empty();
  Bench bench;
  int status = 0;
  if (all || wanted.count("accuracy")) status |= accuracy(bench);
  if (all || wanted.count("cost")) status |= cost(bench);
  if (all || wanted.count("inflight")) status |= inflight(bench, 1000);
  if (wanted.count("inflight3000")) status |= inflight(bench, 3000);
  return status;
}
