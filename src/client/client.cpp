/*
 * Talks HTTP through libcurl, with exchange as the single request path. It escapes the URL, sets
 * the headers, body, time limit, cancellation and redirects on an easy handle, and collects the
 * answer through onBody, which caps how much is kept. DoText adds the JSON and bearer headers and
 * turns a status outside 2xx into an error, and DoJSON decodes the text for a callback.
 * WorkloadToken takes a bearer token from the environment or gets one with a token exchange
 * request through exchange.
 */
#include "client/client.hpp"

#include <curl/curl.h>

#include <boost/json/monotonic_resource.hpp>
#include <cctype>
#include <vector>

#include "curl/handles.hpp"
#include "curl/transfer.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "util/env.hpp"
#include "util/memory.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace orvel::client {

namespace {

// Successful answers are decoded whole; anything beyond this is not an answer of ours.
constexpr std::size_t kMaxAnswerBytes = 256u << 20;

std::string trimRight(std::string text, char unwanted) {
  while (!text.empty() && text.back() == unwanted) text.pop_back();
  return text;
}

// State shared between exchange and onBody for one request: the collected body, the most bytes to
// keep, and the handle that onBody queries for the status and the declared length.
struct Transfer {
  std::string body;
  std::size_t maxBody = 0;
  std::stop_token cancel;
  CURL* handle = nullptr;
  bool checkedStatus = false;
};

constexpr std::size_t kLargeTransfer = std::size_t{2} << 20;
constexpr std::size_t kReadBuffer = std::size_t{512} << 10;

// libcurl calls this for each received piece of the body. The status and length checks run once,
// on the first piece.
std::size_t onBody(char* data, std::size_t size, std::size_t n, void* userdata) {
  auto* transfer = static_cast<Transfer*>(userdata);
  const std::size_t bytes = size * n;
  if (!transfer->checkedStatus) {
    // Of an answer outside 2xx only the first bytes reach the message.
    transfer->checkedStatus = true;
    long status = 0;
    curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299)
      transfer->maxBody = std::min(transfer->maxBody, kErrorBodyBytes);
    // A declared length sizes the buffer once instead of doubling it up to twice that.
    curl_off_t length = -1;
    curl_easy_getinfo(transfer->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length > 0)
      reserveLarge(transfer->body, std::min(static_cast<std::size_t>(length), transfer->maxBody));
  }
  // room is what may still be kept and is never negative. With maxBody 120, 100 bytes held and a
  // piece of 50, room is 20: those 20 are appended and 0 is returned, so libcurl ends the transfer
  // with a write error that exchange accepts.
  const std::size_t room = transfer->maxBody - std::min(transfer->maxBody, transfer->body.size());
  transfer->body.append(data, std::min(room, bytes));
  // Returning less than offered stops the transfer: the rest is not needed.
  return bytes <= room ? bytes : 0;
}

// Paths are joined as given, so owner and id text reach the URL unescaped. Bytes that
// cannot stand in a URL at all (a space, quotes, non-ASCII) are escaped on the way out,
// and the server decodes them back; control characters are refused.
Result<std::string> wireURL(std::string_view url) {
  // Each escaped byte becomes '%' and two upper-case hex digits: "a b" becomes "a%20b" and byte
  // 0xC3 becomes "%C3". '/', '?' and '%' pass unchanged, so an already escaped URL is not escaped
  // twice.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size());
  for (const char character : url) {
    const auto byte = static_cast<unsigned char>(character);
    // A tab (0x09) or DEL ends the whole call with an error instead of being escaped.
    if (byte < 0x20 || byte == 0x7F) return fail("net/url: invalid control character in URL");
    if (byte >= 0x80 ||
        std::string_view(" \"<>\\^`{|}").find(character) != std::string_view::npos) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += character;
    }
  }
  return out;
}

}  // namespace

// Returns the status and the kept body for any status, error statuses included; only a bad URL,
// transport failures and cancellation become errors. CURLOPT_POSTFIELDS points at the caller's
// body without copying it, so the body must stay alive until curl_easy_perform returns.
Result<HttpAnswer> exchange(std::stop_token cancel, std::string_view method, const std::string& url,
                            const std::vector<std::string>& headers,
                            const std::optional<std::string>& body, std::size_t maxBody) {
  curl::globalInit();
  // Messages show the URL, never a password in it.
  const std::string shown = redactPassword(url);
  const auto failing = [&](std::string_view cause, ErrorKind kind = ErrorKind::Other) {
    return fail(curl::failedRequest(method, shown, cause), kind);
  };
  auto wire = wireURL(url);
  if (!wire) return failing(wire.error().message);
  // A stop requested before the request starts is reported as canceled, and no handle is created.
  if (cancel.stop_requested()) return failing(curl::kCanceled, ErrorKind::Canceled);
  curl::EasyHandle easy(curl_easy_init());
  if (!easy) return failing("cannot create a request");
  curl::Slist list;
  for (const auto& header : headers) {
    if (!curl::append(list, header.c_str())) return failing("out of memory");
  }
  char errorBuffer[CURL_ERROR_SIZE] = {};
  Transfer transfer{{}, maxBody, cancel, easy.get()};
  CURL* easyHandle = easy.get();
  curl_easy_setopt(easyHandle, CURLOPT_URL, wire->c_str());
  curl_easy_setopt(easyHandle, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
  if (method == "HEAD") curl_easy_setopt(easyHandle, CURLOPT_NOBODY, 1L);
  if (body) {
    curl_easy_setopt(easyHandle, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(easyHandle, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(body->size()));
    // A batch of megabytes goes out in writes of up to 2 MiB, not 64 KiB.
    if (body->size() > kLargeTransfer)
      curl_easy_setopt(easyHandle, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kLargeTransfer));
  }
  // Answers that repeat a batch are as large: they are read in pieces of up to 512 KiB.
  curl_easy_setopt(easyHandle, CURLOPT_BUFFERSIZE, static_cast<long>(kReadBuffer));
  curl_easy_setopt(easyHandle, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(easyHandle, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(kExchangeLimit).count()));
  curl_easy_setopt(easyHandle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easyHandle, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(easyHandle, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easyHandle, CURLOPT_WRITEDATA, &transfer);
  curl::abortOnStop(easyHandle, transfer.cancel);
  curl_easy_setopt(easyHandle, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed; libcurl does not send the Authorization header on to
  // another host.
  curl::followRedirects(easyHandle);

  const CURLcode code = curl_easy_perform(easyHandle);
  long status = 0;
  // The status is read after perform so that a transfer cut short by onBody can be told apart from
  // one that got no answer: a status of 0 means no status line arrived.
  curl_easy_getinfo(easyHandle, CURLINFO_RESPONSE_CODE, &status);
  // Stopping the body at maxBody is how a long answer is cut short; not a failure.
  if (code != CURLE_OK &&
      !(code == CURLE_WRITE_ERROR && transfer.body.size() >= transfer.maxBody && status != 0)) {
    // A transfer aborted by a callback is reported as canceled rather than as a transport failure.
    if (code == CURLE_ABORTED_BY_CALLBACK) return failing(curl::kCanceled, ErrorKind::Canceled);
    return failing(trimRight(curl::failureReason(errorBuffer, code), '\n'));
  }
  return HttpAnswer{status, std::move(transfer.body)};
}

Client Client::New(std::string_view baseURL, std::string adminToken) {
  Client client;
  // Trailing slashes are removed so that BaseURL plus a path that begins with '/' has a single
  // slash between them.
  client.BaseURL = trimRight(std::string(baseURL), '/');
  client.AdminToken = std::move(adminToken);
  return client;
}

Status Client::DoText(std::stop_token cancel, std::string_view method, std::string_view path,
                      std::string_view bearer, std::optional<std::string> body,
                      const std::function<Status(std::string_view)>& onText) const {
  std::vector<std::string> headers;
  if (body) headers.emplace_back("Content-Type: application/json");
  if (!bearer.empty()) headers.push_back("Authorization: Bearer " + std::string(bearer));
  headers.emplace_back("Expect:");  // send the body at once, no 100-continue round trip
  auto answer =
      exchange(cancel, method, BaseURL + std::string(path), headers, body, kMaxAnswerBytes);
  // The request body is released before the answer is checked, so it is not held while the answer
  // is decoded.
  body.reset();
  if (!answer) return std::unexpected(answer.error());
  if (answer->status < 200 || answer->status > 299) {
    const std::string_view text(answer->body.data(),
                                std::min(answer->body.size(), kErrorBodyBytes));
    return fail("orvel returned " + std::to_string(answer->status) + ": " +
                std::string(trimASCIISpace(text)));
  }
  // Without a callback the body is ignored, so even an answer cut at the limit succeeds.
  if (!onText) return {};
  // onBody keeps at most kMaxAnswerBytes, so a body of exactly that size may have been cut short,
  // and it is refused.
  if (answer->body.size() >= kMaxAnswerBytes) return fail("orvel answer is larger than 256 MiB");
  return onText(answer->body);
}

Status Client::DoJSON(std::stop_token cancel, std::string_view method, std::string_view path,
                      std::string_view bearer, std::optional<std::string> body,
                      const Decoder& into) const {
  std::function<Status(std::string_view)> decode;
  if (into) {
    decode = [&](std::string_view text) -> Status {
      // The decoded answer lives only for the callback: an arena holds it, freed at once.
      auto document = json::parseFirst(
          text, boost::json::make_shared_resource<boost::json::monotonic_resource>());
      if (!document) return std::unexpected(document.error());
      return into(*document);
    };
  }
  return DoText(cancel, method, path, bearer, std::move(body), decode);
}

// Escapes one path segment: letters, digits and -_.~$&+:=@ stay as they are, and every other byte,
// '/' included, becomes %XX. For example, "a/b c" becomes "a%2Fb%20c".
std::string escapePathSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char character : text) {
    const auto byte = static_cast<unsigned char>(character);
    if (std::isalnum(byte) ||
        std::string_view("-_.~$&+:=@").find(character) != std::string_view::npos) {
      out += character;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

Result<std::string> Client::WorkloadToken(std::stop_token cancel, std::string_view scope) const {
  // A token in ORVEL_TOKEN wins and no request is made. Otherwise all five job identity variables
  // must be non-empty.
  if (std::string token = env("ORVEL_TOKEN"); !token.empty()) return token;
  const std::string base = trimRight(env("MONDREL_BASE_URL"), '/');
  const std::string jobToken = env("MONDREL_TOKEN");
  const std::string jobID = env("MONDREL_JOB_ID");
  const std::string owner = env("MONDREL_OWNER");
  const std::string project = env("MONDREL_PROJECT_NAME");
  if (base.empty() || jobToken.empty() || jobID.empty() || owner.empty() || project.empty()) {
    return fail("ORVEL_TOKEN is unset and Mondrel job identity is incomplete");
  }
  std::string audience = env("ORVEL_AUDIENCE");
  // Without ORVEL_AUDIENCE, the audience is the client's base URL, which has already been stripped
  // of trailing slashes.
  if (audience.empty()) audience = BaseURL;

  json::Writer writer;
  writer.beginObject();
  writer.key("audience");
  writer.string(audience);
  writer.key("jobId");
  writer.string(jobID);
  writer.key("scope");
  writer.beginArray();
  writer.string(scope);
  writer.endArray();
  writer.endObject();

  const std::string url = base + "/api/owners/" + escapePathSegment(owner) + "/projects/" +
                          escapePathSegment(project) + "/federation/token";
  auto answer =
      exchange(cancel, "POST", url,
               {"Authorization: Bearer " + jobToken, "Content-Type: application/json", "Expect:"},
               writer.take(), kMaxAnswerBytes);
  if (!answer) return std::unexpected(answer.error());
  // Unlike DoText, only 200 is accepted here; a 201 or 204 from the token exchange is an error.
  if (answer->status != 200) {
    const std::string_view text(answer->body.data(),
                                std::min(answer->body.size(), kErrorBodyBytes));
    return fail("Mondrel token exchange returned " + std::to_string(answer->status) + ": " +
                std::string(trimASCIISpace(text)));
  }
  auto document = json::parseFirst(answer->body);
  if (!document) return std::unexpected(document.error());
  std::string token;
  static constexpr std::string_view kKeys[] = {"access_token"};
  auto st =
      json::readObject(*document, kKeys, "token answer", [&](int, const boost::json::value& value) {
        return json::readText(value, token, "token answer.access_token");
      });
  if (!st) return std::unexpected(st.error());
  // A token that is still empty after decoding is refused rather than returned.
  if (token.empty()) return fail("Mondrel token exchange returned no access_token");
  return token;
}

}  // namespace orvel::client
