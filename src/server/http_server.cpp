#include "server/http_server.hpp"

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <list>
#include <mutex>
#include <optional>

#include "metrics/metrics.hpp"
#include "server/api.hpp"
#include "server/async.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace orvel::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Memory held by request bodies across all connections. Bodies take their bytes before
// they store them and give them back when their request ends.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t max) : max_(max) {}
  bool take(std::size_t n) {
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (n > max_ - used) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
  }
  void give(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

 private:
  const std::size_t max_;
  std::atomic<std::size_t> used_{0};
};

// The share of the budget one request holds; returned when the request ends.
class BodyLease {
 public:
  explicit BodyLease(BodyBudget& budget) : budget_(budget) {}
  BodyLease(const BodyLease&) = delete;
  BodyLease& operator=(const BodyLease&) = delete;
  ~BodyLease() { budget_.give(held_); }
  // Makes sure `total` bytes are held.
  bool cover(std::size_t total) {
    if (total <= held_) return true;
    // Small steps would cost an atomic operation per read; a little slack is cheap.
    const std::size_t need = total - held_;
    const std::size_t want = std::max(need, std::min<std::size_t>(kStep, kMaxBodyBytes - held_));
    for (const std::size_t n : {want, need}) {
      if (budget_.take(n)) {
        held_ += n;
        return true;
      }
    }
    return false;
  }

 private:
  static constexpr std::size_t kStep = 64 * 1024;
  BodyBudget& budget_;
  std::size_t held_ = 0;
};

// A request body that keeps the first kMaxBodyBytes and counts the rest without
// storing it: the JSON reader never sees more, and a large upload cannot exhaust memory.
// Until `lease` is set (the request was admitted) nothing is kept at all.
struct LimitedBody {
  struct value_type {
    std::string data;
    std::uint64_t total = 0;
    BodyLease* lease = nullptr;
  };

  class reader {
   public:
    template <bool IsRequest, class Fields>
    reader(http::header<IsRequest, Fields>&, value_type& v) : v_(v) {}

    void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      ec = {};
      std::size_t n = 0;
      for (const auto b : beast::buffers_range_ref(buffers)) {
        const std::size_t keep = v_.lease ? std::min(kMaxBodyBytes - v_.data.size(), b.size()) : 0;
        if (keep > 0) {
          if (!v_.lease->cover(v_.data.size() + keep)) {
            ec = http::error::body_limit;  // the server holds too many bodies
            return n;
          }
          v_.data.append(static_cast<const char*>(b.data()), keep);
        }
        n += b.size();
      }
      v_.total += n;
      return n;
    }

    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& v_;
  };
};

using RequestParser = http::request_parser<LimitedBody>;

Error listenError(std::string_view addr, std::string_view detail) {
  std::string msg = "listen tcp ";
  msg += addr;
  msg += ": ";
  msg += detail;
  return Error{std::move(msg)};
}

struct HostPort {
  std::string host;
  std::string port;
};

Result<HostPort> splitHostPort(std::string_view addr) {
  auto missing = [&] { return fail("address " + std::string(addr) + ": missing port in address"); };
  if (!addr.empty() && addr.front() == '[') {
    const auto close = addr.find(']');
    if (close == std::string_view::npos)
      return fail("address " + std::string(addr) + ": missing ']' in address");
    if (close + 1 >= addr.size() || addr[close + 1] != ':') return missing();
    return HostPort{std::string(addr.substr(1, close - 1)), std::string(addr.substr(close + 2))};
  }
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return missing();
  if (addr.substr(0, colon).find(':') != std::string_view::npos) {
    return fail("address " + std::string(addr) + ": too many colons in address");
  }
  return HostPort{std::string(addr.substr(0, colon)), std::string(addr.substr(colon + 1))};
}

}  // namespace

namespace {

using SteadyClock = std::chrono::steady_clock;

std::int64_t steadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch())
      .count();
}

// One client connection. Its time limits are deadlines that a sweeper checks a few
// times a second, not a timer per read and write: arming and cancelling a timer around
// every operation costs system calls on the hot path, a store of a number costs nothing.
struct Connection {
  explicit Connection(Tcp::socket s) : socket(std::move(s)) {}
  Tcp::socket socket;
  // Steady-clock nanoseconds by which the operation in progress must end; 0 for none.
  // Written on the connection's strand, read by the sweeper.
  std::atomic<std::int64_t> deadline{0};
  // The limit that deadline stands for (a CloseReason), or -1 when closing at it is
  // not a limit being reached (the last moments of a closing connection).
  std::atomic<int> reason{-1};

  void limit(std::chrono::milliseconds d, std::optional<metrics::CloseReason> why) {
    reason.store(why ? static_cast<int>(*why) : -1, std::memory_order_relaxed);
    deadline.store(steadyNowNs() + std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(),
                   std::memory_order_relaxed);
  }
  void unlimited() { deadline.store(0, std::memory_order_relaxed); }
  bool overdue(std::int64_t now) const {
    const std::int64_t d = deadline.load(std::memory_order_relaxed);
    return d != 0 && d <= now;
  }
  void close() {
    error_code ignored;
    socket.shutdown(Tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  // Guarded by the table's lock.
  std::list<std::weak_ptr<Connection>>::iterator all;
  std::list<std::weak_ptr<Connection>>::iterator slot;
  bool listed = false;   // waiting without a request in progress, in `idle`
  bool evicted = false;  // chosen to make room; its session ends
};

// The open connections, and those without a request in progress in the order they
// began to wait: at the cap, the front one makes room for a newcomer.
class ConnectionTable {
 public:
  explicit ConnectionTable(std::size_t max) : max_(max == 0 ? 1 : max) {}

  void opened(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mu_);
    c->all = all_.insert(all_.end(), c);
  }
  void closed(Connection& c) {
    std::lock_guard lock(mu_);
    unlist(c);
    all_.erase(c.all);
  }
  bool full() {
    std::lock_guard lock(mu_);
    return all_.size() >= max_;
  }
  // The connection waits for a request (or lingers before closing): it may be evicted.
  void waiting(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mu_);
    unlist(*c);
    c->slot = idle_.insert(idle_.end(), c);
    c->listed = true;
  }
  // A request is in progress; false when the connection was evicted meanwhile.
  bool busy(Connection& c) {
    std::lock_guard lock(mu_);
    unlist(c);
    return !c.evicted;
  }
  // Takes the connection that has waited longest, or nothing when every one is busy.
  std::shared_ptr<Connection> evictOldest() {
    std::lock_guard lock(mu_);
    while (!idle_.empty()) {
      auto c = idle_.front().lock();
      idle_.pop_front();
      if (!c) continue;
      c->listed = false;
      c->evicted = true;
      return c;
    }
    return nullptr;
  }
  // The connections whose operation in progress has run past its deadline.
  std::vector<std::shared_ptr<Connection>> overdue(std::int64_t now) {
    std::vector<std::shared_ptr<Connection>> out;
    std::lock_guard lock(mu_);
    for (const auto& w : all_) {
      if (auto c = w.lock(); c && c->overdue(now)) out.push_back(std::move(c));
    }
    return out;
  }

 private:
  void unlist(Connection& c) {
    if (!c.listed) return;
    idle_.erase(c.slot);
    c.listed = false;
  }

  const std::size_t max_;
  std::mutex mu_;
  std::list<std::weak_ptr<Connection>> all_;
  std::list<std::weak_ptr<Connection>> idle_;
};

// Closes an evicted connection on its own strand.
void closeFromOutside(const std::shared_ptr<Connection>& c, metrics::Metrics* m) {
  if (m) m->closedByLimit(metrics::CloseReason::Evicted);
  asio::post(c->socket.get_executor(), [c] { c->close(); });
}

// Closes a connection whose deadline passed, unless it moved on meanwhile.
void closeIfOverdue(const std::shared_ptr<Connection>& c, metrics::Metrics* m) {
  asio::post(c->socket.get_executor(), [c, m] {
    if (!c->overdue(steadyNowNs())) return;
    const int why = c->reason.load(std::memory_order_relaxed);
    if (m && why >= 0) m->closedByLimit(static_cast<metrics::CloseReason>(why));
    c->close();
  });
}

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(asio::io_context& c, Dispatch d, HttpLimits l, std::shared_ptr<metrics::Metrics> m)
      : io(c),
        dispatch(std::move(d)),
        limits(l),
        stats(std::move(m)),
        acceptor(c),
        connections(l.maxConnections),
        bodies(l.maxBodyMemory) {}

  asio::io_context& io;
  Dispatch dispatch;
  const HttpLimits limits;
  const std::shared_ptr<metrics::Metrics> stats;  // may be empty
  Tcp::acceptor acceptor;
  ConnectionTable connections;
  BodyBudget bodies;

  Status listen(std::string_view addr);
  asio::awaitable<void> acceptLoop(std::function<void(Error)> onFatal);
  // Closes the connections whose deadline has passed, a few times per shortest limit.
  asio::awaitable<void> sweep();
  // Serves one connection: request after request until it cannot carry another.
  asio::awaitable<void> session(std::shared_ptr<Connection> conn);
  // Waits for the connection's next request and reads its head, answering one the parser
  // refuses; false when there is no request to handle.
  asio::awaitable<bool> readHead(Connection& conn, beast::flat_buffer& buffer,
                                 RequestParser& parser, bool first);
  // Handles a request whose head has arrived and writes the answer; false when the
  // connection cannot carry another request.
  asio::awaitable<bool> exchange(const std::shared_ptr<Connection>& conn,
                                 beast::flat_buffer& buffer, RequestParser& parser);
  // Ends a connection after its last answer.
  asio::awaitable<void> finish(const std::shared_ptr<Connection>& conn, bool requestComplete);
  // Reads the rest of an admitted request's body; the answer to send instead on failure.
  asio::awaitable<std::optional<Response>> readBody(Connection& conn, beast::flat_buffer& buffer,
                                                    RequestParser& parser, BodyLease& lease);
};

Status HttpServer::Impl::listen(std::string_view addr) {
  auto hp = splitHostPort(addr);
  if (!hp) return std::unexpected(listenError(addr, hp.error().message));
  unsigned port = 0;
  if (!hp->port.empty()) {
    auto [ptr, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
    if (ec != std::errc() || ptr != hp->port.data() + hp->port.size() || port > 65535) {
      return std::unexpected(listenError(addr, "address " + hp->port + ": invalid port"));
    }
  }

  std::vector<Tcp::endpoint> candidates;
  if (hp->host.empty()) {
    candidates.emplace_back(asio::ip::address_v6::any(), static_cast<unsigned short>(port));
    candidates.emplace_back(asio::ip::address_v4::any(), static_cast<unsigned short>(port));
  } else {
    error_code ec;
    const auto ip = asio::ip::make_address(hp->host, ec);
    if (!ec) {
      candidates.emplace_back(ip, static_cast<unsigned short>(port));
    } else {
      Tcp::resolver resolver(io);
      auto results = resolver.resolve(hp->host, hp->port, ec);
      if (ec)
        return std::unexpected(
            listenError(addr, "lookup " + hp->host + ": " + lowerFirst(ec.message())));
      // Prefer IPv4, as a listener on a name usually means its first IPv4 address.
      for (const auto& r : results)
        if (r.endpoint().address().is_v4()) candidates.push_back(r.endpoint());
      for (const auto& r : results)
        if (r.endpoint().address().is_v6()) candidates.push_back(r.endpoint());
      if (candidates.empty())
        return std::unexpected(listenError(addr, "no suitable address found"));
    }
  }

  error_code last;
  for (const auto& ep : candidates) {
    error_code ec;
    acceptor.open(ep.protocol(), ec);
    if (ec) {  // e.g. no IPv6 on this host: try the next candidate
      last = ec;
      continue;
    }
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (ep.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.bind(ep, ec);
    if (ec) {
      acceptor.close();
      return std::unexpected(listenError(addr, "bind: " + lowerFirst(ec.message())));
    }
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      acceptor.close();
      return std::unexpected(listenError(addr, "listen: " + lowerFirst(ec.message())));
    }
    return {};
  }
  return std::unexpected(listenError(addr, "socket: " + lowerFirst(last.message())));
}

asio::awaitable<void> HttpServer::Impl::acceptLoop(std::function<void(Error)> onFatal) {
  auto self = shared_from_this();
  std::chrono::milliseconds pause{0};
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io), kTuple);
    if (!ec) {
      pause = std::chrono::milliseconds{0};
      if (connections.full()) {
        // Room for the newcomer comes from the connection that has waited longest
        // without a request; when every connection is busy the newcomer is turned away.
        auto victim = connections.evictOldest();
        if (!victim) {
          socket.close(ec);
          continue;
        }
        closeFromOutside(victim, stats.get());
      }
      socket.set_option(Tcp::no_delay(true), ec);
      auto conn = std::make_shared<Connection>(std::move(socket));
      connections.opened(conn);
      auto ex = conn->socket.get_executor();
      asio::co_spawn(ex, session(std::move(conn)), logFailure("connection"));
      continue;
    }
    if (ec == asio::error::no_descriptors || ec.value() == ENFILE) {
      // Out of descriptors: something else holds them (probes, logs, key-set fetches).
      // Give one idle connection back and try again soon; accepting never stops.
      if (auto victim = connections.evictOldest()) closeFromOutside(victim, stats.get());
      pause = std::chrono::milliseconds{10};
    } else if (ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
               ec == asio::error::connection_aborted || ec.value() == EPROTO ||
               ec.value() == EPERM) {
      pause = pause.count() == 0 ? std::chrono::milliseconds{5}
                                 : std::min(pause * 2, std::chrono::milliseconds{1000});
    } else {
      onFatal(Error{"accept: " + lowerFirst(ec.message())});
      co_return;
    }
    asio::steady_timer timer(io, pause);
    co_await timer.async_wait(kTuple);
  }
}

asio::awaitable<void> HttpServer::Impl::sweep() {
  auto self = shared_from_this();
  using std::chrono::milliseconds;
  const milliseconds shortest =
      std::min({limits.headTimeout, limits.idleTimeout, limits.bodyTimeout, limits.writeTimeout});
  const milliseconds every = std::clamp(shortest / 4, milliseconds{10}, milliseconds{500});
  asio::steady_timer timer(io);
  while (acceptor.is_open()) {
    timer.expires_after(every);
    co_await timer.async_wait(kTuple);
    for (const auto& c : connections.overdue(steadyNowNs())) closeIfOverdue(c, stats.get());
  }
}

namespace {

// The path and query of a request target: a full URL in the request line is routed by
// its path.
std::string_view originForm(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.substr(0, scheme.size()) == scheme) {
      const auto slash = target.find('/', scheme.size());
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
  }
  return target;
}

// What a handler sees of a request head. Its header lookup reads msg, which must outlive
// the Request.
Request fromWire(const RequestParser::value_type& msg) {
  Request req;
  req.method = std::string(msg.method_string());
  const std::string_view target = originForm({msg.target().data(), msg.target().size()});
  const auto q = target.find('?');
  req.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
  req.headerLookup = [&msg](std::string_view name) -> std::string_view {
    auto it = msg.find(name);
    if (it == msg.end()) return {};
    return std::string_view(it->value().data(), it->value().size());
  };
  return req;
}

using WireResponse = http::response<http::string_body>;

// An answer in the wire's form, for a request of the given HTTP version (10 or 11).
WireResponse toWire(Response&& r, unsigned version, bool keepAlive) {
  WireResponse res{static_cast<http::status>(r.status), version};
  if (!r.contentType.empty()) res.set(http::field::content_type, r.contentType);
  for (const auto& [k, v] : r.headers) res.set(k, v);
  res.keep_alive(keepAlive);
  res.body() = std::move(r.body);
  res.prepare_payload();
  return res;
}

// Writes the answer (only its head for a HEAD request); each write must make progress
// within `limit`.
asio::awaitable<error_code> writeResponse(Connection& conn, WireResponse& res, bool head,
                                          std::chrono::milliseconds limit) {
  http::response_serializer<http::string_body> sr{res};
  error_code ec;
  if (head) {
    conn.limit(limit, metrics::CloseReason::WriteTimeout);
    std::tie(ec, std::ignore) = co_await http::async_write_header(conn.socket, sr, kTuple);
  } else {
    while (!ec && !sr.is_done()) {
      conn.limit(limit, metrics::CloseReason::WriteTimeout);
      std::tie(ec, std::ignore) = co_await http::async_write_some(conn.socket, sr, kTuple);
    }
  }
  conn.unlimited();
  co_return ec;
}

// While a handler runs, a client that closes its connection cancels the request: a run
// stops probing for nobody. Readiness alone is not enough: pipelined bytes of a next
// request also make the socket readable, so a peek tells a hang-up (0 bytes) apart.
// The watch pauses while the handler reads the body itself.
class HangupWatch {
 public:
  HangupWatch(Tcp::socket& socket, std::shared_ptr<std::stop_source> done)
      : socket_(socket), done_(std::move(done)) {}
  ~HangupWatch() { stop(); }
  HangupWatch(const HangupWatch&) = delete;
  HangupWatch& operator=(const HangupWatch&) = delete;

  void start() {
    if (!s_) s_ = std::make_shared<State>(State{&socket_, done_, false});
    if (s_->active) return;
    s_->active = true;
    arm(s_);
  }
  void stop() {
    if (!s_ || !s_->active) return;
    s_->active = false;
    error_code ignored;
    s_->socket->cancel(ignored);
  }

 private:
  struct State {
    Tcp::socket* socket;
    std::shared_ptr<std::stop_source> done;
    bool active;
  };
  static void arm(std::shared_ptr<State> s) {
    s->socket->async_wait(Tcp::socket::wait_read, [s](error_code ec) {
      if (!s->active || ec == asio::error::operation_aborted) return;  // stopped first
      char byte;
      const ssize_t n = ::recv(s->socket->native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (!ec && n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        arm(s);  // woken for nothing: keep watching
        return;
      }
      if (ec || n <= 0) s->done->request_stop();
    });
  }
  Tcp::socket& socket_;
  std::shared_ptr<std::stop_source> done_;
  // Made when first started: a request whose handler never waits needs none.
  std::shared_ptr<State> s_;
};

// A request the parser refused (as opposed to a client that went away or a time limit).
bool malformed(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

asio::awaitable<void> writeRaw(Connection& conn, std::string_view bytes,
                               std::chrono::milliseconds limit) {
  conn.limit(limit, metrics::CloseReason::WriteTimeout);
  co_await asio::async_write(conn.socket, asio::buffer(bytes.data(), bytes.size()), kTuple);
  conn.unlimited();
}

constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n400 Bad Request";
constexpr std::string_view kHeaderTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
    "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";

// Feeds what the connection already delivered into the parser without reading more and
// without keeping it: a small body that arrived with its refused request's head still
// leaves the connection usable.
void discardBuffered(beast::flat_buffer& buffer, RequestParser& parser) {
  while (!parser.is_done() && buffer.size() > 0) {
    error_code ec;
    const std::size_t n = parser.put(buffer.data(), ec);
    buffer.consume(n);
    if (ec || n == 0) return;
  }
}

// Before a connection with unread request bytes is closed, its sending side is shut and
// what still arrives is read and dropped for a moment: closing at once would reset the
// connection, and a reset can destroy the answer before the client has read it.
asio::awaitable<void> lingeringClose(Connection& conn, std::chrono::milliseconds limit) {
  error_code ec;
  conn.socket.shutdown(Tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  constexpr std::size_t kMaxDrained = 256 * 1024;
  std::array<char, 16 * 1024> sink;
  std::size_t drained = 0;
  conn.limit(std::min(limit, std::chrono::milliseconds{2000}), std::nullopt);
  while (drained < kMaxDrained) {
    auto [rec, n] = co_await conn.socket.async_read_some(asio::buffer(sink), kTuple);
    if (rec) break;
    drained += n;
  }
  conn.close();
}

// The handler's answer, with the connection watched for a hang-up while a handler that
// may wait runs: 400 for a target without a path, 500 for a handler that throws.
asio::awaitable<Response> respond(const Dispatch& dispatch, Request& req, HangupWatch& watch) {
  if (req.path.empty() || req.path.front() != '/') co_return plainText(400, "400 Bad Request");
  Response res;
  try {
    auto answer = dispatch(req);  // a router marks the request here; the handler runs below
    if (req.mayWait) watch.start();
    res = co_await std::move(answer);
  } catch (const std::exception& e) {
    logLine(std::string("request ") + req.method + " " + req.path + ": " + e.what());
    res = errorResponse(500, "internal error");
  } catch (...) {
    logLine(std::string("request ") + req.method + " " + req.path + ": unknown failure");
    res = errorResponse(500, "internal error");
  }
  watch.stop();
  co_return res;
}

}  // namespace

asio::awaitable<std::optional<Response>> HttpServer::Impl::readBody(Connection& conn,
                                                                    beast::flat_buffer& buffer,
                                                                    RequestParser& parser,
                                                                    BodyLease& lease) {
  auto& body = parser.get().body();
  body.lease = &lease;
  if (parser.is_done()) co_return std::nullopt;
  // A declared length is a claim, not bytes: hold room for it (up to what is kept), but
  // only fill it with what arrives.
  if (const auto length = parser.content_length(); length) {
    const auto keep = static_cast<std::size_t>(std::min<std::uint64_t>(*length, kMaxBodyBytes));
    if (!lease.cover(keep)) {
      body.lease = nullptr;
      Response busy = errorResponse(503, "too many request bodies in flight; retry later");
      busy.headers.emplace_back("Retry-After", "1");
      co_return busy;
    }
    body.data.reserve(keep);
  }
  if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    co_await writeRaw(conn, kContinue, limits.writeTimeout);
  }
  // Reads take as much as the buffer has room for: with the default start of 512 bytes
  // a 16 MiB upload would cost tens of thousands of reads.
  buffer.reserve(64 * 1024);
  while (!parser.is_done()) {
    conn.limit(limits.bodyTimeout, metrics::CloseReason::BodyTimeout);
    auto [ec, n] = co_await http::async_read_some(conn.socket, buffer, parser, kTuple);
    if (!ec) continue;
    if (ec == http::error::body_limit) {
      Response busy = errorResponse(503, "too many request bodies in flight; retry later");
      busy.headers.emplace_back("Retry-After", "1");
      co_return busy;
    }
    if (malformed(ec)) co_return plainText(400, "400 Bad Request");
    // The client went away or stalled: nobody will read an answer.
    co_return errorResponse(400, "request body: " + lowerFirst(ec.message()));
  }
  conn.unlimited();
  co_return std::nullopt;
}

asio::awaitable<void> HttpServer::Impl::session(std::shared_ptr<Connection> conn) {
  auto self = shared_from_this();
  struct Closed {
    ConnectionTable& table;
    Connection& conn;
    metrics::Metrics* stats;
    ~Closed() {
      table.closed(conn);
      if (stats) stats->connectionClosed();
    }
  } closed{connections, *conn, stats.get()};
  if (stats) stats->connectionOpened();

  beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    connections.waiting(conn);
    RequestParser parser;
    if (!co_await readHead(*conn, buffer, parser, first)) break;
    if (!connections.busy(*conn)) break;  // evicted while its head arrived
    if (!co_await exchange(conn, buffer, parser)) break;
  }
}

asio::awaitable<bool> HttpServer::Impl::readHead(Connection& conn, beast::flat_buffer& buffer,
                                                 RequestParser& parser, bool first) {
  if (buffer.size() == 0) {
    // Nothing of the next request yet: wait for its first byte, briefly on a new
    // connection, longer between requests of a kept-alive one.
    // A large body's buffer is not kept for a connection that only waits.
    if (buffer.capacity() > 16 * 1024) buffer.shrink_to_fit();
    conn.limit(first ? limits.headTimeout : limits.idleTimeout,
               first ? metrics::CloseReason::HeadTimeout : metrics::CloseReason::IdleTimeout);
    auto [ec, n] = co_await conn.socket.async_read_some(buffer.prepare(4096), kTuple);
    if (ec) co_return false;
    buffer.commit(n);
  }

  parser.header_limit(static_cast<std::uint32_t>(limits.maxHeaderBytes));
  parser.body_limit(boost::none);  // the body type itself keeps only what is needed
  conn.limit(limits.headTimeout, metrics::CloseReason::HeadTimeout);
  auto [ec, n] = co_await http::async_read_header(conn.socket, buffer, parser, kTuple);
  if (!ec) {
    conn.unlimited();
    co_return true;
  }
  if (ec == http::error::header_limit) {
    co_await writeRaw(conn, kHeaderTooLarge, limits.writeTimeout);
  } else if (malformed(ec)) {
    co_await writeRaw(conn, kBadRequest, limits.writeTimeout);
  }
  co_return false;
}

asio::awaitable<bool> HttpServer::Impl::exchange(const std::shared_ptr<Connection>& conn,
                                                 beast::flat_buffer& buffer,
                                                 RequestParser& parser) {
  const auto began = SteadyClock::now();
  BodyLease lease(bodies);
  const auto& msg = parser.get();
  Request req = fromWire(msg);
  auto requestDone = std::make_shared<std::stop_source>();
  req.cancel = requestDone->get_token();
  HangupWatch watch(conn->socket, requestDone);
  bool bodyFailed = false;
  req.loadBody = [&]() -> asio::awaitable<std::optional<Response>> {
    watch.stop();
    auto refusal = co_await readBody(*conn, buffer, parser, lease);
    if (refusal) {
      bodyFailed = true;
      co_return refusal;
    }
    req.body = std::move(parser.get().body().data);
    watch.start();
    co_return std::nullopt;
  };

  Response res = co_await respond(dispatch, req, watch);
  requestDone->request_stop();

  // A body nobody asked for is not read from the network; what already arrived may
  // complete it, otherwise the connection cannot carry another request.
  if (!bodyFailed) discardBuffered(buffer, parser);
  const bool complete = parser.is_done() && !bodyFailed;
  const bool keepAlive = msg.keep_alive() && complete;
  const unsigned status = res.status;
  WireResponse wire = toWire(std::move(res), msg.version(), keepAlive);
  const error_code wec =
      co_await writeResponse(*conn, wire, req.method == "HEAD", limits.writeTimeout);
  if (stats) stats->request(req.route, status, SteadyClock::now() - began);
  if (wec) co_return false;
  if (keepAlive) co_return true;
  co_await finish(conn, complete);
  co_return false;
}

asio::awaitable<void> HttpServer::Impl::finish(const std::shared_ptr<Connection>& conn,
                                               bool requestComplete) {
  if (requestComplete) {
    error_code ignored;
    conn->socket.shutdown(Tcp::socket::shutdown_send, ignored);
    co_return;
  }
  // Unread bytes of the request remain: the connection may make room for a newcomer
  // while they drain.
  connections.waiting(conn);
  co_await lingeringClose(*conn, limits.bodyTimeout);
}

HttpServer::HttpServer(asio::io_context& io, Dispatch dispatch, HttpLimits limits,
                       std::shared_ptr<metrics::Metrics> metrics)
    : impl_(std::make_shared<Impl>(io, std::move(dispatch), limits, std::move(metrics))) {}

HttpServer::~HttpServer() {
  error_code ignored;
  impl_->acceptor.close(ignored);
}

Status HttpServer::listen(std::string_view addr) {
  return impl_->listen(addr);
}

unsigned short HttpServer::port() const {
  error_code ec;
  const auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void HttpServer::start(std::function<void(Error)> onFatal) {
  // Serving must not end quietly: a failure thrown out of the loop ends it like one
  // returned by accept.
  asio::co_spawn(impl_->io, impl_->sweep(), logFailure("connection sweeper"));
  auto fatal = std::make_shared<std::function<void(Error)>>(std::move(onFatal));
  asio::co_spawn(impl_->acceptor.get_executor(),
                 impl_->acceptLoop([fatal](Error e) { (*fatal)(std::move(e)); }),
                 [fatal](std::exception_ptr error) {
                   if (error) (*fatal)(Error{"accept: " + describe(error)});
                 });
}

}  // namespace orvel::server
