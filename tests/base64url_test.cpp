#include "util/base64url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvel {
namespace {

TEST(Base64URL, DecodesUnpaddedText) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"Zg", "f"},
      {"Zm8", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg", "foob"},
      {"Zm9vYmE", "fooba"},
      {"Zm9vYmFy", "foobar"},
      {"-_8", "\xfb\xff"},
      {"AAA", std::string(2, '\0')},
  };
  for (const auto& c : cases) {
    auto got = decodeBase64URL(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(Base64URL, RefusesAnythingButTheOneCanonicalForm) {
  const struct {
    std::string in;
    std::size_t at;
  } cases[] = {
      {"Zg==", 2},    // padding
      {"Zm9v\n", 4},  // white space, even a trailing line break
      {"Zm 9v", 2},
      {"a+b/", 1},   // the standard alphabet's two characters
      {"Zm9vY", 4},  // a dangling sixth of a byte group
      {"Z", 0},
      {"Zh", 1},   // "f" with a low bit set in the unused part
      {"Zm9", 2},  // "fo" likewise
      {std::string("Zm\0v", 4), 2},
      {"Zm9v\xC3\xA9", 4},
  };
  for (const auto& c : cases) {
    auto got = decodeBase64URL(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().message, "illegal base64 data at input byte " + std::to_string(c.at))
        << c.in;
  }
}

}  // namespace
}  // namespace orvel
