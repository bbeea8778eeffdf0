/*
 * Provides a blocking HTTP/1.1 client over loopback. rawExchange connects, sends the bytes, can
 * half-close, and then reads until the server closes or a 30-second receive timeout ends the read.
 * httpRequest builds a request with Connection: close, sends it through rawExchange and splits the
 * answer into status, headers and body. waitHealthy polls that request against /health.
 */
#include "support/http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

namespace orvel::test {

std::string rawExchange(int port, const std::string& bytes, bool halfClose) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The receive timeout stops a server that never closes from hanging the test. A timeout and an
  // orderly close both just end the read loop.
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    // A refused connection gives "", which httpRequest leaves as status 0.
    return {};
  }
  std::size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    // A send failure stops sending, but whatever the server already answered is still read.
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  if (halfClose) shutdown(fd, SHUT_WR);
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return out;
}

HttpResponse httpRequest(int port, const std::string& method, const std::string& target,
                         const std::string& body,
                         const std::map<std::string, std::string>& headers) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  // Content-Length is sent for any non-empty body, and for POST or PUT even when the body is empty
  // ("Content-Length: 0").
  if (!body.empty() || method == "POST" || method == "PUT") {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;

  HttpResponse r;
  r.raw = rawExchange(port, req);
  const auto headEnd = r.raw.find("\r\n\r\n");
  // An answer without an "HTTP/1." start or a complete head keeps status 0, with only `raw` filled
  // in.
  if (r.raw.rfind("HTTP/1.", 0) != 0 || headEnd == std::string::npos) return r;
  // The code sits right after "HTTP/1.x ", e.g. "HTTP/1.1 404 Not Found" gives 404.
  r.status = std::stoi(r.raw.substr(9, 3));
  std::size_t pos = r.raw.find("\r\n") + 2;
  while (pos < headEnd) {
    const auto eol = r.raw.find("\r\n", pos);
    const std::string line = r.raw.substr(pos, eol - pos);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      std::string value = line.substr(colon + 1);
      // Only leading spaces are removed; trailing blanks stay in the value.
      value.erase(0, value.find_first_not_of(' '));
      r.headers[name] = value;
    }
    pos = eol + 2;
  }
  // The body is everything after the head up to the close; it is not cut to Content-Length.
  r.body = r.raw.substr(headEnd + 4);
  return r;
}

bool waitHealthy(int port, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    // Before the server listens, the connection is refused and the status is 0, so the loop
    // retries every 25 ms.
    if (httpRequest(port, "GET", "/health").status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

}  // namespace orvel::test
