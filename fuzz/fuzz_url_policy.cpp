// Feeds arbitrary bytes to the target URL policy and the IP literal parser. Besides
// crashes and sanitizer reports it checks properties that must hold for every input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "store/store.hpp"

namespace {

bool startsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char c = s[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    if (lower != prefix[i]) return false;
  }
  return true;
}

bool knownMessage(const std::string& m) {
  return m == "URL must be an absolute http or https URL" ||
         m == "URL must not contain user information" || m == "localhost targets are not allowed" ||
         m == "private or local IP targets are not allowed";
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto st = orvel::store::validatePublicHTTPURL(text);
  if (st) {
    check(startsWithFold(text, "http://") || startsWithFold(text, "https://"));
    for (char c : text) {
      const auto b = static_cast<unsigned char>(c);
      check(b >= 0x20 && b != 0x7f);
    }
  } else {
    check(knownMessage(st.error().message));
  }

  if (const auto ip = orvel::store::parseIP(text)) {
    // A dotted address without colons always comes back in the mapped IPv4 form.
    if (text.find(':') == std::string_view::npos) {
      for (std::size_t i = 0; i < 10; ++i) check((*ip)[i] == 0);
      check((*ip)[10] == 0xff && (*ip)[11] == 0xff);
    }
    // A literal the parser accepts is judged the same way inside a URL.
    const auto inURL = orvel::store::validatePublicHTTPURL(
        text.find(':') == std::string_view::npos ? "http://" + std::string(text) + "/"
                                                 : "http://[" + std::string(text) + "]/");
    check(inURL.has_value() == orvel::store::isPublicIP(*ip));
  }
  return 0;
}
