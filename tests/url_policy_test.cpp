#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "store/store.hpp"

namespace orvel::store {
namespace {

constexpr std::string_view kOK = "";
constexpr std::string_view kNotAbsolute = "URL must be an absolute http or https URL";
constexpr std::string_view kUserInfo = "URL must not contain user information";
constexpr std::string_view kLocalhost = "localhost targets are not allowed";
constexpr std::string_view kPrivate = "private or local IP targets are not allowed";

struct URLCase {
  std::string url;
  std::string_view want;  // the whole error message, or kOK
};

class URLPolicy : public ::testing::TestWithParam<URLCase> {};

TEST_P(URLPolicy, Decides) {
  const auto& c = GetParam();
  const Status st = validatePublicHTTPURL(c.url);
  if (c.want.empty()) {
    EXPECT_TRUE(st.has_value()) << c.url << " -> " << st.error().message;
  } else {
    ASSERT_FALSE(st.has_value()) << c.url << " passed";
    EXPECT_EQ(st.error().message, c.want) << c.url;
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(PublicTargets, URLPolicy, ::testing::Values(
    URLCase{"https://www.example.com:8443/a/b?x=1&y=2#top", kOK},
    URLCase{"HTTPS://www.example.com:8443/a/b?x=1", kOK},
    URLCase{"http://example.com", kOK},
    URLCase{"http://example.com:/", kOK},           // an empty port is still digits only
    URLCase{"http://172.32.0.1/", kOK},
    URLCase{"http://203.0.113.7/", kOK},
    URLCase{"http://[2001:db8::1]/", kOK},
    URLCase{"http://[2001:DB8::1]:8080/x", kOK},
    URLCase{"http://100.64.0.1/", kOK},             // shared address space is not refused
    URLCase{"http://255.255.255.255/", kOK},
    URLCase{"http://notlocalhost/", kOK},           // a suffix, but not a ".localhost" name
    URLCase{"http://localhost.example.com/", kOK},
    URLCase{"http://b%C3%BCcher.example/", kOK},
    URLCase{"http://bücher.example/", kOK},
    URLCase{"http://example.com/a b", kOK},          // the path is not looked at
    // Not IP literals by the exact rule (leading zeros, fewer parts), so host names that
    // only the probe's resolution can judge.
    URLCase{"http://010.0.0.1/", kOK},
    URLCase{"http://127.1/", kOK},
    URLCase{"http://localhost../", kOK}));          // only one trailing dot is removed

INSTANTIATE_TEST_SUITE_P(NotAbsolute, URLPolicy, ::testing::Values(
    URLCase{"example.com/path", kNotAbsolute},
    URLCase{"/relative/path", kNotAbsolute},
    URLCase{"//example.com/", kNotAbsolute},
    URLCase{"", kNotAbsolute},
    URLCase{"ftp://example.com/file", kNotAbsolute},
    URLCase{"javascript:alert(1)", kNotAbsolute},
    URLCase{"http:example.com", kNotAbsolute},
    URLCase{"http://", kNotAbsolute},
    URLCase{"http:///path", kNotAbsolute},
    URLCase{"http://:80/", kNotAbsolute},
    URLCase{"http://example.com:abc/", kNotAbsolute},
    URLCase{"http://example.com:80a/", kNotAbsolute},
    URLCase{"http://a:b:80/", kNotAbsolute},
    URLCase{"http://exa mple.com/", kNotAbsolute},
    URLCase{"http://exa{mple.com/", kNotAbsolute},
    URLCase{"http://example.com\t/", kNotAbsolute},
    URLCase{"http://example.com/\x7f", kNotAbsolute},
    URLCase{std::string("http://example.com/\0", 20), kNotAbsolute},
    URLCase{"http://example.com/%zz", kNotAbsolute},
    URLCase{"http://example.com/%4", kNotAbsolute},
    URLCase{"http://example.com/#%", kNotAbsolute},
    URLCase{"http://example.com/?q=%g0", kNotAbsolute},
    URLCase{"http://%6cocalhost/", kNotAbsolute},   // escapes of ASCII in a host
    URLCase{"http://[::1/", kNotAbsolute},
    URLCase{"http://[example.com]/", kNotAbsolute},
    URLCase{"http://[127.0.0.1]/", kNotAbsolute},
    URLCase{"http://[fe80::1%25eth0]/", kNotAbsolute},
    URLCase{"http://[::1]x/", kNotAbsolute},
    URLCase{"1http://example.com/", kNotAbsolute},
    URLCase{"http://user@/", kNotAbsolute}));       // no host: that is decided first

INSTANTIATE_TEST_SUITE_P(UserInfo, URLPolicy, ::testing::Values(
    URLCase{"http://user:pass@example.com/", kUserInfo},
    URLCase{"http://user@example.com/", kUserInfo},
    URLCase{"http://@example.com/", kUserInfo},
    URLCase{"https://a@b@example.com/", kUserInfo},
    URLCase{"http://user@127.0.0.1/", kUserInfo}));

INSTANTIATE_TEST_SUITE_P(Localhost, URLPolicy, ::testing::Values(
    URLCase{"http://localhost/", kLocalhost},
    URLCase{"http://LOCALHOST/", kLocalhost},
    URLCase{"http://localhost./", kLocalhost},
    URLCase{"http://localhost:8080/x", kLocalhost},
    URLCase{"http://api.localhost/", kLocalhost},
    URLCase{"https://a.b.LocalHost./", kLocalhost}));

INSTANTIATE_TEST_SUITE_P(PrivateLiterals, URLPolicy, ::testing::Values(
    URLCase{"http://127.0.0.1/", kPrivate},
    URLCase{"http://127.0.0.1./", kPrivate},
    URLCase{"http://127.0.0.1:8080/", kPrivate},
    URLCase{"http://10.1.2.3/", kPrivate},
    URLCase{"http://172.31.255.255/", kPrivate},
    URLCase{"http://192.168.0.10/", kPrivate},
    URLCase{"http://169.254.169.254/latest/meta-data", kPrivate},
    URLCase{"http://0.0.0.0/", kPrivate},
    URLCase{"http://224.0.0.251/", kPrivate},
    URLCase{"http://239.1.1.1/", kPrivate},
    URLCase{"http://[::1]/", kPrivate},
    URLCase{"http://[::1]:443/", kPrivate},
    URLCase{"http://[fd00::1]/", kPrivate},
    URLCase{"http://[fe80::1]/", kPrivate},
    URLCase{"http://[ff02::1]/", kPrivate},
    URLCase{"http://[::]/", kPrivate},
    URLCase{"http://[::ffff:127.0.0.1]/", kPrivate},
    URLCase{"http://[::FFFF:A00:1]/", kPrivate}));  // 10.0.0.1 in hexadecimal groups
// clang-format on

// ---- parseIP

IP16 v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IP16 ip{};
  ip[10] = ip[11] = 0xff;
  ip[12] = a, ip[13] = b, ip[14] = c, ip[15] = d;
  return ip;
}

struct ParseCase {
  std::string text;
  std::optional<IP16> want;
};

class ParseIP : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseIP, Parses) {
  const auto& c = GetParam();
  EXPECT_EQ(parseIP(c.text), c.want) << c.text;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Literals, ParseIP, ::testing::Values(
    ParseCase{"1.2.3.4", v4(1, 2, 3, 4)},
    ParseCase{"0.0.0.0", v4(0, 0, 0, 0)},
    ParseCase{"255.255.255.255", v4(255, 255, 255, 255)},
    ParseCase{"::ffff:1.2.3.4", v4(1, 2, 3, 4)},
    ParseCase{"::", IP16{}},
    ParseCase{"::1", IP16{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
    ParseCase{"1::", IP16{0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    ParseCase{"2001:DB8::a:1", IP16{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0a, 0, 1}},
    ParseCase{"1:2:3:4:5:6:7:8", IP16{0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}},
    ParseCase{"1:2:3:4:5:6:7::", IP16{0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 0}},
    ParseCase{"::1.2.3.4", IP16{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}},
    ParseCase{"1:2:3:4:5:6:1.2.3.4", IP16{0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 1, 2, 3, 4}}));

INSTANTIATE_TEST_SUITE_P(NotLiterals, ParseIP, ::testing::Values(
    ParseCase{"", std::nullopt},
    ParseCase{"1.2.3", std::nullopt},
    ParseCase{"1.2.3.4.5", std::nullopt},
    ParseCase{"256.1.1.1", std::nullopt},
    ParseCase{"1.2.3.1000", std::nullopt},
    ParseCase{"01.2.3.4", std::nullopt},
    ParseCase{"1.2.3.04", std::nullopt},
    ParseCase{"1.2.3.4.", std::nullopt},
    ParseCase{" 1.2.3.4", std::nullopt},
    ParseCase{"1..3.4", std::nullopt},
    ParseCase{"0x7f.0.0.1", std::nullopt},
    ParseCase{"example.com", std::nullopt},
    ParseCase{":", std::nullopt},
    ParseCase{":::", std::nullopt},
    ParseCase{"1:", std::nullopt},
    ParseCase{":1", std::nullopt},
    ParseCase{"1::2::3", std::nullopt},
    ParseCase{"12345::", std::nullopt},
    ParseCase{"1:2:3:4:5:6:7", std::nullopt},
    ParseCase{"1:2:3:4:5:6:7:8:9", std::nullopt},
    ParseCase{"1:2:3:4:5:6:7:8::", std::nullopt},
    ParseCase{"::1:2:3:4:5:6:7:8", std::nullopt},
    ParseCase{"1:2:3:4:5:6:7:1.2.3.4", std::nullopt},
    ParseCase{"::1.2.3.4:5", std::nullopt},
    ParseCase{"::ffff:01.2.3.4", std::nullopt},
    ParseCase{"fe80::1%eth0", std::nullopt},
    ParseCase{"g::1", std::nullopt}));
// clang-format on

// ---- isPublicIP

struct PublicCase {
  std::string text;
  bool isPublic;
};

class PublicIP : public ::testing::TestWithParam<PublicCase> {};

TEST_P(PublicIP, Classifies) {
  const auto& c = GetParam();
  const auto ip = parseIP(c.text);
  ASSERT_TRUE(ip.has_value()) << c.text;
  EXPECT_EQ(isPublicIP(*ip), c.isPublic) << c.text;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(IPv4, PublicIP, ::testing::Values(
    PublicCase{"127.0.0.1", false},
    PublicCase{"127.255.255.255", false},
    PublicCase{"10.0.0.0", false},
    PublicCase{"10.255.255.255", false},
    PublicCase{"172.15.255.255", true},
    PublicCase{"172.16.0.0", false},
    PublicCase{"172.31.255.255", false},
    PublicCase{"172.32.0.0", true},
    PublicCase{"192.167.255.255", true},
    PublicCase{"192.168.0.0", false},
    PublicCase{"192.169.0.0", true},
    PublicCase{"169.254.0.1", false},
    PublicCase{"169.253.255.255", true},
    PublicCase{"224.0.0.0", false},
    PublicCase{"224.0.0.255", false},
    PublicCase{"224.0.1.0", false},
    PublicCase{"239.255.255.255", false},
    PublicCase{"223.255.255.255", true},
    PublicCase{"240.0.0.1", true},
    PublicCase{"0.0.0.0", false},
    PublicCase{"0.0.0.1", true},
    PublicCase{"100.64.0.1", true},
    PublicCase{"255.255.255.255", true},
    PublicCase{"8.8.8.8", true},
    PublicCase{"203.0.113.7", true},
    PublicCase{"::ffff:127.0.0.1", false},
    PublicCase{"::ffff:8.8.8.8", true}));
// clang-format on

// clang-format off
INSTANTIATE_TEST_SUITE_P(IPv6, PublicIP, ::testing::Values(
    PublicCase{"::1", false},
    PublicCase{"::2", true},
    PublicCase{"::127.0.0.1", true},  // IPv4-compatible form is judged as IPv6
    PublicCase{"::", false},
    PublicCase{"fc00::", false},
    PublicCase{"fdff:ffff::1", false},
    PublicCase{"fbff::1", true},
    PublicCase{"fe80::1", false},
    PublicCase{"febf:ffff::1", false},
    PublicCase{"fec0::1", true},
    PublicCase{"fe7f::1", true},
    PublicCase{"ff02::1", false},
    PublicCase{"ff12::1", false},
    PublicCase{"fff2::1", false},
    PublicCase{"ff05::1", false},
    PublicCase{"ff00::", false},
    PublicCase{"feff::1", true},
    PublicCase{"2001:db8::1", true},
    PublicCase{"2606:4700::1111", true}));
// clang-format on

}  // namespace
}  // namespace orvel::store
