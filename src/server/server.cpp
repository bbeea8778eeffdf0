#include "server/server.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "server/api.hpp"
#include "server/http_server.hpp"

namespace orvel::server {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Every probe in flight and every client connection is a descriptor: use what the
// hard limit allows.
void raiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

unsigned ioThreadCount() { return std::max(2u, std::thread::hardware_concurrency()); }

}  // namespace

std::string bearer(const Request& req) {
  const std::string_view v = req.header("Authorization");
  if (v.size() < 7 || v.substr(0, 7) != "Bearer ") return {};
  return std::string(trim(v.substr(7)));
}

Status decodeBody(std::string_view body,
                  const std::function<Status(const boost::json::value&)>& into) {
  if (body.size() > kMaxBodyBytes) body = body.substr(0, kMaxBodyBytes);
  if (trim(body).empty()) return fail("request body is empty");
  auto doc = json::parseFirst(body);
  if (!doc) return std::unexpected(doc.error());
  return into(*doc);
}

void writeJSONText(Response& res, unsigned status, std::string compactJSON) {
  res.status = status;
  res.contentType = "application/json";
  res.body = std::move(compactJSON);
  res.body += '\n';
}

void writeError(Response& res, unsigned status, std::string_view message) {
  json::Writer w;
  w.beginObject();
  w.key("error");
  w.string(message);
  w.endObject();
  writeJSONText(res, status, w.take());
}

Server::Server(Config config) : cfg(std::move(config)), ioc(static_cast<int>(ioThreadCount())) {}

Server::~Server() = default;

std::unique_ptr<Server> Server::New(Config config) {
  std::unique_ptr<Server> s(new Server(std::move(config)));
  s->routes();
  return s;
}

void Server::routes() {
  mux.handle("GET", "/health", [](Request&) -> boost::asio::awaitable<Response> {
    Response res;
    writeJSONText(res, 200, R"({"ok":true})");
    co_return res;
  });
}

Error Server::ListenAndServe() {
  cancel = std::stop_source();
  raiseOpenFileLimit();

  HttpServer http(ioc, [this](Request& req) { return mux.dispatch(req); });
  if (auto st = http.listen(cfg.Addr); !st) {
    cancel.request_stop();
    return st.error();
  }

  std::mutex mu;
  std::optional<Error> failure;
  http.start([&](Error e) {
    {
      std::lock_guard lock(mu);
      if (!failure) failure = std::move(e);
    }
    ioc.stop();
  });

  std::vector<std::thread> threads;
  for (unsigned i = 1; i < ioThreadCount(); ++i) threads.emplace_back([this] { ioc.run(); });
  ioc.run();
  for (auto& t : threads) t.join();

  cancel.request_stop();
  std::lock_guard lock(mu);
  return failure.value_or(Error{"server stopped"});
}

}  // namespace orvel::server
