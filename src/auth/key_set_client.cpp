#include "auth/key_set_client.hpp"

#include <curl/curl.h>

#include <algorithm>

#include "curl/handles.hpp"
#include "curl/transfer.hpp"
#include "util/url.hpp"

namespace orvel::auth {

namespace {

struct Transfer {
  CURL* easy = nullptr;
  std::stop_token cancel;
  std::size_t maxBytes = kKeySetMaxBytes;  // of a 200 answer's decoded body
  long status = 0;            // of the answer whose body is being delivered; 0 before any body byte
  bool bodyComplete = false;  // we stopped reading on purpose
  bool oversized = false;     // a 200 answer outgrew maxBytes; nothing past it was kept
  std::string body;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto& transfer = *static_cast<Transfer*>(userdata);
  const std::size_t n = size * count;
  // Asked on every call: should a redirect's own body come through, the answer that
  // counts is the one whose body arrives last.
  long status = 0;
  curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
  if (status != transfer.status) {
    transfer.status = status;
    transfer.body.clear();
  }
  if (transfer.status != 200) {
    // Only the head of a refusal is ever shown; stop once we hold it.
    const std::size_t room = kStatusBodyLimit - transfer.body.size();
    transfer.body.append(data, std::min(room, n));
    if (transfer.body.size() >= kStatusBodyLimit) {
      transfer.bodyComplete = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return n;
  }
  // Checked before appending: libcurl hands over decoded bytes, so a small compressed
  // answer that inflates without bound is stopped here too.
  if (n > transfer.maxBytes - transfer.body.size()) {
    transfer.oversized = true;
    return CURL_WRITEFUNC_ERROR;
  }
  transfer.body.append(data, n);
  return n;
}

// Messages show the URL, never a password in it.
std::string getError(const std::string& url, std::string_view cause) {
  return curl::failedRequest("GET", redactPassword(url), cause);
}

// A text that libcurl cannot take apart as an absolute URL is no request at all.
Status parseURL(const std::string& url) {
  curl::UrlHandle handle(curl_url());
  if (!handle) return fail("parse \"" + redactPassword(url) + "\": out of memory");
  const CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0);
  if (code != CURLUE_OK)
    return fail("parse \"" + redactPassword(url) + "\": " + curl_url_strerror(code));
  return {};
}

void configure(CURL* easy, Transfer& transfer, const std::string& url,
               std::chrono::milliseconds limit, char* errorBuffer) {
  static const curl::TrustRoots kRoots = curl::TrustRoots::fromEnvironment();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl::followRedirects(easy);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  kRoots.applyTo(easy);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  curl::abortOnStop(easy, transfer.cancel);
}

// Drives one transfer to its end. The stop callback wakes the wait, so a fetch that
// nobody waits for any more ends at once rather than at the next progress tick.
CURLcode run(CURLM* multi, CURL* easy, const std::stop_token& cancel) {
  std::stop_callback wake(cancel, [multi] { curl_multi_wakeup(multi); });
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  CURLcode result = CURLE_OK;
  for (;;) {
    if (cancel.stop_requested()) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_OUT_OF_MEMORY;
      break;
    }
    int queued = 0;
    bool done = false;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
        result = message->data.result;
        done = true;
      }
    }
    if (done) break;
    if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
      result = CURLE_OUT_OF_MEMORY;
      break;
    }
  }
  curl_multi_remove_handle(multi, easy);
  return result;
}

Result<KeySetAnswer> fetchOnce(const std::stop_token& cancel, const std::string& url,
                               std::chrono::milliseconds limit, std::size_t maxBytes) {
  if (auto st = parseURL(url); !st) return std::unexpected(st.error());
  if (cancel.stop_requested()) return std::unexpected(canceledFetch(url));

  curl::MultiHandle multi(curl_multi_init());
  curl::EasyHandle easy(curl_easy_init());
  if (!multi || !easy) return fail(getError(url, curl::kNoTransferHandle));
  Transfer transfer{easy.get(), cancel, maxBytes, 0, false, false, {}};
  char errorBuffer[CURL_ERROR_SIZE] = {};
  configure(easy.get(), transfer, url, limit, errorBuffer);

  const CURLcode code = run(multi.get(), easy.get(), cancel);
  if (transfer.oversized) return std::unexpected(oversizedKeySet(url, maxBytes));
  if (code == CURLE_OK) {
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &transfer.status);
    return KeySetAnswer{transfer.status, std::move(transfer.body)};
  }
  // A refusal whose body broke off (or that we stopped reading) still reports its status
  // with what arrived; a 200 without its whole body is a failed exchange.
  if (transfer.bodyComplete ||
      (transfer.status != 0 && transfer.status != 200 && code != CURLE_ABORTED_BY_CALLBACK)) {
    return KeySetAnswer{transfer.status, std::move(transfer.body)};
  }
  switch (code) {
    case CURLE_ABORTED_BY_CALLBACK: return std::unexpected(canceledFetch(url));
    case CURLE_OPERATION_TIMEDOUT: return fail(getError(url, curl::kTimedOut));
    default: return fail(getError(url, curl::failureReason(errorBuffer, code)));
  }
}

}  // namespace

Error canceledFetch(const std::string& url) {
  return Error{getError(url, curl::kCanceled), ErrorKind::Canceled};
}

Error oversizedKeySet(const std::string& url, std::size_t maxBytes) {
  return Error{getError(url, "key set answer exceeds " + std::to_string(maxBytes) + " bytes")};
}

KeySetFetch httpKeySetFetch(std::chrono::milliseconds limit, std::size_t maxBytes) {
  curl::globalInit();
  return [limit, maxBytes](std::stop_token cancel, const std::string& url) {
    return fetchOnce(cancel, url, limit, maxBytes);
  };
}

}  // namespace orvel::auth
