#include "server/http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <chrono>

#include "server/api.hpp"

namespace orvel::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A request body that keeps the first kMaxBodyBytes and counts the rest without
// storing it: the JSON reader never sees more, and a large upload cannot exhaust memory.
struct LimitedBody {
  struct value_type {
    std::string data;
    std::uint64_t total = 0;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& v) : v_(v) {}

    void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
      // A declared length is a claim, not bytes: reserve a little, grow with what arrives.
      if (length) v_.data.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, 64 * 1024)));
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      std::size_t n = 0;
      for (const auto b : beast::buffers_range_ref(buffers)) {
        const std::size_t room = kMaxBodyBytes - v_.data.size();
        v_.data.append(static_cast<const char*>(b.data()), std::min(room, b.size()));
        n += b.size();
      }
      v_.total += n;
      ec = {};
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

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

struct HostPort {
  std::string host;
  std::string port;
};

Result<HostPort> splitHostPort(std::string_view addr) {
  auto missing = [&] {
    return fail("address " + std::string(addr) + ": missing port in address");
  };
  if (!addr.empty() && addr.front() == '[') {
    const auto close = addr.find(']');
    if (close == std::string_view::npos) return fail("address " + std::string(addr) + ": missing ']' in address");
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

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(asio::io_context& c, Dispatch d) : ioc(c), dispatch(std::move(d)), acceptor(c) {}

  asio::io_context& ioc;
  Dispatch dispatch;
  tcp::acceptor acceptor;

  Status listen(std::string_view addr);
  asio::awaitable<void> acceptLoop(std::function<void(Error)> onFatal);
  asio::awaitable<void> session(tcp::socket socket);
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

  std::vector<tcp::endpoint> candidates;
  if (hp->host.empty()) {
    candidates.emplace_back(asio::ip::address_v6::any(), static_cast<unsigned short>(port));
    candidates.emplace_back(asio::ip::address_v4::any(), static_cast<unsigned short>(port));
  } else {
    error_code ec;
    const auto ip = asio::ip::make_address(hp->host, ec);
    if (!ec) {
      candidates.emplace_back(ip, static_cast<unsigned short>(port));
    } else {
      tcp::resolver resolver(ioc);
      auto results = resolver.resolve(hp->host, hp->port, ec);
      if (ec) return std::unexpected(listenError(addr, "lookup " + hp->host + ": " + lowerFirst(ec.message())));
      // Prefer IPv4, as a listener on a name usually means its first IPv4 address.
      for (const auto& r : results) if (r.endpoint().address().is_v4()) candidates.push_back(r.endpoint());
      for (const auto& r : results) if (r.endpoint().address().is_v6()) candidates.push_back(r.endpoint());
      if (candidates.empty()) return std::unexpected(listenError(addr, "no suitable address found"));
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
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ioc), kTuple);
    if (!ec) {
      pause = std::chrono::milliseconds{0};
      socket.set_option(tcp::no_delay(true), ec);
      auto ex = socket.get_executor();
      asio::co_spawn(ex, session(std::move(socket)), asio::detached);
      continue;
    }
    const bool temporary = ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                           ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
                           ec.value() == ENFILE || ec.value() == EPROTO || ec.value() == EPERM;
    if (!temporary) {
      onFatal(Error{"accept: " + lowerFirst(ec.message())});
      co_return;
    }
    pause = pause.count() == 0 ? std::chrono::milliseconds{5} : std::min(pause * 2, std::chrono::milliseconds{1000});
    asio::steady_timer timer(ioc, pause);
    co_await timer.async_wait(kTuple);
  }
}

namespace {

asio::awaitable<void> writeResponse(beast::tcp_stream& stream, const Response& r, bool head,
                                    unsigned version, bool keepAlive) {
  http::response<http::string_body> res{static_cast<http::status>(r.status), version};
  if (!r.contentType.empty()) res.set(http::field::content_type, r.contentType);
  for (const auto& [k, v] : r.headers) res.set(k, v);
  res.keep_alive(keepAlive);
  res.body() = r.body;
  res.prepare_payload();
  if (head) {
    http::response_serializer<http::string_body> sr{res};
    co_await http::async_write_header(stream, sr, kTuple);
  } else {
    co_await http::async_write(stream, res, kTuple);
  }
}

// While a handler runs, a client that closes its connection cancels the request: a run
// stops probing for nobody. Readiness alone is not enough: pipelined bytes of a next
// request also make the socket readable, so a peek tells a hang-up (0 bytes) apart.
void watchForHangup(tcp::socket& socket, std::shared_ptr<std::stop_source> done) {
  socket.async_wait(tcp::socket::wait_read, [&socket, done](error_code ec) {
    if (ec == asio::error::operation_aborted) return;  // the request ended first
    char byte;
    const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (!ec && n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      watchForHangup(socket, std::move(done));  // woken for nothing: keep watching
      return;
    }
    if (ec || n == 0 || n < 0) done->request_stop();
  });
}

// A request the parser refused (as opposed to a client that went away).
bool malformed(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

asio::awaitable<void> badRequest(beast::tcp_stream& stream) {
  static constexpr std::string_view kReply =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\n\r\n400 Bad Request";
  co_await asio::async_write(stream, asio::buffer(kReply.data(), kReply.size()), kTuple);
}

}  // namespace

asio::awaitable<void> HttpServer::Impl::session(tcp::socket socket) {
  auto self = shared_from_this();
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  // Reads take as much as the buffer has room for: with the default start of 512 bytes a
  // 16 MiB upload would cost tens of thousands of reads.
  buffer.reserve(64 * 1024);
  for (;;) {
    RequestParser parser;
    parser.header_limit(1u << 20);
    parser.body_limit(boost::none);  // the body type itself keeps only what is needed

    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple);
    if (ec) {
      if (malformed(ec)) co_await badRequest(stream);
      break;
    }
    if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      co_await asio::async_write(stream, asio::buffer(kContinue.data(), kContinue.size()), kTuple);
    }
    if (!parser.is_done()) {
      std::tie(ec, n) = co_await http::async_read(stream, buffer, parser, kTuple);
      if (ec) {
        if (malformed(ec)) co_await badRequest(stream);
        break;
      }
    }

    auto& msg = parser.get();
    Request req;
    req.method = std::string(msg.method_string());
    std::string_view target(msg.target().data(), msg.target().size());
    // A full URL in the request line is routed by its path.
    for (std::string_view scheme : {"http://", "https://"}) {
      if (target.substr(0, scheme.size()) == scheme) {
        const auto slash = target.find('/', scheme.size());
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      }
    }
    const auto q = target.find('?');
    req.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
    req.body = std::move(msg.body().data);
    req.headerLookup = [&msg](std::string_view name) -> std::string_view {
      auto it = msg.find(name);
      if (it == msg.end()) return {};
      return std::string_view(it->value().data(), it->value().size());
    };
    auto requestDone = std::make_shared<std::stop_source>();
    req.cancel = requestDone->get_token();

    Response res;
    if (req.path.empty() || req.path.front() != '/') {
      res = plainText(400, "400 Bad Request");
    } else if (req.path == "/health") {
      res = co_await dispatch(req);  // answers at once: nothing to watch
    } else {
      watchForHangup(stream.socket(), requestDone);
      res = co_await dispatch(req);
      error_code ignored;
      stream.socket().cancel(ignored);
    }
    requestDone->request_stop();

    const bool keepAlive = msg.keep_alive();
    co_await writeResponse(stream, res, req.method == "HEAD", msg.version(), keepAlive);
    if (!keepAlive) {
      error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      break;
    }
  }
}

HttpServer::HttpServer(asio::io_context& ioc, Dispatch dispatch)
    : impl_(std::make_shared<Impl>(ioc, std::move(dispatch))) {}

HttpServer::~HttpServer() {
  error_code ignored;
  impl_->acceptor.close(ignored);
}

Status HttpServer::listen(std::string_view addr) { return impl_->listen(addr); }

void HttpServer::start(std::function<void(Error)> onFatal) {
  asio::co_spawn(impl_->acceptor.get_executor(), impl_->acceptLoop(std::move(onFatal)),
                 asio::detached);
}

}  // namespace orvel::server
