/*
 * Implements the libcurl helpers every client shares: a once-only global init, the text of a
 * failed exchange, trust roots from SSL_CERT_FILE and SSL_CERT_DIR, cancellation through the
 * progress callback, and redirect limits. Each helper only sets options on a handle the caller
 * owns and creates.
 */
#include "curl/transfer.hpp"

#include <cctype>
#include <mutex>

#include "util/env.hpp"

namespace orvel::curl {

namespace {

// A nonzero return makes libcurl abort the transfer; the four byte counts are not needed for the
// stop check.
int onProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::stop_token*>(userdata)->stop_requested() ? 1 : 0;
}

}  // namespace

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string failedRequest(std::string_view method, std::string_view url, std::string_view cause) {
  std::string text;
  // Only the first byte is upper-cased, so "GET" becomes "Get" and "post" becomes "Post".
  for (std::size_t i = 0; i < method.size(); ++i) {
    const auto letter = static_cast<unsigned char>(method[i]);
    text += static_cast<char>(i == 0 ? std::toupper(letter) : std::tolower(letter));
  }
  text += " \"";
  text += url;
  text += "\": ";
  text += cause;
  return text;
}

std::string failureReason(const char* errorBuffer, CURLcode code) {
  // A buffer whose first byte is zero holds no detail, so the code's generic text is used instead.
  return errorBuffer[0] != '\0' ? std::string(errorBuffer) : std::string(curl_easy_strerror(code));
}

TrustRoots TrustRoots::fromEnvironment() {
  return TrustRoots{env("SSL_CERT_FILE"), env("SSL_CERT_DIR")};
}

void TrustRoots::applyTo(CURL* easy) const {
  // An unset variable reads as empty and leaves libcurl's default bundle or directory in place.
  if (!caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.c_str());
  if (!caDir.empty()) curl_easy_setopt(easy, CURLOPT_CAPATH, caDir.c_str());
}

void TrustRoots::applyToProxy(CURL* easy) const {
  if (!caFile.empty()) curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, caFile.c_str());
  if (!caDir.empty()) curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, caDir.c_str());
}

void abortOnStop(CURL* easy, const std::stop_token& cancel) {
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA,
                   static_cast<void*>(const_cast<std::stop_token*>(&cancel)));
  // libcurl calls the progress callback only while NOPROGRESS is off, so without this line a stop
  // would never be noticed.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
}

void followRedirects(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
}

}  // namespace orvel::curl
