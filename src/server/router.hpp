#pragma once

// Method + path-pattern routing with named single-segment values ({owner}, {id}),
// kept free of the HTTP library so handlers and guards stay plain code.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvel::server {

struct Response {
  unsigned status = 200;
  std::string contentType;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// What a handler sees of a request. `body` holds at most the first 16 MiB of the body:
// everything a JSON reader may look at. It is empty until `loadBody` has run: the body
// is read only for a request that its guard admitted (see withBody).
struct Request {
  std::string method;
  std::string path;   // the raw path, without the query
  std::string query;  // the raw query, without '?'
  std::string body;
  std::map<std::string, std::string, std::less<>> pathValues;
  std::string_view route;  // the pattern the path matched (set by dispatch), else empty
  // Whether the handler may wait (on other threads, files, the network) before it
  // answers; while one that may wait runs, the server watches for the client going away.
  // Dispatch clears it for a route that never waits (see Router::handle).
  bool mayWait = true;
  std::function<std::string_view(std::string_view)> headerLookup;  // first value or empty
  std::stop_token cancel;  // ends when the client goes away or the request is done
  // Reads the body into `body`; gives the answer to send instead when it cannot (the
  // body stalled, was malformed, or the server holds too many bodies). Absent when the
  // body is already in place.
  std::function<boost::asio::awaitable<std::optional<Response>>()> loadBody;

  std::string_view header(std::string_view name) const {
    return headerLookup ? headerLookup(name) : std::string_view{};
  }
  // The percent-decoded text a named pattern segment matched; empty when the matched
  // pattern has no such name.
  std::string pathValue(std::string_view name) const {
    auto it = pathValues.find(name);
    return it == pathValues.end() ? std::string{} : it->second;
  }
};

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

// Whether a route's handler may wait before it answers, or answers at once.
enum class Waits { Maybe, Never };

// Reads the request body (Request::loadBody) before handing the request on: placed
// inside a guard, so a refused request never has its body read.
Handler withBody(Handler next);

class Router {
 public:
  // pattern: literal segments and {name} segments, e.g. "/v1/owners/{owner}/measurements".
  // A handler registered with Waits::Never must answer without waiting on anything.
  void handle(std::string method, std::string_view pattern, Handler handler,
              Waits waits = Waits::Maybe);

  // Finds the handler for the request, fills its route, path values and mayWait before
  // it returns, and gives the handler's answer when awaited; or answers 404/405 (with
  // Allow) as plain text. A GET route also answers HEAD.
  boost::asio::awaitable<Response> dispatch(Request& req) const;

  struct Match {
    const Handler* handler = nullptr;  // set when method and path match
    Waits waits = Waits::Maybe;        // of that handler
    std::vector<std::string> allow;    // methods accepted for the path, if any
    std::map<std::string, std::string, std::less<>> values;
    std::string_view pattern;  // of the route the path matched (any method), else empty
  };
  Match match(std::string_view method, std::string_view path) const;

  // The registered patterns, each once, in registration order.
  std::vector<std::string> patterns() const;

 private:
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<std::string> segments;  // "{name}" marks a wildcard
    Handler handler;
    Waits waits;
  };
  std::vector<Route> routes_;
};

// Percent-decodes one path segment; false on a malformed escape.
bool unescapeSegment(std::string_view in, std::string& out);

Response plainText(unsigned status, std::string body);

}  // namespace orvel::server
