/*
 * Tests how the record types encode and decode. On the writing side, it checks which members are
 * written, in what order and in which empty form. On the reading side, it checks how members are
 * matched and what message names a refused value. Optional lists and maps keep apart a member
 * never received, written as null, from an empty one. Reading walks members in document order,
 * matching names exactly or without case; later duplicates replace earlier ones, maps merge key by
 * key, and null leaves a scalar as it was. The last test requires readFirst, which takes
 * observations out while parsing, to match json::parseFirst plus read on the whole tree, error
 * message included.
 */
#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "model/records.hpp"

namespace orvel::model {
namespace {

TEST(Records, ObservationOmitsEmptyFields) {
  Observation o;
  o.TimestampMs = 1700000000000;
  o.Source = "orvel";
  o.TargetID = "front";
  o.URL = "https://example.com/?a=1&b=<2>";
  o.Status = 200;
  o.TTFBMs = 12;
  o.Headers = {{"server", "x"}, {"age", "3"}};
  EXPECT_EQ(encode(o),
            R"({"timestampMs":1700000000000,"source":"orvel","targetId":"front",)"
            R"("url":"https://example.com/?a=1\u0026b=\u003c2\u003e","status":200,"ttfbMs":12,)"
            R"("headers":{"age":"3","server":"x"}})");

  // Only Error is set, so just the four always-written members and error appear.
  Observation failed;
  failed.Error = "boom";
  EXPECT_EQ(encode(failed),
            R"({"timestampMs":0,"source":"","targetId":"","url":"","error":"boom"})");
}

// Connection members follow headers. Empty text members are omitted, and certNotAfterMs is written
// whenever it is nonzero, including the negative value in the third case.
TEST(Records, ObservationConnectionMembersComeLastAndOnlyWhenSet) {
  Observation o;
  o.TimestampMs = 1;
  o.Source = "orvel";
  o.URL = "https://e.com/";
  o.Status = 200;
  o.Headers = {{"Age", "0"}};
  const std::string base =
      R"({"timestampMs":1,"source":"orvel","targetId":"","url":"https://e.com/","status":200,)"
      R"("headers":{"Age":"0"})";
  EXPECT_EQ(encode(o), base + "}");

  // Each case adds connection fields to o and checks both the written tail and the round trip
  // back.
  const struct {
    std::string httpVersion, remoteIP, tlsVersion;
    std::int64_t notAfter;
    std::string tail;
  } cases[] = {
      {"HTTP/1.1", "203.0.113.2", "", 0, R"(,"httpVersion":"HTTP/1.1","remoteIp":"203.0.113.2"})"},
      {"HTTP/2", "2001:db8::2", "TLSv1.3", 1799155556000,
       R"(,"httpVersion":"HTTP/2","remoteIp":"2001:db8::2","tlsVersion":"TLSv1.3",)"
       R"("certNotAfterMs":1799155556000})"},
      {"", "", "", -1000, R"(,"certNotAfterMs":-1000})"},
  };
  for (const auto& c : cases) {
    Observation with = o;
    with.HTTPVersion = c.httpVersion;
    with.RemoteIP = c.remoteIP;
    with.TLSVersion = c.tlsVersion;
    with.CertNotAfterMs = c.notAfter;
    const std::string text = encode(with);
    EXPECT_EQ(text, base + c.tail);
    auto back = decode<Observation>(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->HTTPVersion, c.httpVersion);
    EXPECT_EQ(back->RemoteIP, c.remoteIP);
    EXPECT_EQ(back->TLSVersion, c.tlsVersion);
    EXPECT_EQ(back->CertNotAfterMs, c.notAfter);
  }

  // Ingested results may carry them too, read like every other member.
  auto ingested = decode<Observation>(
      R"({"HTTPVersion":"HTTP/1.0","remoteIP":"198.51.100.7","TLSVERSION":"TLSv1.2","certnotafterms":5})");
  ASSERT_TRUE(ingested) << ingested.error().message;
  EXPECT_EQ(ingested->HTTPVersion, "HTTP/1.0");
  EXPECT_EQ(ingested->RemoteIP, "198.51.100.7");
  EXPECT_EQ(ingested->TLSVersion, "TLSv1.2");
  EXPECT_EQ(ingested->CertNotAfterMs, 5);
  // Types are strict: certNotAfterMs refuses a string and a fraction, and text members refuse a
  // number and an array.
  for (const char* bad : {R"({"certNotAfterMs":"5"})", R"({"certNotAfterMs":1.5})",
                          R"({"httpVersion":2})", R"({"remoteIp":["a"]})"}) {
    EXPECT_FALSE(decode<Observation>(bad)) << bad;
  }
}

// certificates always comes last, after executiveSummary, and is written as [] even when empty.
// daysLeft may be negative.
TEST(Records, ReportCertificatesAlwaysWrittenLast) {
  Report r;
  r.ExecutiveSummary = "s.";
  EXPECT_NE(encode(r).find(R"("executiveSummary":"s.","certificates":[]})"), std::string::npos)
      << encode(r);

  r.Certificates = {{"https://a.test/", "2025-03-08T12:00:00Z", -2},
                    {"https://b.test/?x=1&y=2", "2025-04-01T00:00:00Z", 21}};
  const std::string text = encode(r);
  EXPECT_NE(
      text.find(R"("certificates":[{"url":"https://a.test/","notAfter":"2025-03-08T12:00:00Z",)"
                R"("daysLeft":-2},{"url":"https://b.test/?x=1\u0026y=2",)"
                R"("notAfter":"2025-04-01T00:00:00Z","daysLeft":21}]})"),
      std::string::npos)
      << text;
  auto back = decode<Report>(text);
  ASSERT_TRUE(back) << back.error().message;
  // Decoding and encoding again must reproduce the text byte for byte.
  EXPECT_EQ(encode(*back), text);

  // An answer without the member, or with null, reads as no certificates and writes them
  // as it got them: null.
  for (const char* answer : {R"({"samples":1})", R"({"certificates":null})"}) {
    // Certificates reads as empty yet writes as null, so the record keeps "not received" apart
    // from its contents.
    auto older = decode<Report>(answer);
    ASSERT_TRUE(older) << answer;
    EXPECT_TRUE(older->Certificates.empty()) << answer;
    EXPECT_NE(encode(*older).find(R"("certificates":null})"), std::string::npos) << answer;
  }
  // A wrong type inside an element, or an object where a list belongs, fails the whole decode.
  EXPECT_FALSE(decode<Report>(R"({"certificates":[{"daysLeft":"3"}]})"));
  EXPECT_FALSE(decode<Report>(R"({"certificates":{}})"));
}

// kind is written even when empty, as are enabled and intervalSeconds at their defaults. Targets
// left unset writes as null.
TEST(Records, TargetKindAlwaysWritten) {
  Measurement m;
  m.Owner = "acme";
  m.ID = "home";
  m.Name = "Home";
  m.IntervalSeconds = 900;
  m.Targets = std::vector<Target>{{"front", "https://example.com/", ""}};
  EXPECT_EQ(
      encode(m),
      R"({"owner":"acme","id":"home","name":"Home","enabled":false,)"
      R"("intervalSeconds":900,"targets":[{"id":"front","url":"https://example.com/","kind":""}]})");
  Measurement none;
  EXPECT_EQ(encode(none),
            R"({"owner":"","id":"","name":"","enabled":false,"intervalSeconds":0,"targets":null})");
}

// An absent scopes member leaves Scopes unset, while [] for measurementIds sets it to an empty
// list. An unset list writes as null, empty projectOwner and project are still written, and an
// absent stationIds is omitted.
TEST(Records, TrustBindingListsNullWhenNeverReceived) {
  auto b = decode<TrustBinding>(
      R"({"id":"ci","issuer":"https://i","assemblyLineIds":["a"],"measurementIds":[]})");
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_FALSE(b->Scopes.has_value());
  EXPECT_TRUE(b->MeasurementIDs.has_value());
  EXPECT_EQ(encode(*b), R"({"id":"ci","issuer":"https://i","projectOwner":"","project":"",)"
                        R"("assemblyLineIds":["a"],"measurementIds":[],"scopes":null})");
  // null reads back as an empty list
  auto again = decode<TrustBinding>(encode(*b));
  ASSERT_TRUE(again);
  // items treats an unset list as an empty sequence.
  EXPECT_TRUE(items(again->Scopes).empty());
  // station ids are omitted when empty, written when present
  b->StationIDs = std::vector<std::string>{"s1"};
  EXPECT_NE(encode(*b).find(R"("stationIds":["s1"])"), std::string::npos);
}

// A report built in code, not decoded, writes its empty collections as {} and []. statusCounts
// keys come out sorted, and latestBatch is left out until set.
TEST(Records, EmptyReportWritesEmptyCollectionsAndNoLatestBatch) {
  Report r;
  r.Owner = "acme";
  r.StatusCounts = {{"500", 1}, {"200", 2}, {"error", 3}};
  const std::string text = encode(r);
  EXPECT_NE(text.find(R"("statusCounts":{"200":2,"500":1,"error":3})"), std::string::npos);
  EXPECT_NE(text.find(R"("affectedUrls":[],"slowest":[],"dataQuality":[])"), std::string::npos);
  EXPECT_EQ(text.find("latestBatch"), std::string::npos);

  // 200/3 prints as 66.66666666666667, and 100 prints without a fraction.
  r.LatestBatch = BatchQuality{"b1", "seo-scan", 3, 2, 200.0 / 3.0, 1};
  EXPECT_NE(
      encode(r).find(R"("latestBatch":{"id":"b1","source":"seo-scan","expectedCount":3,)"
                     R"("observedCount":2,"coveragePct":66.66666666666667,"missingCount":1})"),
      std::string::npos);
  r.LatestBatch->CoveragePct = 100;
  EXPECT_NE(encode(r).find(R"("coveragePct":100,)"), std::string::npos);
}

// A report read and written again keeps each list and map as it arrived: absent and null
// write as null, empty stays empty; only a report built here fills in the empty forms.
TEST(Records, ReportListsAndMapsWriteAsTheyArrived) {
  // The first three cases send no member and check the null forms in pieces. Duplicate map members
  // merge key by key, even across case-folded names. A later null makes the map null, and a later
  // {} after null gives {}. A later list or null replaces an earlier list.
  const struct {
    std::string member;  // the report's member, in the JSON that arrives
    std::string want;    // the same member as written again
  } cases[] = {
      {"", R"("statusCounts":null)"},
      {"", R"("affectedUrls":null,"slowest":null)"},
      {"", R"("dataQuality":null,"executiveSummary":"","certificates":null})"},
      {R"("statusCounts":null)", R"("statusCounts":null)"},
      {R"("statusCounts":{})", R"("statusCounts":{})"},
      {R"("statusCounts":{"503":1,"200":2})", R"("statusCounts":{"200":2,"503":1})"},
      {R"("StatusCounts":{"200":1},"statusCounts":{"404":2})",
       R"("statusCounts":{"200":1,"404":2})"},
      {R"("statusCounts":{"200":1},"statusCounts":null)", R"("statusCounts":null)"},
      {R"("statusCounts":null,"statusCounts":{})", R"("statusCounts":{})"},
      {R"("affectedUrls":null)", R"("affectedUrls":null)"},
      {R"("affectedUrls":[])", R"("affectedUrls":[])"},
      {R"("affectedUrls":["https://a/"])", R"("affectedUrls":["https://a/"])"},
      {R"("affectedUrls":["https://a/"],"affectedUrls":null)", R"("affectedUrls":null)"},
      {R"("slowest":[])", R"("slowest":[])"},
      {R"("slowest":[{"url":"u","ttfbMs":5}])", R"("slowest":[{"url":"u","ttfbMs":5}])"},
      {R"("dataQuality":null)", R"("dataQuality":null)"},
      {R"("dataQuality":[])", R"("dataQuality":[])"},
      {R"("certificates":[])", R"("certificates":[]})"},
  };
  for (const auto& c : cases) {
    const std::string answer =
        R"({"owner":"acme")" + (c.member.empty() ? "" : "," + c.member) + "}";
    auto r = decode<Report>(answer);
    ASSERT_TRUE(r) << answer << ": " << r.error().message;
    const std::string text = encode(*r);
    EXPECT_NE(text.find(c.want), std::string::npos) << answer << " wrote " << text;
    // A second round trip must be stable, so null and empty forms survive being read again.
    auto again = decode<Report>(text);
    ASSERT_TRUE(again) << text;
    EXPECT_EQ(encode(*again), text) << answer;
  }

  // Once something is put into an absent list it is written.
  auto r = decode<Report>("{}");
  ASSERT_TRUE(r);
  r->DataQuality.push_back("late");
  r->StatusCounts["200"] = 1;
  EXPECT_NE(encode(*r).find(R"("dataQuality":["late"])"), std::string::npos) << encode(*r);
  EXPECT_NE(encode(*r).find(R"("statusCounts":{"200":1})"), std::string::npos) << encode(*r);
}

// Matching without case reaches nested Target members too. Unknown members are skipped whatever
// they hold.
TEST(Records, ReadingMatchesMembersWithoutCaseAndIgnoresUnknown) {
  auto m = decode<Measurement>(
      R"({"IntervalSeconds":60,"NAME":"x","extra":{"deep":[1,2]},"Targets":[{"ID":"a","Url":"https://e.com","KIND":"page"}]})");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->IntervalSeconds, 60);
  EXPECT_EQ(m->Name, "x");
  ASSERT_EQ(items(m->Targets).size(), 1u);
  EXPECT_EQ(items(m->Targets)[0].URL, "https://e.com");
  EXPECT_EQ(items(m->Targets)[0].Kind, "page");
}

// The root must be an object, so an array or a string at the top is refused.
TEST(Records, ReadingRejectsWrongTypes) {
  const char* bad[] = {
      R"({"intervalSeconds":60.5})",
      R"({"intervalSeconds":"60"})",
      R"({"enabled":"true"})",
      R"({"name":5})",
      R"({"targets":{}})",
      R"({"targets":[{"id":1}]})",
      R"([])",
      R"("text")",
  };
  for (const char* text : bad) EXPECT_FALSE(decode<Measurement>(text)) << text;
  EXPECT_FALSE(decode<Observation>(R"({"headers":{"a":1}})"));
  EXPECT_FALSE(decode<Report>(R"({"statusCounts":{"200":1.5}})"));
}

// Returns the decoding error message, or "decoded" when decoding succeeds, so an unexpected
// success fails the comparison visibly.
template <class T>
std::string errorOf(std::string_view text) {
  auto r = decode<T>(text);
  return r ? "decoded" : r.error().message;
}

// A refused value is named by record and key as the record spells them, whatever case
// the member arrived in; a list of records is "list", a record its own name.
TEST(Records, ReadingErrorsNameTheField) {
  // reason points at an instance of errorOf, so one table can cover several record types.
  const struct {
    std::string (*reason)(std::string_view);
    const char* text;
    const char* message;
  } cases[] = {
      {errorOf<Measurement>, R"({"intervalSeconds":"60"})",
       "json: cannot decode string into Measurement.intervalSeconds"},
      {errorOf<Measurement>, R"({"targets":[{"KIND":1}]})",
       "json: cannot decode number into Target.kind"},
      {errorOf<Batch>, R"({"observations":[{"certNotAfterMs":true}]})",
       "json: cannot decode boolean into Observation.certNotAfterMs"},
      {errorOf<Observation>, R"({"headers":{"a":1}})",
       "json: cannot decode number into Observation.headers"},
      {errorOf<TrustBinding>, R"({"StationIds":"x"})",
       "json: cannot decode string into TrustBinding.stationIds"},
      {errorOf<CertificateExpiry>, R"({"dayslefT":1.5})",
       "json: cannot decode number into CertificateExpiry.daysLeft"},
      {errorOf<Report>, R"({"statusCounts":{"200":1.5}})",
       "json: cannot decode number into Report.statusCounts"},
      {errorOf<Report>, R"({"affectedUrls":[1]})",
       "json: cannot decode number into Report.affectedUrls"},
      {errorOf<Report>, R"({"slowest":5})", "json: cannot decode number into list"},
      {errorOf<Report>, R"({"latestBatch":[]})", "json: cannot decode array into BatchQuality"},
      {errorOf<Report>, R"({"latestBatch":{"coveragePct":"x"}})",
       "json: cannot decode string into BatchQuality.coveragePct"},
      {errorOf<Target>, "5", "json: cannot decode number into Target"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.reason(c.text), c.message) << c.text;
}

// The later "name" wins. null leaves IntervalSeconds at 0 and Targets unset. Names that differ
// only in case count as one member, so the last of them, "c", wins.
TEST(Records, LaterDuplicateWinsAndNullLeavesEmpty) {
  auto m = decode<Measurement>(R"({"name":"a","name":"b","intervalSeconds":null,"targets":null})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Name, "b");
  EXPECT_EQ(m->IntervalSeconds, 0);
  EXPECT_FALSE(m->Targets.has_value());
  auto folded = decode<Measurement>(R"({"Name":"a","name":"b","NAME":"c"})");
  ASSERT_TRUE(folded);
  EXPECT_EQ(folded->Name, "c");
}

// Repeated names are read in document order, every value type-checked: what a tree
// that keeps one member per name would lose.
TEST(Records, RepeatedNamesAreReadInDocumentOrder) {
  // Case 2: a later null keeps "a". Case 3: the bad first value fails the decode even though a
  // valid one follows. Case 4: 90 survives the nulls after it. Case 5: duplicates inside unknown
  // members are ignored. Case 6: a "name" nested in an unknown member with raw high bytes in its
  // name does not set Name.
  const struct {
    std::string text;
    std::optional<std::string> name;  // nothing: a decoding error
    std::int64_t interval;
  } cases[] = {
      {R"({"name":"a","Name":"b","name":"c"})", "c", 0},
      {R"({"name":"a","name":null})", "a", 0},
      {R"({"intervalSeconds":"x","intervalSeconds":120})", std::nullopt, 0},
      {R"({"intervalSeconds":60,"name":"n","intervalSeconds":null,"INTERVALSECONDS":90,"intervalSeconds":null})",
       "n", 90},
      {R"({"name":"a","other":1,"other":2,"name":"b","name":"c","x":[{"y":1,"y":2}]})", "c", 0},
      {"{\"\xFF\xFEmore members\":[{\"name\":\"x\"}],\"name\":\"a\"}", "a", 0},
  };
  for (const auto& c : cases) {
    auto m = decode<Measurement>(c.text);
    ASSERT_EQ(m.has_value(), c.name.has_value()) << c.text;
    if (!m) continue;
    EXPECT_EQ(m->Name, *c.name) << c.text;
    EXPECT_EQ(m->IntervalSeconds, c.interval) << c.text;
  }
  // The null timestampMs keeps the earlier value. The second headers object merges into the first:
  // "a" becomes "3" and "b" stays "2".
  auto o = decode<Observation>(
      R"({"timestampMs":1700000000000,"headers":{"a":"1","b":"2"},"timestampMs":null,"headers":{"a":"3"}})");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->TimestampMs, 1700000000000);
  EXPECT_EQ(o->Headers, (std::map<std::string, std::string>{{"a", "3"}, {"b", "2"}}));
}

// Every Observation field is set, so re-encoding the decoded batch in either style must equal the
// first text.
TEST(Records, RoundTripKeepsEveryField) {
  Batch b;
  b.ID = "20250301T120000Z";
  b.Source = "seo-scan";
  b.TimestampMs = 1740830400000;
  b.ExpectedCount = 2;
  Observation o;
  o.TimestampMs = 1740830400001;
  o.Source = "seo-scan";
  o.BatchID = b.ID;
  o.TargetID = "https://e.com/p";
  o.TargetKind = "page";
  o.URL = "https://e.com/p";
  o.FinalURL = "https://e.com/p/";
  o.Status = 301;
  o.Error = "e";
  // Comma operators chain six assignments in one statement.
  o.TTFBMs = 1, o.TotalMs = 2, o.DNSMs = 3, o.ConnectMs = 4, o.TLSMs = 5, o.Bytes = 6;
  o.Cache = "hit";
  o.Headers = {{"cache-control", "max-age=60"}};
  b.Observations = std::vector<Observation>{o};
  for (auto style : {json::Style::Compact, json::Style::Indented}) {
    const std::string text = encode(b, style);
    auto back = decode<Batch>(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(encode(*back, style), text);
  }
}

// A batch read with its observations taken out as they are parsed must be the batch the
// whole document tree gives, error for error: member order decides which error wins,
// a later list replaces an earlier one, and only the root's lists are taken.
TEST(Records, BatchReadAsParsedMatchesTheWholeTree) {
  const std::string big(70 * 1024, 'x');  // past the memory one element starts with
  // The text holds 1001 observations members, of which only the last, with url "last", should
  // survive.
  std::string manyLists = "{";
  for (int i = 0; i < 1000; ++i) manyLists += R"("observations":[{"url":"a"}],)";
  manyLists += R"("observations":[{"url":"last"}]})";
  const std::string cases[] = {
      manyLists,
      R"({"id":"b","observations":[{"url":"u","status":200},{"url":"v"}]})",
      R"({"OBSERVATIONS":[{"url":"u"}],"observations":[{"url":"w"},null]})",
      R"({"observations":[{"url":"u"}],"observations":null})",
      R"({"observations":null,"Observations":[{"URL":"u","headers":{"a":"1","a":null}}]})",
      R"({"observations":[{"url":"u"},{"status":"x"}],"id":"b"})",
      R"({"observations":[{"status":"x"},{"url":"u"}]})",
      R"({"observations":[{"status":"x"}],"observations":[{"url":"u"}]})",
      R"({"id":5,"observations":[{"status":"x"}]})",
      R"({"observations":[{"status":"x"}],"id":5})",
      R"({"observations":[1]})",
      R"({"observations":[[{"url":"u"}]]})",
      R"({"observations":"none"})",
      R"({"observations":[{"url":"u","observations":[{"url":"v"}]}]})",
      R"({"observations":[{"url":"u"}]} trailing text is not read)",
      R"({"observations":[{"status":"x"}],"id":)",
      R"({"observations":[{"url":"u"})",
      R"([{"observations":[{"url":"u"}]}])",
      R"({"observations":[{"url":")" + big + R"("},{"url":"short"}]})",
      R"({"observations":[{"url":"u","url":"v"}],"observations":[]})",
      "null",
  };
  // Each text goes through readFirst and through the tree path. When parsing fails, the tree
  // path's status is the parse error itself.
  for (const auto& text : cases) {
    SCOPED_TRACE(text.substr(0, 120));
    Batch streamed;
    const Status got = readFirst(text, streamed);
    Batch whole;
    auto doc = json::parseFirst(text);
    // A parse failure is wrapped as the tree path's error, so malformed texts are compared too.
    const Status want = doc ? read(*doc, whole) : Status{std::unexpected(doc.error())};
    // The message shown is the error of whichever side failed.
    ASSERT_EQ(got.has_value(), want.has_value()) << (got ? want : got).error().message;
    if (!got) {
      EXPECT_EQ(got.error().message, want.error().message);
      continue;
    }
    // Compares the two batches by their encoded text.
    EXPECT_EQ(encode(streamed), encode(whole));
  }
}

}  // namespace
}  // namespace orvel::model
