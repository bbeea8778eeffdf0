#include "probe/url_parts.hpp"

#include <algorithm>

#include "curl/handles.hpp"
#include "util/text.hpp"

namespace orvel::probe {

std::string lowerASCII(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](char letter) {
    return (letter >= 'A' && letter <= 'Z') ? static_cast<char>(letter - 'A' + 'a') : letter;
  });
  return out;
}

std::string defaultPort(std::string_view scheme) {
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  if (scheme == "socks5" || scheme == "socks5h") return "1080";
  return "";
}

namespace {

std::string part(CURLU* handle, CURLUPart which, unsigned int flags = 0) {
  char* raw = nullptr;
  const CURLUcode code = curl_url_get(handle, which, &raw, flags);
  // libcurl may hand back a string even when it reports a failure (a host it could not
  // convert to its ASCII form): it is ours to free either way.
  curl::CurlString owned(raw);
  if (code != CURLUE_OK || raw == nullptr) return "";
  return std::string(owned.get());
}

Error parseError(std::string_view url, std::string_view reason) {
  return Error{"parse \"" + redactPassword(url) + "\": " + lowerFirst(std::string(reason))};
}

}  // namespace

Result<URLParts> parseURL(std::string_view url) {
  curl::UrlHandle handle(curl_url());
  if (!handle) return std::unexpected(parseError(url, "out of memory"));
  const std::string text(url);
  // Schemes curl does not know still parse, so that they fail later with a clear
  // "unsupported protocol scheme" rather than a generic parse error. A space or a
  // non-ASCII character in the path is sent percent-encoded rather than refused.
  const CURLUcode code =
      curl_url_set(handle.get(), CURLUPART_URL, text.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_URLENCODE);
  if (code != CURLUE_OK) return std::unexpected(parseError(url, curl_url_strerror(code)));

  URLParts parts;
  parts.scheme = lowerASCII(part(handle.get(), CURLUPART_SCHEME));
  // Punycode, so the name we resolve is the one curl would look up.
  std::string host = lowerASCII(part(handle.get(), CURLUPART_HOST, CURLU_PUNYCODE));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  parts.host = std::move(host);
  parts.port = part(handle.get(), CURLUPART_PORT);
  if (parts.port.empty()) parts.port = defaultPort(parts.scheme);
  curl_url_set(handle.get(), CURLUPART_FRAGMENT, nullptr, 0);  // never sent
  parts.request = part(handle.get(), CURLUPART_URL);
  return parts;
}

}  // namespace orvel::probe
