/*
 * Tests the report builder: a window of observations becomes status counts, availability, TTFB
 * percentiles, cache tallies, the slowest samples, batch coverage warnings, certificate expiries
 * and a one-line executive summary. Reports come either from the one-shot Build, which takes the
 * whole list and no generation time, or from a Builder fed by add and consumed by an rvalue finish
 * that takes the instant certificate days are counted from. Expected summaries and JSON fragments
 * pin the exact output text of model::encode. The last test checks that builders over separate
 * parts merge, in either order, into the report of the whole.
 */
#include "report/report.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "util/timefmt.hpp"

namespace orvel::report {
namespace {

using model::Observation;

// Fills only the fields the report reads; an observation made by obs alone yields no certificate
// entry, as the g cases further down show.
Observation obs(std::int64_t status, std::int64_t ttfb, std::string cache = "",
                std::string url = "https://e.com/", std::string error = "") {
  Observation o;
  o.Status = status;
  o.TTFBMs = ttfb;
  o.Cache = std::move(cache);
  o.URL = std::move(url);
  o.Error = std::move(error);
  return o;
}

// Reports echo these bounds back as the same RFC 3339 text, as EmptyWindow checks.
const Instant kFrom = *parseRFC3339("2025-03-01T12:00:00Z");
const Instant kTo = *parseRFC3339("2025-03-08T12:00:00Z");

// One-shot Build takes no generation time, so certificate expectations go through Builder instead.
model::Report build(const std::vector<Observation>& list,
                    const std::optional<model::Batch>& batch = std::nullopt) {
  return Build("acme", "home", kFrom, kTo, batch, list);
}

// Only the number of observations matters to coverage, so they stay default-constructed; Source
// appears in the warning text.
model::Batch batch(std::int64_t expected, std::size_t observed) {
  model::Batch b;
  b.ID = "b1";
  b.Source = "seo-scan";
  b.ExpectedCount = expected;
  b.Observations = std::vector<Observation>(observed);
  return b;
}

// Zero samples give availability 0 and a summary of one sentence. Empty collections still encode
// as {} and [], and an absent batch leaves latestBatch out of the JSON.
TEST(Report, EmptyWindow) {
  auto r = build({});
  EXPECT_EQ(r.Samples, 0);
  EXPECT_EQ(r.AvailabilityPct, 0);
  EXPECT_TRUE(r.StatusCounts.empty());
  EXPECT_EQ(r.TTFBMedianMs, 0);
  EXPECT_EQ(r.ExecutiveSummary, "Availability 0.00% across 0 samples.");
  EXPECT_EQ(r.From, "2025-03-01T12:00:00Z");
  EXPECT_EQ(r.To, "2025-03-08T12:00:00Z");
  const std::string text = model::encode(r);
  EXPECT_NE(text.find(R"("statusCounts":{})"), std::string::npos);
  EXPECT_NE(text.find(R"("affectedUrls":[],"slowest":[],"dataQuality":[])"), std::string::npos);
  EXPECT_EQ(text.find("latestBatch"), std::string::npos);
}

// One sample is both median and p90, and a lowercase "hit" adds the cache clause to the summary.
TEST(Report, SingleHealthySample) {
  auto r = build({obs(200, 120, "hit")});
  EXPECT_EQ(r.AvailabilityPct, 100);
  EXPECT_EQ(r.StatusCounts, (std::map<std::string, std::int64_t>{{"200", 1}}));
  EXPECT_EQ(r.TTFBMedianMs, 120);
  EXPECT_EQ(r.TTFBP90Ms, 120);
  ASSERT_EQ(r.Slowest.size(), 1u);
  EXPECT_EQ(r.Slowest[0].URL, "https://e.com/");
  EXPECT_EQ(r.ExecutiveSummary,
            "Availability 100.00% across 1 samples. TTFB median 120 ms, p90 120 ms. cache 1 hit / "
            "0 miss.");
}

TEST(Report, ClassifiesEachSample) {
  auto r = build({
      obs(200, 10, "HIT", "https://a/", "read failed"),  // status kept, counted as a timeout
      obs(0, 0, "", "https://b/", "refused"),
      obs(503, 30, "miss", "https://c/"),
      obs(404, 40, "MISS", "https://d/"),
      obs(301, 50, "miss", "https://e/"),
  });
  // Status 0 is counted under "error" rather than "0", while the 200 that carries an error string
  // is still counted as "200".
  EXPECT_EQ(r.StatusCounts, (std::map<std::string, std::int64_t>{
                                {"200", 1}, {"301", 1}, {"404", 1}, {"503", 1}, {"error", 1}}));
  // Timeouts counts both error-carrying samples, a and b; ServerErrors counts only the 503.
  EXPECT_EQ(r.Timeouts, 2);
  EXPECT_EQ(r.ServerErrors, 1);
  // Exactly one of the five samples counts as available: 1/5 = 20%. The 404 and 301 are not among
  // the affected URLs.
  EXPECT_DOUBLE_EQ(r.AvailabilityPct, 20);
  EXPECT_EQ(r.AffectedURLs, (std::vector<std::string>{"https://a/", "https://b/", "https://c/"}));
  // Cache values match case-sensitively: "HIT" and "MISS" fall into unknown with the empty string,
  // so misses are c and e (2) and unknown is a, b, d (3).
  EXPECT_EQ(r.CacheHits, 0);
  EXPECT_EQ(r.CacheMisses, 2);
  EXPECT_EQ(r.CacheUnknown, 3);
  // The percentiles use 10, 30, 40 and 50; the refused sample's TTFB is left out, so index 2 gives
  // 40 and index 3 gives 50. The errors sentence, absent in the earlier tests, appears here.
  EXPECT_EQ(r.ExecutiveSummary,
            "Availability 20.00% across 5 samples. 1 server errors and 2 timeouts. "
            "TTFB median 40 ms, p90 50 ms. cache 0 hit / 2 miss.");
}

// The table matches the index p·(n−1) rounded to nearest with halves up: n=4 gives 1.5→2 and
// 2.7→3, n=10 gives 4.5→5 and 8.1→8.
TEST(Report, PercentileIndexes) {
  const struct {
    std::size_t n, median, p90;
  } cases[] = {{1, 0, 0}, {2, 1, 1},  {3, 1, 2},  {4, 2, 3},   {5, 2, 4},
               {6, 3, 5}, {10, 5, 8}, {11, 5, 9}, {20, 10, 17}};
  for (const auto& c : cases) {
    std::vector<std::int64_t> v(c.n);
    // Values are i·10, so the expected index times 10 is the expected value.
    for (std::size_t i = 0; i < c.n; ++i) v[i] = static_cast<std::int64_t>(i) * 10;
    EXPECT_EQ(percentile(v, 0.5), static_cast<std::int64_t>(c.median) * 10) << c.n;
    EXPECT_EQ(percentile(v, 0.9), static_cast<std::int64_t>(c.p90) * 10) << c.n;
  }
  // Input arrives unsorted; sorted it is 100, 200, 300, 400, and indexes 2 and 3 give 300 and 400.
  auto r = build({obs(200, 100), obs(200, 300), obs(200, 200), obs(200, 400)});
  EXPECT_EQ(r.TTFBMedianMs, 300);
  EXPECT_EQ(r.TTFBP90Ms, 400);
}

// All twelve samples share a URL, so the slowest list is not deduplicated by URL; the two lowest
// (10, 20) drop out, leaving 120 down to 30 in descending order.
TEST(Report, SlowestKeepsTheTenHighest) {
  std::vector<Observation> list;
  for (int i = 1; i <= 12; ++i) list.push_back(obs(200, i * 10, "", "https://same/"));
  auto r = build(list);
  ASSERT_EQ(r.Slowest.size(), 10u);
  EXPECT_EQ(r.Slowest.front().TTFBMs, 120);
  EXPECT_EQ(r.Slowest.back().TTFBMs, 30);
  for (std::size_t i = 1; i < r.Slowest.size(); ++i) {
    EXPECT_GE(r.Slowest[i - 1].TTFBMs, r.Slowest[i].TTFBMs);
  }
}

// 40/50 gives 80% and 10 missing. Expected 0 gives coverage 0 and still warns. 60/50 gives 120%
// with missing held at 0 and no warning. The int64 minimum gives coverage 0, missing 0, and is
// printed unchanged. 3/3 warns nothing.
TEST(Report, LatestBatchCoverage) {
  const struct {
    std::int64_t expected;
    std::size_t observed;
    double coverage;
    std::int64_t missing;
    std::string warning;
  } cases[] = {
      {50, 40, 80, 10,
       "Latest seo-scan batch covered 40/50 targets; lower issue counts may be measurement "
       "artefacts."},
      {0, 5, 0, 0,
       "Latest seo-scan batch covered 5/0 targets; lower issue counts may be measurement "
       "artefacts."},
      {50, 60, 120, 0, ""},
      {std::numeric_limits<std::int64_t>::min(), 1, 0, 0,
       "Latest seo-scan batch covered 1/-9223372036854775808 targets; lower issue counts may be "
       "measurement artefacts."},
      {3, 3, 100, 0, ""},
  };
  for (const auto& c : cases) {
    auto r = build({}, batch(c.expected, c.observed));
    // A batch is reported even with no samples; a warning is the sole DataQuality entry and is
    // also appended to the summary.
    ASSERT_TRUE(r.LatestBatch);
    EXPECT_EQ(r.LatestBatch->ObservedCount, static_cast<std::int64_t>(c.observed));
    EXPECT_DOUBLE_EQ(r.LatestBatch->CoveragePct, c.coverage);
    EXPECT_EQ(r.LatestBatch->MissingCount, c.missing);
    if (c.warning.empty()) {
      EXPECT_TRUE(r.DataQuality.empty());
      EXPECT_EQ(r.ExecutiveSummary, "Availability 0.00% across 0 samples.");
    } else {
      EXPECT_EQ(r.DataQuality, std::vector<std::string>{c.warning});
      EXPECT_EQ(r.ExecutiveSummary,
                "Availability 0.00% across 0 samples. data quality warning: " + c.warning);
    }
  }
}

// 199 healthy samples plus one 500 give 199/200 = 99.50%. Sorted TTFBs are 101 of 120 then 99 of
// 340: median index 100 lands on 120, p90 index 179 on 340. Hits are i<150 (150); misses are the
// other 49 plus the 500 (50).
TEST(Report, SummaryOfTheWorkedExample) {
  std::vector<Observation> list;
  for (int i = 0; i < 199; ++i)
    list.push_back(obs(200, i < 100 ? 120 : 340, i < 150 ? "hit" : "miss"));
  list.push_back(obs(500, 120, "miss"));
  auto r = build(list);
  EXPECT_EQ(r.ExecutiveSummary,
            "Availability 99.50% across 200 samples. 1 server errors and 0 timeouts. "
            "TTFB median 120 ms, p90 340 ms. cache 150 hit / 50 miss.");
}

// Capture time and certificate expiry are both Unix milliseconds.
Observation certified(std::string url, std::int64_t timestampMs, std::int64_t notAfterMs) {
  Observation o = obs(200, 50, "", std::move(url));
  o.TimestampMs = timestampMs;
  o.CertNotAfterMs = notAfterMs;
  return o;
}

// Only finish takes generatedAt, from which DaysLeft is counted, so this goes through Builder.
std::vector<model::CertificateExpiry> certificatesOf(const std::vector<Observation>& list,
                                                     Instant generatedAt) {
  Builder b;
  for (const auto& o : list) b.add(o);
  return std::move(b).finish("acme", "home", kFrom, kTo, std::nullopt, generatedAt).Certificates;
}

// The literal must parse, since the optional is dereferenced.
std::int64_t unixMs(const char* rfc3339) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             parseRFC3339(rfc3339)->time_since_epoch())
      .count();
}

TEST(Report, CertificatesTakeEachURLsLatestExpiry) {
  // Days count between whole seconds, as generatedAt and notAfter are shown.
  const Instant generated = *parseRFC3339("2025-03-08T12:00:00.750Z");
  // The .750 of generated does not shift the counts, as b's exact 14 days show.
  const std::int64_t day = 24 * 3600 * 1000;
  const std::int64_t now = unixMs("2025-03-08T12:00:00Z");
  const std::vector<Observation> list = {
      // a: renewed; its latest observation (listed first) says 30 days
      certified("https://a.test/", 3000, now + 30 * day),
      certified("https://a.test/", 1000, now + 2 * day),
      // b: 14 days ahead (the fraction of a second dropped); c: one second short of that
      certified("https://b.test/", 1000, now + 14 * day + 999),
      certified("https://c.test/", 1000, now + 14 * day - 1000),
      // d: expired an hour ago, which is day -1; e: 40 days ago
      certified("https://d.test/", 1000, now - 3600 * 1000),
      certified("https://e.test/", 1000, now - 40 * day),
      // f: taken at the same moment twice; the later expiry counts whatever the order
      certified("https://f.test/", 2000, now + 5 * day),
      certified("https://f.test/", 2000, now + 6 * day),
      // g: seen without a certificate (plain http, a failure) only
      obs(200, 10, "", "http://g.test/"),
      obs(0, 0, "", "https://g.test/", "refused"),
      // h: the later observation has no certificate, the earlier one still counts
      certified("https://h.test/", 1000, now + 100 * day),
      certified("https://h.test/", 9000, 0),
  };
  // Entries are ordered by DaysLeft ascending, expired ones first. Days round down: c, one second
  // short of 14 days, gives 13, and d, an hour past, gives −1 rather than 0. g has no entry.
  const std::vector<std::tuple<std::string, std::string, std::int64_t>> want = {
      {"https://e.test/", "2025-01-27T12:00:00Z", -40},
      {"https://d.test/", "2025-03-08T11:00:00Z", -1},
      {"https://f.test/", "2025-03-14T12:00:00Z", 6},
      {"https://c.test/", "2025-03-22T11:59:59Z", 13},
      {"https://b.test/", "2025-03-22T12:00:00Z", 14},
      {"https://a.test/", "2025-04-07T12:00:00Z", 30},
      {"https://h.test/", "2025-06-16T12:00:00Z", 100},
  };
  // Running the list forwards and backwards shows each URL's pick depends on timestamps and expiry
  // values, not on input order.
  for (const bool reversed : {false, true}) {
    auto input = list;
    if (reversed) std::reverse(input.begin(), input.end());
    const auto got = certificatesOf(input, generated);
    ASSERT_EQ(got.size(), want.size()) << "reversed " << reversed;
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].URL, std::get<0>(want[i])) << i;
      EXPECT_EQ(got[i].NotAfter, std::get<1>(want[i])) << i;
      EXPECT_EQ(got[i].DaysLeft, std::get<2>(want[i])) << i;
    }
  }
}

// a, m and z expire 0.999 s, 5 s and 0 s past ten days and all count 10 days, so the tie falls
// back to URL order.
TEST(Report, CertificatesTieOnDaysSortByURLAndFarExpiriesAreHeld) {
  const Instant generated = *parseRFC3339("2025-03-08T12:00:00Z");
  const std::int64_t inTenDays = unixMs("2025-03-18T12:00:00Z");
  const auto got = certificatesOf(
      {
          certified("https://z.test/", 1, inTenDays),
          certified("https://m.test/", 1, inTenDays + 5000),
          certified("https://a.test/", 1, inTenDays + 999),
          // 9999-12-31T23:59:59Z: later than report times can show
          certified("https://forever.test/", 1, 253402300799000),
      },
      generated);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].URL, "https://a.test/");
  EXPECT_EQ(got[0].NotAfter, "2025-03-18T12:00:00Z");  // the fraction of a second is dropped
  EXPECT_EQ(got[1].URL, "https://m.test/");
  EXPECT_EQ(got[1].NotAfter, "2025-03-18T12:00:05Z");
  EXPECT_EQ(got[2].URL, "https://z.test/");
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(got[i].DaysLeft, 10) << i;
  // The far expiry sorts last; its NotAfter is held at 2262-04-11T23:47:16Z, and its 86596 days
  // are counted from that held value, not from year 9999.
  EXPECT_EQ(got[3].URL, "https://forever.test/");
  EXPECT_EQ(got[3].NotAfter, "2262-04-11T23:47:16Z");
  EXPECT_EQ(got[3].DaysLeft, 86596);
}

// Both samples share a URL, so they give one certificate entry. Apart from that list the summary
// and encoded JSON are identical, and certificates is the last key encoded.
TEST(Report, CertificatesLeaveTheRestOfTheReportAlone) {
  const std::vector<Observation> plain = {obs(200, 120, "hit"), obs(503, 300, "miss")};
  auto withCertificates = plain;
  for (auto& o : withCertificates) o.CertNotAfterMs = unixMs("2030-01-01T00:00:00Z");
  const Instant generated = *parseRFC3339("2025-03-08T12:00:00Z");
  const auto report = [&](const std::vector<Observation>& list) {
    Builder b;
    for (const auto& o : list) b.add(o);
    return std::move(b).finish("acme", "home", kFrom, kTo, std::nullopt, generated);
  };
  const model::Report without = report(plain);
  model::Report with = report(withCertificates);
  EXPECT_TRUE(without.Certificates.empty());
  ASSERT_EQ(with.Certificates.size(), 1u);
  EXPECT_EQ(with.ExecutiveSummary, without.ExecutiveSummary);
  with.Certificates.clear();
  EXPECT_EQ(model::encode(with), model::encode(without));
  EXPECT_NE(model::encode(without).find(R"("certificates":[]})"), std::string::npos);
}

// The offset and fraction are dropped to UTC whole seconds: 12:00:00.750+02:00 becomes 10:00:00Z.
TEST(Report, WindowTimesInUTCWithWholeSeconds) {
  auto from = parseRFC3339("2025-03-01T12:00:00.750+02:00");
  ASSERT_TRUE(from);
  auto r = Build("a", "b", *from, kTo, std::nullopt, {});
  EXPECT_EQ(r.From, "2025-03-01T10:00:00Z");
}

// Builders of separate parts of a history combine into the report of the whole: the
// endpoint reads logs in parts and merges what each part accumulated.
TEST(Report, MergedPartsGiveTheReportOfTheWhole) {
  // Statuses mix 503, 0, 404 and 200 by residue, URLs repeat over six values, timestamps over
  // nine, and every fourth sample carries an expiry, so a merge must combine counts, per-URL
  // certificates and the slowest list.
  std::vector<Observation> all;
  for (int i = 0; i < 40; ++i) {
    const std::int64_t status = i % 7 == 0 ? 503 : i % 11 == 0 ? 0 : i % 5 == 0 ? 404 : 200;
    // Distinct TTFB values: the order of equal ones among the slowest is not defined.
    Observation o = obs(status, 100 + (i * 37) % 41,
                        i % 3 == 0   ? "hit"
                        : i % 3 == 1 ? "miss"
                                     : "",
                        "https://e.com/" + std::to_string(i % 6), i % 13 == 0 ? "timeout" : "");
    o.TimestampMs = 1740830400000 + (i % 9) * 1000;
    if (i % 4 == 0) o.CertNotAfterMs = 1750000000000 + (i % 8) * 86400000LL;
    all.push_back(o);
  }
  // Both builds count certificate days from this same instant.
  const Instant now = *parseRFC3339("2025-03-05T00:00:00Z");
  Builder whole;
  for (const auto& o : all) whole.add(o);
  const std::string want =
      model::encode(std::move(whole).finish("acme", "home", kFrom, kTo, std::nullopt, now));
  // Split points: nothing in the first part, one sample, the middle, all but the last;
  // the parts merge in reverse order, so the result must not depend on order.
  for (const std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{20}, std::size_t{39}}) {
    Builder first, second;
    for (std::size_t i = 0; i < all.size(); ++i) (i < cut ? first : second).add(all[i]);
    // The earlier samples fold into the later ones; finish then runs on the merged builder exactly
    // as on the whole.
    second.merge(std::move(first));
    EXPECT_EQ(
        model::encode(std::move(second).finish("acme", "home", kFrom, kTo, std::nullopt, now)),
        want)
        << "cut at " << cut;
  }
}

}  // namespace
}  // namespace orvel::report
