/*
 * Turns a method and path into a handler. `handle` stores each route with its pattern split into
 * segments. `match` splits and percent-decodes the request path, then compares it segment by
 * segment against every route in registration order, collecting the methods the path accepts.
 * `dispatch` uses that result either to fill the request and return the handler's answer, or to
 * build a plain-text 404 or 405. `withBody` wraps a handler so that the body is loaded before it
 * runs.
 */
#include "server/router.hpp"

#include <algorithm>
#include <utility>

#include "util/text.hpp"

namespace orvel::server {

namespace {

// Keeps empty segments: "/a//b/" gives "a", "", "b", "" and "/" gives one empty segment. A path
// without a leading '/' gives none. The views point into the argument.
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.empty() || path.front() != '/') return parts;
  std::size_t start = 1;
  while (true) {
    const std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(path.substr(start));
      break;
    }
    parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

bool isWildcard(std::string_view seg) {
  // "{}" also counts as a wildcard, with an empty name.
  return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}';
}

}  // namespace

bool unescapeSegment(std::string_view in, std::string& out) {
  auto decoded = percentDecode(in);
  if (!decoded) return false;
  out = std::move(*decoded);
  return true;
}

Response plainText(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.contentType = "text/plain; charset=utf-8";
  r.body = std::move(body);
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return r;
}

void Router::handle(std::string method, std::string_view pattern, Handler handler, Waits waits) {
  Route r;
  r.method = std::move(method);
  r.pattern = std::string(pattern);
  // Copied into strings because the views point into the caller's pattern.
  for (auto seg : splitPath(pattern)) r.segments.emplace_back(seg);
  r.handler = std::move(handler);
  r.waits = waits;
  routes_.push_back(std::move(r));
}

std::vector<std::string> Router::patterns() const {
  std::vector<std::string> out;
  for (const auto& r : routes_) {
    // A pattern registered for several methods is listed once, at its first registration.
    if (std::find(out.begin(), out.end(), r.pattern) == out.end()) out.push_back(r.pattern);
  }
  return out;
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
  Match m;
  const auto raw = splitPath(path);
  std::vector<std::string> decoded(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Segments are compared after decoding, so literal pattern segments are matched against
    // decoded text.
    if (!unescapeSegment(raw[i], decoded[i])) return m;  // no route takes a malformed path
  }
  for (const auto& route : routes_) {
    // Equal segment counts are required, so a wildcard never spans a '/' and a trailing slash
    // changes the match.
    if (route.segments.size() != decoded.size()) continue;
    std::map<std::string, std::string, std::less<>> values;
    bool ok = true;
    for (std::size_t i = 0; i < decoded.size() && ok; ++i) {
      const auto& seg = route.segments[i];
      if (isWildcard(seg)) {
        // An empty segment never fills a wildcard: "/v1/owners//measurements" matches no {owner}
        // route.
        if (decoded[i].empty())
          ok = false;
        else
          values[seg.substr(1, seg.size() - 2)] = decoded[i];
      } else {
        ok = seg == decoded[i];
      }
    }
    if (!ok) continue;
    // Recorded even on a method mismatch, so a 405 still carries the route pattern.
    if (m.pattern.empty()) m.pattern = route.pattern;
    const bool methodOK = route.method == method || (route.method == "GET" && method == "HEAD");
    // Among routes with the same path and method, the first registered wins.
    if (methodOK && !m.handler) {
      m.handler = &route.handler;
      m.waits = route.waits;
      m.values = std::move(values);
      m.pattern = route.pattern;
    }
    m.allow.push_back(route.method);
    if (route.method == "GET") m.allow.emplace_back("HEAD");
  }
  // Sorted and deduplicated, so a GET route plus a PUT route gives "GET, HEAD, PUT".
  std::sort(m.allow.begin(), m.allow.end());
  m.allow.erase(std::unique(m.allow.begin(), m.allow.end()), m.allow.end());
  return m;
}

namespace {

boost::asio::awaitable<Response> refuse(std::vector<std::string> allowed) {
  // No route matched the path at all.
  if (allowed.empty()) co_return plainText(404, "404 page not found\n");
  std::string allow;
  for (const auto& a : allowed) {
    if (!allow.empty()) allow += ", ";
    allow += a;
  }
  Response r = plainText(405, "Method Not Allowed\n");
  r.headers.emplace_back("Allow", std::move(allow));
  co_return r;
}

}  // namespace

// Not a coroutine: the route is found, and the request marked, when dispatch is called;
// the handler runs when its answer is awaited. The server reads mayWait in between.
boost::asio::awaitable<Response> Router::dispatch(Request& req) const {
  Match m = match(req.method, req.path);
  // A view into routes_, valid as long as the router lives.
  req.route = m.pattern;
  if (!m.handler) {
    req.mayWait = false;
    return refuse(std::move(m.allow));
  }
  req.pathValues = std::move(m.values);
  req.mayWait = m.waits == Waits::Maybe;
  // The handler's awaitable is returned unawaited; the handler itself runs when the caller awaits
  // it.
  return (*m.handler)(req);
}

Handler withBody(Handler next) {
  return [next = std::move(next)](Request& req) -> boost::asio::awaitable<Response> {
    if (req.loadBody) {
      // A refusal is sent in place of calling `next`.
      if (auto refusal = co_await req.loadBody()) co_return std::move(*refusal);
    }
    co_return co_await next(req);
  };
}

}  // namespace orvel::server
