/*
 * Runs a small HTTP/1.1 server on a loopback port chosen by the kernel, for tests that need a peer
 * to answer them. The constructor binds the socket and starts an acceptor thread. That thread
 * polls the listener and starts one thread per accepted connection. Each connection thread reads
 * one request, records it, asks the current handler for a reply, waits out any delay on
 * `stopped_`, writes the reply and closes the socket. `mu_` guards the handler, the recorded
 * requests and the thread list. The destructor stops accepting first, then wakes any delayed
 * replies, then joins every thread.
 */
#include "support/fake_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

namespace orvel::test {

namespace {

std::string lower(std::string s) {
  // Header names are stored lower-cased, so a lookup such as "content-length" matches however the
  // client cased the name.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  // Strips spaces and tabs at both ends, e.g. "  12\t" gives "12"; a value that is all blanks
  // gives "".
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

bool writeAll(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    // send may write only part of the data, so it loops; MSG_NOSIGNAL turns a closed peer into an
    // error return instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads the head and a Content-Length body; false when the peer went away first.
bool readRequest(int fd, FakeRequest& req) {
  std::string data;
  char buf[4096];
  std::size_t headEnd;
  // The reads can run past the blank line, so `data` may already hold the start of the body.
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
  }
  const std::string head = data.substr(0, headEnd);
  // If the head is only the request line, lineEnd is npos and the header loop below never runs.
  std::size_t lineEnd = head.find("\r\n");
  const std::string requestLine = head.substr(0, lineEnd);
  const auto sp1 = requestLine.find(' ');
  const auto sp2 = requestLine.find(' ', sp1 + 1);
  req.method = requestLine.substr(0, sp1);
  // The target is what lies between the first two spaces, e.g. "GET /keys?x=1 HTTP/1.1" gives
  // "/keys?x=1".
  req.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  while (lineEnd != std::string::npos) {
    const std::size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    const std::string line =
        head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      // When a name repeats, the later value replaces the earlier one.
      req.headers[lower(line.substr(0, colon))] = trim(line.substr(colon + 1));
    }
  }
  req.body = data.substr(headEnd + 4);
  if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
    const std::size_t want = std::stoul(it->second);
    // Reads until at least `want` bytes are there, and keeps any extra. Without Content-Length,
    // the body is only what arrived along with the head.
    while (req.body.size() < want) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      req.body.append(buf, static_cast<std::size_t>(n));
    }
  }
  return true;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    // Status codes not listed still get a reason phrase, so the status line always has three
    // parts.
    default: return "Status";
  }
}

}  // namespace

FakeHttpServer::FakeHttpServer(Handler handler) : handler_(std::move(handler)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; the chosen port is read back with getsockname below.
  addr.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("bind/listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The thread starts last, after port_ is set and the socket is listening.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeHttpServer::~FakeHttpServer() {
  {
    std::lock_guard lock(mu_);
    // Set under mu_ and notified afterwards, so a serve thread that is in wait_for cannot miss the
    // stop.
    stopping_ = true;
  }
  stopped_.notify_all();
  ::shutdown(listenFd_, SHUT_RDWR);
  // The acceptor is joined before the listener is closed, so its poll never runs on a closed
  // descriptor. Once it is joined, nothing more is added to connections_.
  acceptor_.join();
  ::close(listenFd_);
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mu_);
    connections.swap(connections_);
  }
  // Joined outside the lock, because serve threads still take mu_.
  for (auto& t : connections) t.join();
}

std::string FakeHttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void FakeHttpServer::setHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

// Returns a copy taken under the lock, so the handler runs without mu_ held, and a setHandler
// during the call does not affect it.
FakeHttpServer::Handler FakeHttpServer::currentHandler() const {
  std::lock_guard lock(mu_);
  return handler_;
}

std::size_t FakeHttpServer::requestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

std::vector<FakeRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeHttpServer::acceptLoop() {
  for (;;) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 100 ms poll timeout bounds how long the loop takes to notice stopping_.
    const int ready = ::poll(&p, 1, 100);
    if (stopping_) return;
    if (ready <= 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    // The connection thread owns fd; serve closes it on every path.
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeHttpServer::serve(int fd) {
  FakeRequest req;
  if (readRequest(fd, req)) {
    {
      std::lock_guard lock(mu_);
      // The request is recorded before the handler runs, so requestCount already includes it while
      // a delayed reply is still pending.
      requests_.push_back(req);
    }
    const FakeReply reply = currentHandler()(req);
    bool go = true;
    if (reply.delay.count() > 0) {
      std::unique_lock lock(mu_);
      // wait_for with a predicate returns true when stopping_ became true. Then nothing is written
      // and the connection is only closed.
      go = !stopped_.wait_for(lock, reply.delay, [this] { return stopping_.load(); });
    }
    if (go) {
      // Content-Length is always the body size, even for HEAD, where the body itself is left out.
      std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
                        "\r\nContent-Length: " + std::to_string(reply.body.size()) +
                        "\r\nConnection: close\r\n";
      // Handler headers come after the fixed ones.
      for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
      out += "\r\n";
      if (req.method != "HEAD") out += reply.body;
      writeAll(fd, out);
    }
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace orvel::test
