#pragma once

// The helpers every endpoint uses to read the bearer token and the JSON body and to
// answer with JSON.

#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "model/records.hpp"
#include "server/router.hpp"
#include "util/error.hpp"
#include "util/memory.hpp"

namespace orvel::server {

// The bytes of a request body that the JSON reader may see.
inline constexpr std::size_t kMaxBodyBytes = 16u << 20;

// The token of an "Authorization: Bearer <token>" header, trimmed; empty otherwise.
std::string bearer(const Request& req);

// The part of a body the JSON reader may see; an empty (or blank) body is an error.
Result<std::string_view> bodyText(std::string_view body);

// Decodes the first complete JSON value of the body into dest; whatever follows it is
// not examined. An empty body is an error.
template <class T>
Status decode(const Request& req, T& dest) {
  auto text = bodyText(req.body);
  if (!text) return std::unexpected(text.error());
  return model::readFirst(*text, dest);
}

// Sets Content-Type to application/json, the status, and the value as compact JSON
// followed by one line feed.
void writeJSONText(Response& res, unsigned status, std::string compactJSON);

// sizeHint: the expected length of the text, when known (an answer that repeats a large
// request), so the text is not copied as it grows.
template <class T>
void writeJSON(Response& res, unsigned status, const T& value, std::size_t sizeHint = 0) {
  json::Writer w;
  if (sizeHint > 0) reserveLarge(w.out(), sizeHint + 1);
  model::write(w, value);
  writeJSONText(res, status, w.take());
}

// {"error": message}
void writeError(Response& res, unsigned status, std::string_view message);

// A response that is only an error body.
inline Response errorResponse(unsigned status, std::string_view message) {
  Response res;
  writeError(res, status, message);
  return res;
}

}  // namespace orvel::server
