#pragma once

// What every libcurl client in orvel (the probe, the key-set fetch, the API client) does
// alike: the process-wide set-up, the trust roots from the environment, and the words
// of an exchange that ended without an answer. Each client keeps its own options where
// its behaviour differs (redirects, proxies, body limits).

#include <curl/curl.h>

#include <stop_token>
#include <string>
#include <string_view>

namespace orvel::curl {

// curl_global_init, once per process; every client calls it before its first handle.
void globalInit();

// The caller gave up on the exchange.
inline constexpr char kCanceled[] = "context canceled";
// The exchange's time limit ran out before the answer's headers had arrived.
inline constexpr char kTimedOut[] =
    "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
inline constexpr char kNoTransferHandle[] = "cannot create a transfer handle";

// `<Method> "<url>": <cause>`, the method written "Get" for GET. `url` is shown as given:
// redacting a password is the caller's choice.
std::string failedRequest(std::string_view method, std::string_view url, std::string_view cause);

// What libcurl said about a failed transfer: the error buffer's detail when it has one,
// else the code's generic text.
std::string failureReason(const char* errorBuffer, CURLcode code);

// SSL_CERT_FILE and SSL_CERT_DIR: when set, they replace libcurl's default bundle and
// directory, as they replace the platform's trust roots for other programs.
struct TrustRoots {
  std::string caFile;
  std::string caDir;

  static TrustRoots fromEnvironment();

  // For the certificate of the server a transfer goes to.
  void applyTo(CURL* easy) const;
  // For the certificate of an https proxy the transfer goes through.
  void applyToProxy(CURL* easy) const;
};

// Makes libcurl abort the transfer (CURLE_ABORTED_BY_CALLBACK) at its next progress call
// after `cancel` is stopped. `cancel` must outlive the transfer.
void abortOnStop(CURL* easy, const std::stop_token& cancel);

// Follows redirects as an ordinary HTTP client does: at most 10, to http and https only.
void followRedirects(CURL* easy);

}  // namespace orvel::curl
