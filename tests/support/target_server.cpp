// A web server for probe tests and benchmarks, run inside the test network: answers
// chosen by the path, over plain HTTP and TLS, HTTP/1.1 with keep-alive. Every accepted
// connection and every request is appended to a log file (one line each) so that tests
// can see what arrived and on which connection.
//
//   orvel_target_server --cert FILE --key FILE --log FILE [--slow-tls-ms N]
//
// Listens on [::] (both address families): 80 http, 443 https, 8443 https whose
// handshake starts only after --slow-tls-ms, 3128 http (accepts absolute-form requests,
// as a forward proxy would). Writes "ready\n" to standard output once listening.
//
// Paths:
//   /status/N                 answers N
//   /delay/MS[/rest]          waits MS, then answers /rest (or 200)
//   /redirect/N               302 to /redirect/N-1; /redirect/0 answers 200
//   /redirect-to?url=U        302 to U
//   /gzip                     gzip-encoded body that decodes to exactly 1000 bytes
//   /bytes/N                  N body bytes
//   /slow-body                a long body trickling out until the client goes away
//   /headers?Name=Value&...   200 with those response headers (status=N sets the status)

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

int logFd = -1;
std::atomic<long> connectionCount{0};
int slowTLSMs = 50;

void logLine(const std::string& line) {
  if (logFd < 0) return;
  const std::string text = line + "\n";
  (void)!write(logFd, text.data(), text.size());  // one append per line
}

struct SSLFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

class Connection {
 public:
  Connection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Connection() {
    if (ssl_) SSL_shutdown(ssl_.get());
    close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  long read(char* buffer, size_t size) {
    if (ssl_) return SSL_read(ssl_.get(), buffer, static_cast<int>(size));
    return ::recv(fd_, buffer, size, 0);
  }

  bool writeAll(std::string_view data) {
    while (!data.empty()) {
      long n = 0;
      if (ssl_) {
        n = SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size()));
      } else {
        n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      }
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
  std::unique_ptr<SSL, SSLFree> ssl_;
};

std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const std::string hex(s.substr(i + 1, 2));
      out += static_cast<char>(std::strtol(hex.c_str(), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto item = query.substr(0, amp);
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(percentDecode(item), "");
    } else {
      out.emplace_back(percentDecode(item.substr(0, eq)), percentDecode(item.substr(eq + 1)));
    }
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
  }
  return out;
}

long number(std::string_view text) {
  return std::strtol(std::string(text).c_str(), nullptr, 10);
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

std::uint32_t crc32(std::string_view data) {
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// 1000 bytes as one stored deflate block: the encoded size differs from the decoded one.
std::string gzipBody() {
  std::string plain;
  while (plain.size() < 1000) plain += "0123456789";
  plain.resize(1000);
  std::string out = {'\x1f', '\x8b', '\x08', '\0', '\0', '\0', '\0', '\0', '\0', '\xff'};
  const auto len = static_cast<std::uint16_t>(plain.size());
  const auto nlen = static_cast<std::uint16_t>(~len);
  out += '\x01';
  out += static_cast<char>(len & 0xff);
  out += static_cast<char>(len >> 8);
  out += static_cast<char>(nlen & 0xff);
  out += static_cast<char>(nlen >> 8);
  out += plain;
  const std::uint32_t crc = crc32(plain);
  const auto size = static_cast<std::uint32_t>(plain.size());
  for (int i = 0; i < 4; ++i) out += static_cast<char>((crc >> (8 * i)) & 0xff);
  for (int i = 0; i < 4; ++i) out += static_cast<char>((size >> (8 * i)) & 0xff);
  return out;
}

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  long streamBytes = -1;  // >= 0: body of this many bytes written in pieces
  bool trickle = false;   // write the stream slowly
};

Response answer(std::string_view path, std::string_view query) {
  Response r;
  if (path.starts_with("/status/")) {
    r.status = static_cast<int>(number(path.substr(8)));
    r.body = "status " + std::to_string(r.status) + "\n";
    return r;
  }
  if (path.starts_with("/delay/")) {
    const auto rest = path.substr(7);
    const auto slash = rest.find('/');
    std::this_thread::sleep_for(std::chrono::milliseconds(number(rest.substr(0, slash))));
    if (slash == std::string_view::npos) {
      r.body = "delayed\n";
      return r;
    }
    return answer(rest.substr(slash), query);
  }
  if (path.starts_with("/redirect/")) {
    const long n = number(path.substr(10));
    if (n > 0) {
      r.status = 302;
      r.headers.emplace_back("Location", "/redirect/" + std::to_string(n - 1));
    }
    r.body = n > 0 ? "redirect\n" : "done\n";
    return r;
  }
  if (path == "/redirect-to") {
    r.status = 302;
    for (const auto& [k, v] : parseQuery(query)) {
      if (k == "url") r.headers.emplace_back("Location", v);
    }
    return r;
  }
  if (path == "/gzip") {
    r.headers.emplace_back("Content-Encoding", "gzip");
    r.body = gzipBody();
    return r;
  }
  if (path.starts_with("/bytes/")) {
    r.streamBytes = number(path.substr(7));
    return r;
  }
  if (path == "/slow-body") {
    r.streamBytes = 100L * 1000 * 1000;
    r.trickle = true;
    return r;
  }
  if (path == "/headers") {
    for (const auto& [k, v] : parseQuery(query)) {
      if (k == "status") {
        r.status = static_cast<int>(number(v));
      } else {
        r.headers.emplace_back(k, v);
      }
    }
    return r;
  }
  r.status = 404;
  r.body = "not found\n";
  return r;
}

bool send(Connection& c, const Response& r, bool keepAlive) {
  std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
  for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
  const long length = r.streamBytes >= 0 ? r.streamBytes : static_cast<long>(r.body.size());
  head += "Content-Type: text/plain\r\nContent-Length: " + std::to_string(length) + "\r\n";
  head += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  if (r.streamBytes < 0) return c.writeAll(head + r.body);
  if (!c.writeAll(head)) return false;
  const std::string chunk(r.trickle ? 1000 : 64 * 1024, 'x');
  for (long left = r.streamBytes; left > 0;) {
    const auto n = static_cast<size_t>(std::min<long>(left, static_cast<long>(chunk.size())));
    if (!c.writeAll(std::string_view(chunk).substr(0, n))) return false;
    left -= static_cast<long>(n);
    if (r.trickle) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// "http://host/path" (a proxy's request) -> "/path".
std::string_view originForm(std::string_view target) {
  const auto scheme = target.find("://");
  if (scheme == std::string_view::npos || target.front() == '/') return target;
  const auto path = target.find('/', scheme + 3);
  return path == std::string_view::npos ? std::string_view("/") : target.substr(path);
}

void serve(int fd, long id, SSL_CTX* tls, int port, bool slowHandshake) {
  SSL* ssl = nullptr;
  if (tls != nullptr) {
    if (slowHandshake) std::this_thread::sleep_for(std::chrono::milliseconds(slowTLSMs));
    ssl = SSL_new(tls);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      ERR_clear_error();
      close(fd);
      return;
    }
  }
  Connection conn(fd, ssl);
  std::string buffer;
  std::array<char, 16384> chunk{};
  for (;;) {
    size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      const long n = conn.read(chunk.data(), chunk.size());
      if (n <= 0) return;
      buffer.append(chunk.data(), static_cast<size_t>(n));
    }
    const std::string head = buffer.substr(0, end);
    buffer.erase(0, end + 4);

    const auto lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    const auto sp1 = requestLine.find(' ');
    const auto sp2 = requestLine.rfind(' ');
    if (sp1 == std::string::npos || sp2 <= sp1) return;
    const std::string target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    bool keepAlive = requestLine.substr(sp2 + 1) == "HTTP/1.1";
    std::string headerLog;
    for (size_t pos = lineEnd; pos != std::string::npos && pos + 2 <= head.size();) {
      const auto next = head.find("\r\n", pos + 2);
      const std::string line =
          head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      if (!line.empty()) {
        headerLog += (headerLog.empty() ? "" : "\x1f") + line;
        std::string lower = line;
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (lower.starts_with("connection:") && lower.find("close") != std::string::npos)
          keepAlive = false;
      }
      pos = next;
    }
    logLine("request\t" + std::to_string(port) + "\t" + std::to_string(id) + "\t" + target + "\t" +
            headerLog);

    const auto origin = originForm(target);
    const auto question = origin.find('?');
    const auto path = origin.substr(0, question);
    const auto query =
        question == std::string_view::npos ? std::string_view{} : origin.substr(question + 1);
    if (!send(conn, answer(path, query), keepAlive) || !keepAlive) return;
  }
}

int selectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  for (unsigned int i = 0; i < inlen;) {
    const unsigned int len = in[i];
    if (len == 8 && i + 1 + len <= inlen && std::memcmp(in + i + 1, "http/1.1", 8) == 0) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

int listenOn(int port) {
  const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1, off = 0;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  addr.sin6_port = htons(static_cast<std::uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4096) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cert, key, logPath;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--cert") cert = argv[i + 1];
    if (flag == "--key") key = argv[i + 1];
    if (flag == "--log") logPath = argv[i + 1];
    if (flag == "--slow-tls-ms") slowTLSMs = static_cast<int>(number(argv[i + 1]));
  }
  signal(SIGPIPE, SIG_IGN);
  if (!logPath.empty())
    logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);

  SSL_CTX* tls = SSL_CTX_new(TLS_server_method());
  if (tls == nullptr || SSL_CTX_use_certificate_file(tls, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(tls, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    std::fprintf(stderr, "target server: cannot load certificate %s / key %s\n", cert.c_str(),
                 key.c_str());
    return 1;
  }
  SSL_CTX_set_alpn_select_cb(tls, selectALPN, nullptr);

  struct Listener {
    int port;
    bool tls;
    bool slow;
  };
  const std::vector<Listener> listeners = {
      {80, false, false}, {443, true, false}, {8443, true, true}, {3128, false, false}};
  std::vector<std::thread> acceptors;
  for (const auto& l : listeners) {
    const int fd = listenOn(l.port);
    if (fd < 0) {
      std::fprintf(stderr, "target server: cannot listen on port %d: %s\n", l.port,
                   std::strerror(errno));
      return 1;
    }
    acceptors.emplace_back([fd, l, tls] {
      for (;;) {
        const int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        const int on = 1;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // Logged before anything is read, so a request line never precedes its accept.
        const long id = ++connectionCount;
        logLine("accept\t" + std::to_string(l.port) + "\t" + std::to_string(id));
        std::thread(serve, client, id, l.tls ? tls : nullptr, l.port, l.slow).detach();
      }
    });
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (auto& t : acceptors) t.join();
  return 0;
}
