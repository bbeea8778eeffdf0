/*
 * Tests the JSON writer, the streaming pretty printer, the reader helpers and the quoting helper,
 * partly against fixed cases and partly against a corpus of JSON texts. A replaced global operator
 * new tallies requested bytes into gRequested while gCounting is set. A test measuring memory must
 * therefore reset the tally, set the flag, make the one call and clear the flag again. The corpus
 * test requires printSorted to match parseFirst followed by an indented Writer, both in output and
 * in which texts it rejects.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include "json/pretty.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "util/quote.hpp"

// Bytes asked of operator new while counting is on: what the printer reserves shows
// here whether or not the pages are ever touched.
namespace {
// Acts only as a gate on counting, so relaxed loads are enough; it orders no other memory.
std::atomic<bool> gCounting{false};
// Sum of sizes passed to either counted operator new. Frees are never subtracted, so this is total
// bytes asked for, not peak use.
std::atomic<std::size_t> gRequested{0};
}  // namespace

// A zero-size request becomes malloc(1), so a non-null pointer is returned. A failed malloc throws
// bad_alloc, as the throwing form must.
void* operator new(std::size_t n) {
  if (gCounting.load(std::memory_order_relaxed)) gRequested += n;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Counts exactly like the throwing form but reports failure by returning null.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (gCounting.load(std::memory_order_relaxed)) gRequested += n;
  return std::malloc(n == 0 ? 1 : n);
}
// Both new forms allocate with malloc, so every delete form releases with free.
void operator delete(void* p) noexcept {
  std::free(p);
}
// The sized form ignores the size, since free needs none.
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}

namespace orvel::json {
namespace {

// Collects what appendEscaped appends into a fresh string, so each case compares a single result.
std::string escaped(std::string_view s) {
  std::string out;
  appendEscaped(out, s);
  return out;
}

std::string number(double v) {
  std::string out;
  appendNumber(out, v);
  return out;
}

TEST(JsonWriter, EscapesText) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"a\"b\\c", "a\\\"b\\\\c"},
      {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
      {std::string("\x01\x1f", 2), "\\u0001\\u001f"},
      {std::string("\0", 1), "\\u0000"},
      {"<a href=x>&amp;", "\\u003ca href=x\\u003e\\u0026amp;"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", "\\u2028|\\u2029"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a\\ufffdb"},
      {"\xC3", "\\ufffd"},                        // truncated sequence
      {"\xC0\xAF", "\\ufffd\\ufffd"},             // overlong form: each byte replaced
      {"\xED\xA0\x80", "\\ufffd\\ufffd\\ufffd"},  // encoded surrogate
      {"\x7F", "\x7F"},
  };
  for (const auto& c : cases) EXPECT_EQ(escaped(c.in), c.want) << c.in;
}

// Numbers print as plain decimals from 0.000001 up to 1e20. One step beyond either end, at 1e-7
// and 1e21, they switch to an exponent. The digits are the shortest that read back to the same
// double, so 12345678901234567890.0 prints as 12345678901234567000, and -0.0 keeps its sign.
TEST(JsonWriter, NumbersUseShortestFormWithExponentOnlyAtTheEnds) {
  const struct {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {100, "100"},
      {200.0 / 3.0, "66.66666666666667"},
      {-2.5, "-2.5"},
      {0.000001, "0.000001"},
      {0.0000001, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e20, "100000000000000000000"},
      {12345678901234567890.0, "12345678901234567000"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123.456, "123.456"},
      {-0.0, "-0"},
      {1e21, "1e+21"},
      {123456789e300, "1.23456789e+308"},
      {-1e-300, "-1e-300"},
  };
  for (const auto& c : cases) EXPECT_EQ(number(c.in), c.want) << c.want;
}

// Both styles come from one call sequence. Indented puts two spaces per level and ": " after keys,
// and an empty array or object stays [] or {} on one line in both styles.
TEST(JsonWriter, IndentedAndCompactForms) {
  for (const auto style : {Style::Compact, Style::Indented}) {
    Writer w(style);
    w.beginObject();
    w.key("a");
    w.integer(-3);
    w.key("list");
    w.beginArray();
    w.boolean(true);
    w.null();
    w.endArray();
    w.key("empty");
    w.beginArray();
    w.endArray();
    w.key("obj");
    w.beginObject();
    w.endObject();
    w.endObject();
    if (style == Style::Compact) {
      EXPECT_EQ(w.take(), R"({"a":-3,"list":[true,null],"empty":[],"obj":{}})");
    } else {
      EXPECT_EQ(w.take(),
                "{\n  \"a\": -3,\n  \"list\": [\n    true,\n    null\n  ],\n  \"empty\": [],\n"
                "  \"obj\": {}\n}");
    }
  }
}

// writeValue sorts object keys by byte value, so "B" comes before "a". The number 1e21 comes out
// as 1e+21, following the number rules above.
TEST(JsonWriter, GenericValuesSortKeysAndWriteNumbersAsFloats) {
  auto v = parseOne(R"({"b":[1,2.5,1e21],"a":{"z":null,"y":"<"},"B":true})");
  ASSERT_TRUE(v);
  Writer w;
  writeValue(w, *v);
  EXPECT_EQ(w.take(), R"({"B":true,"a":{"y":"\u003c","z":null},"b":[1,2.5,1e+21]})");
}

// The streaming printer against the document-tree printer over a whole corpus of JSON
// texts: the same output for every text that parses, an error for every one that does not.
TEST(JsonPretty, MatchesTheTreePrinterOnACorpus) {
  namespace fs = std::filesystem;
  // Counts texts that parsed and were compared. The final check keeps the test from passing when
  // few corpus texts are accepted.
  int compared = 0;
  for (const auto& entry :
       fs::directory_iterator(std::string(ORVEL_TEST_DATA_DIR) + "/jsontestsuite/test_parsing")) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // parseFirst serves as the reference because printSorted also reads only the first value, as
    // the trailing-text case below shows.
    auto tree = parseFirst(text);
    std::string streamed;
    auto st = printSorted(text, [&](std::string_view piece) { streamed += piece; });
    ASSERT_EQ(st.has_value(), tree.has_value()) << entry.path().filename();
    if (!tree) {
      // A rejected text must yield no piece at all, so the printer cannot stream output before the
      // whole value is known to be valid.
      EXPECT_TRUE(streamed.empty());
      continue;
    }
    Writer w(Style::Indented);
    writeValue(w, *tree);
    EXPECT_EQ(streamed, w.take()) << entry.path().filename();
    ++compared;
  }
  EXPECT_GT(compared, 100);
  // Duplicates: the later member wins, as in the tree.
  std::string dup;
  // The text carries trailing words after the first value. Its second "b" replaces the first, and
  // nested object keys are sorted as well: "x" is placed before "y".
  ASSERT_TRUE(printSorted(R"({"b":1,"a":[{"y":2,"x":{}}],"b":3} trailing)",
                          [&](std::string_view p) { dup += p; }));
  EXPECT_EQ(dup,
            "{\n  \"a\": [\n    {\n      \"x\": {},\n      \"y\": 2\n    }\n  ],\n  \"b\": 3\n}");
}

// An answer of many small lists (a broken or hostile server) must not make the printer
// ask for room in proportion to the whole answer once per list.
TEST(JsonPretty, ManySmallListsCostMemoryInProportionToTheText) {
  // Builds {"k0":[0],"k1":[0],...}, which has 20000 members, each a one-element list.
  std::string text = "{";
  for (int i = 0; i < 20000; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":[0]";
  text += "}";
  std::size_t printed = 0;
  // Counting covers only printSorted, not the test's own string building above.
  gRequested = 0;
  gCounting = true;
  const auto st = printSorted(text, [&](std::string_view piece) { printed += piece.size(); });
  gCounting = false;
  ASSERT_TRUE(st.has_value());
  // Indentation adds whitespace, so the output must be longer than the input.
  EXPECT_GT(printed, text.size());
  // The bound allows 40 requested bytes per input byte over the whole run. Reserving room the size
  // of the text for each of the 20000 lists would exceed it by far.
  EXPECT_LT(gRequested.load(), 40 * text.size());
}

// Whitespace around the value is allowed. Trailing content, a second value, empty input or a
// cut-off value is refused.
TEST(JsonReader, ParseOneRequiresExactlyOneValue) {
  EXPECT_TRUE(parseOne("  {\"a\":1}\n "));
  EXPECT_FALSE(parseOne("{\"a\":1} x"));
  EXPECT_FALSE(parseOne("{\"a\":1}{}"));
  EXPECT_FALSE(parseOne(""));
  EXPECT_FALSE(parseOne("{\"a\":"));
}

// Anything after the first value is ignored, even if it is malformed. Input that is empty,
// whitespace only, or holds a cut-off first value is still refused.
TEST(JsonReader, ParseFirstTakesTheFirstValueOnly) {
  auto v = parseFirst("{\"a\":1} trailing garbage {");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->at("a").as_int64(), 1);
  EXPECT_TRUE(parseFirst("7"));  // a number ends at the end of input
  EXPECT_FALSE(parseFirst(""));
  EXPECT_FALSE(parseFirst("   "));
  EXPECT_FALSE(parseFirst("{\"a\":[1,2"));
}

// The 5000-level text is accepted and one level past kMaxDepth is refused, so kMaxDepth is at
// least 5000.
TEST(JsonReader, DeepNestingWithinTheLimit) {
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  EXPECT_TRUE(parseOne(deep));
  const std::string tooDeep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  EXPECT_FALSE(parseOne(tooDeep));
}

// readInt takes only integers within int64, refusing 60.0 and 6e1. readFloat takes any number. No
// reader converts from strings or booleans, and arrays and objects are refused by all four. Every
// reader accepts null.
TEST(JsonReader, StrictScalarTypes) {
  struct Case {
    const char* json;
    bool intOK, floatOK, textOK, boolOK;
  };
  const Case cases[] = {
      {"60", true, true, false, false},
      {"-9223372036854775808", true, true, false, false},
      {"9223372036854775808", false, true, false, false},  // one past the signed range
      {"60.5", false, true, false, false},
      {"6e1", false, true, false, false},
      {"60.0", false, true, false, false},
      {"\"60\"", false, false, true, false},
      {"true", false, false, false, true},
      {"[]", false, false, false, false},
      {"{}", false, false, false, false},
      {"null", true, true, true, true},  // null leaves the field as it was
  };
  for (const auto& c : cases) {
    auto v = parseOne(c.json);
    ASSERT_TRUE(v) << c.json;
    // Sentinel starting values let the null case show that the targets are left untouched.
    std::int64_t i = 42;
    double d = 0;
    std::string s = "keep";
    bool b = false;
    EXPECT_EQ(readInt(*v, i, "f").has_value(), c.intOK) << c.json;
    EXPECT_EQ(readFloat(*v, d, "f").has_value(), c.floatOK) << c.json;
    EXPECT_EQ(readText(*v, s, "f").has_value(), c.textOK) << c.json;
    EXPECT_EQ(readBool(*v, b, "f").has_value(), c.boolOK) << c.json;
    if (v->is_null()) {
      EXPECT_EQ(i, 42);
      EXPECT_EQ(s, "keep");
    }
  }
  std::int64_t i = 0;
  // The message reads "json: cannot decode <JSON type> into <name>", with the name passed in used
  // verbatim.
  auto err = readInt(*parseOne("\"60\""), i, "Measurement.intervalSeconds");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message, "json: cannot decode string into Measurement.intervalSeconds");
}

// An invalid byte and a truncated lead byte each become EF BF BD, and the byte after the truncated
// lead is kept. JSON escapes are decoded into raw UTF-8.
TEST(JsonReader, InvalidUTF8InTextBecomesReplacementCharacter) {
  auto v = parseOne("\"a\xFF\xC3(b\"");
  ASSERT_TRUE(v);
  std::string s;
  ASSERT_TRUE(readText(*v, s, "f"));
  EXPECT_EQ(s, "a\xEF\xBF\xBD\xEF\xBF\xBD(b");
  auto esc = parseOne(R"("\u00e9\n\u0041")");
  ASSERT_TRUE(readText(*esc, s, "f"));
  EXPECT_EQ(s, "\xC3\xA9\nA");

  // Long ASCII runs are checked a word at a time: a bad byte or a valid sequence at every
  // place around a word's edges is still found and kept or replaced as one byte would be.
  const std::string ascii(20, 'x');
  // at runs from 0 to 20 inclusive, so the inserted bytes land at every offset, including before
  // the first and after the last x.
  for (std::size_t at = 0; at <= ascii.size(); ++at) {
    const std::string bad = ascii.substr(0, at) + "\xFF" + ascii.substr(at);
    // Builds the value straight from raw bytes, so readText sees the bad byte without the parser
    // having touched it.
    ASSERT_TRUE(readText(boost::json::value(boost::json::string(bad)), s, "f"));
    EXPECT_EQ(s, ascii.substr(0, at) + "\xEF\xBF\xBD" + ascii.substr(at)) << at;
    const std::string good = ascii.substr(0, at) + "\xC3\xA9" + ascii.substr(at);
    ASSERT_TRUE(readText(boost::json::value(boost::json::string(good)), s, "f"));
    EXPECT_EQ(s, good) << at;
  }
}

// matchKey returns an index into keys, or -1 when nothing matches. An exact match anywhere in keys
// wins before any case-folded match is tried.
TEST(JsonReader, MemberMatchingExactFirstThenWithoutCase) {
  constexpr std::string_view keys[] = {"intervalSeconds", "id", "ID", "kind"};
  EXPECT_EQ(matchKey("intervalSeconds", keys), 0);
  EXPECT_EQ(matchKey("IntervalSeconds", keys), 0);
  EXPECT_EQ(matchKey("INTERVALSECONDS", keys), 0);
  EXPECT_EQ(matchKey("ID", keys), 2);  // an exact match beats an earlier folded one
  EXPECT_EQ(matchKey("Id", keys), 1);
  EXPECT_EQ(matchKey("\xE2\x84\xAAind", keys), 3);  // KELVIN SIGN folds onto k
  EXPECT_EQ(matchKey("interval", keys), -1);
  EXPECT_EQ(matchKey("", keys), -1);
}

TEST(Quote, EscapesLikeAStringLiteral) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"a/b", "\"a/b\""},
      {"", "\"\""},
      {"abc\n", "\"abc\\n\""},
      {"x\"y\\z", "\"x\\\"y\\\\z\""},
      {"tab\there", "\"tab\\there\""},
      {std::string("\0\x7f", 2), "\"\\x00\\x7f\""},
      {"\xFF", "\"\\xff\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xC2\x85", "\"\\u0085\""},
      {"\xE2\x80\xA8", "\"\\u2028\""},
      {"\xF3\xA0\x80\x81", "\"\\U000e0001\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace orvel::json
