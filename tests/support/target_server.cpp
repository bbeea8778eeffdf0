// A web server for probe tests and benchmarks, run inside the test network: answers
// chosen by the path, over plain HTTP and TLS, HTTP/1.1 with keep-alive, and HTTP/2 on
// one TLS port. Every accepted connection and every request is appended to a log file
// (one line each) so that tests can see what arrived and on which connection.
//
//   orvel_target_server --cert FILE --key FILE --log FILE [--slow-tls-ms N]
//
// Listens on [::] (both address families): 80 http, 443 https, 8443 https whose
// handshake starts only after --slow-tls-ms, 9443 https that picks h2 over ALPN when
// offered and allows at most TLS 1.2, 3128 http and 3129 https (both accept absolute-form
// requests, as a forward proxy would), 1080 socks5 (no authentication; after the handshake
// the connection is served as plain http, whatever destination was asked for). Writes
// "ready\n" to standard output once listening.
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
//   /http10                   200 with an HTTP/1.0 status line, then the connection closes
//
// Over HTTP/2 bodies go out whole (/slow-body does not trickle) and a delay holds up the
// other streams of its connection.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Append-only descriptor for the request log, opened in main from --log; -1 means no log was asked
// for, and logLine then writes nothing.
int logFd = -1;
// Shared by every acceptor thread. The pre-increment in the accept loop hands out ids 1, 2, 3 in
// accept order across all ports, and each id tags that connection's accept, socks and request
// lines.
std::atomic<long> connectionCount{0};
// Milliseconds a connection on 8443 waits before its TLS handshake; 50 unless --slow-tls-ms gives
// another value.
int slowTLSMs = 50;

// The whole line, newline included, is built first so it goes out in a single write call rather
// than in pieces that other threads' lines could land between; a failed write is ignored.
void logLine(const std::string& line) {
  if (logFd < 0) return;
  const std::string text = line + "\n";
  (void)!write(logFd, text.data(), text.size());  // one append per line
}

// Deleter so that the unique_ptr releases the SSL object with SSL_free.
struct SSLFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// Owns an accepted socket and, on TLS ports, the SSL object that has already passed SSL_accept,
// and hides which of the two carries the bytes; serve and serveH2 do all their I/O through it.
class Connection {
 public:
  Connection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  // On TLS, sends the close notification before the socket is closed; the SSL object itself is
  // freed afterwards, when the unique_ptr member is destroyed after this body runs.
  ~Connection() {
    if (ssl_) SSL_shutdown(ssl_.get());
    close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Returns the byte count, or 0 or a negative value on end of stream or error, which every caller
  // treats alike as the end of the connection.
  long read(char* buffer, size_t size) {
    if (ssl_) return SSL_read(ssl_.get(), buffer, static_cast<int>(size));
    return ::recv(fd_, buffer, size, 0);
  }

  // Loops because send may accept fewer bytes than offered; returns false on the first failed or
  // zero-length write and leaves the rest unsent. MSG_NOSIGNAL keeps a vanished peer from raising
  // SIGPIPE on plain sockets, and main also ignores SIGPIPE for the whole process.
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

// Turns each %XX into the byte with hex value XX; a '%' with fewer than two characters after it is
// copied literally. Example: "a%2Fb" gives "a/b", while "a%2" stays "a%2".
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

// Splits on '&' and then on the first '=', decoding both halves; order and duplicates are kept,
// and a piece without '=' gets an empty value, so "a=1&&b" yields (a,1), ("",""), (b,"").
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
    // Past the last '&' the view becomes empty, which ends the loop; a trailing '&' ends it too
    // without adding a pair.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
  }
  return out;
}

// Base-10 strtol on a copy, since a string_view need not be NUL-terminated; leading digits count
// and anything else yields 0, so "12abc" is 12 and "abc" is 0.
long number(std::string_view text) {
  return std::strtol(std::string(text).c_str(), nullptr, 10);
}

// Reason phrase for the HTTP/1 status line; any status outside this list gets the word "Status",
// so /status/418 sends "418 Status".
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

// Bitwise CRC-32 without a lookup table, as the gzip trailer needs it. 0u - (crc & 1u) is all ones
// when the low bit is set and zero otherwise, so the polynomial is XORed in only on those shifts;
// the register starts at all ones and is inverted at the end.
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
  // The plain text is "0123456789" repeated and cut to exactly 1000 bytes, the decoded length
  // tests check against.
  std::string plain;
  while (plain.size() < 1000) plain += "0123456789";
  plain.resize(1000);
  std::string out = {'\x1f', '\x8b', '\x08', '\0', '\0', '\0', '\0', '\0', '\0', '\xff'};
  const auto len = static_cast<std::uint16_t>(plain.size());
  // The stored block header carries LEN and its one's complement NLEN, both little-endian: 1000 is
  // 0x03E8, giving bytes E8 03, and NLEN is 0xFC17, giving 17 FC.
  const auto nlen = static_cast<std::uint16_t>(~len);
  out += '\x01';
  out += static_cast<char>(len & 0xff);
  out += static_cast<char>(len >> 8);
  out += static_cast<char>(nlen & 0xff);
  out += static_cast<char>(nlen >> 8);
  out += plain;
  // The trailer is the CRC-32 of the decoded data and then its length, each as four little-endian
  // bytes; the whole body is 10 + 5 + 1000 + 8 = 1023 bytes.
  const std::uint32_t crc = crc32(plain);
  const auto size = static_cast<std::uint32_t>(plain.size());
  for (int i = 0; i < 4; ++i) out += static_cast<char>((crc >> (8 * i)) & 0xff);
  for (int i = 0; i < 4; ++i) out += static_cast<char>((size >> (8 * i)) & 0xff);
  return out;
}

// What answer decides for one request; send renders it for HTTP/1 and h2Respond for HTTP/2. When
// streamBytes is set, body is ignored and that many 'x' bytes are produced instead.
struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  long streamBytes = -1;  // >= 0: body of this many bytes written in pieces
  bool trickle = false;   // write the stream slowly
  bool http10 = false;    // answer as HTTP/1.0 and close
};

// Routes on the path alone, trying the routes below in order and falling back to 404. The query
// matters only for /redirect-to, /headers and whatever a /delay forwards to. Sleeps happen here,
// blocking the serving thread.
Response answer(std::string_view path, std::string_view query) {
  Response r;
  if (path.starts_with("/status/")) {
    r.status = static_cast<int>(number(path.substr(8)));
    r.body = "status " + std::to_string(r.status) + "\n";
    return r;
  }
  if (path.starts_with("/delay/")) {
    // The number ends at the next '/', which starts the nested path. Example:
    // /delay/100/status/404 sleeps 100 ms and answers as /status/404, and /delay/10/delay/20
    // sleeps twice.
    const auto rest = path.substr(7);
    const auto slash = rest.find('/');
    std::this_thread::sleep_for(std::chrono::milliseconds(number(rest.substr(0, slash))));
    if (slash == std::string_view::npos) {
      r.body = "delayed\n";
      return r;
    }
    return answer(rest.substr(slash), query);
  }
  // /redirect/3 sends Location /redirect/2, and so on down to /redirect/0, which answers 200
  // "done"; a negative or non-numeric count also answers 200 at once.
  if (path.starts_with("/redirect/")) {
    const long n = number(path.substr(10));
    if (n > 0) {
      r.status = 302;
      r.headers.emplace_back("Location", "/redirect/" + std::to_string(n - 1));
    }
    r.body = n > 0 ? "redirect\n" : "done\n";
    return r;
  }
  // Always 302. Each url parameter adds its own Location header, and without one the 302 carries
  // none.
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
  // Only the count is recorded here; send or h2Respond produce the bytes.
  if (path.starts_with("/bytes/")) {
    r.streamBytes = number(path.substr(7));
    return r;
  }
  if (path == "/slow-body") {
    // 100 million bytes at 1000 bytes per 50 ms, about 20 KB/s over HTTP/1, would take well over
    // an hour, so in practice the body ends when a write fails.
    r.streamBytes = 100L * 1000 * 1000;
    r.trickle = true;
    return r;
  }
  if (path == "/http10") {
    r.http10 = true;
    r.body = "old\n";
    return r;
  }
  // Every parameter except status becomes a response header, in query order; the body stays empty
  // and the status stays 200 unless status is given.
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

// Writes one HTTP/1 response and returns false once any write fails. Headers from the Response
// come first, then the fixed Content-Type, Content-Length and Connection lines.
bool send(Connection& c, const Response& r, bool keepAlive) {
  std::string head = std::string(r.http10 ? "HTTP/1.0 " : "HTTP/1.1 ") + std::to_string(r.status) +
                     " " + reason(r.status) + "\r\n";
  for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
  // Content-Length is always sent and uses the streamed count when there is one, so a client
  // reading /slow-body sees 100000000 up front.
  const long length = r.streamBytes >= 0 ? r.streamBytes : static_cast<long>(r.body.size());
  head += "Content-Type: text/plain\r\nContent-Length: " + std::to_string(length) + "\r\n";
  head += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  // A body held in the Response goes out with the head in a single write.
  if (r.streamBytes < 0) return c.writeAll(head + r.body);
  if (!c.writeAll(head)) return false;
  // Streamed bodies are cut into 64 KiB pieces, or into 1000-byte pieces with a 50 ms pause after
  // each when trickling. Example: /bytes/100000 writes 65536 and then 34464 bytes.
  const std::string chunk(r.trickle ? 1000 : 64 * 1024, 'x');
  for (long left = r.streamBytes; left > 0;) {
    const auto n = static_cast<size_t>(std::min<long>(left, static_cast<long>(chunk.size())));
    if (!c.writeAll(std::string_view(chunk).substr(0, n))) return false;
    left -= static_cast<long>(n);
    if (r.trickle) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// ---- HTTP/2, through nghttp2's session: one thread per connection, blocking I/O.

struct H2Stream {
  // The :path as received, query included; h2Respond splits it.
  std::string target;
  // Request headers in the form the HTTP/1 loop logs them, joined by the separator byte that
  // requests() splits on.
  std::string headerLog;
  std::string body;
  // How much of body h2ReadBody has already handed to nghttp2.
  size_t sent = 0;
};

// Per-connection state that every nghttp2 callback reaches through the session's user-data
// pointer; it lives on serveH2's stack for the whole life of the session.
struct H2Connection {
  Connection* conn;
  // Connection id and listening port, copied into each request log line so those lines match the
  // accept line.
  long id;
  int port;
  std::map<int32_t, H2Stream> streams;  // node-based: a body stays put while it is sent
};

// ASCII lower-casing for header names that go into HTTP/2 fields.
std::string lowerCase(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// Points at the strings' bytes without copying, so both strings must still exist when the field
// list is submitted.
nghttp2_nv headerPair(const std::string& name, const std::string& value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

// nghttp2 data callback: copies at most length bytes from where the last call stopped and sets the
// end flag with the final piece. An empty body returns 0 with EOF on the first call, which ends
// the stream with no payload.
ssize_t h2ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                   nghttp2_data_source* source, void*) {
  auto& stream = *static_cast<H2Stream*>(source->ptr);
  const size_t n = std::min(length, stream.body.size() - stream.sent);
  std::memcpy(buf, stream.body.data() + stream.sent, n);
  stream.sent += n;
  if (stream.sent == stream.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

// Logs the request and builds the whole response for a stream whose request has ended. The body is
// stored in the stream entry so that h2ReadBody can pull it later while nghttp2 sends frames.
void h2Respond(nghttp2_session* session, H2Connection& c, int32_t streamId) {
  // The entry exists: the frame callback calls this only for stream ids that are in the map.
  H2Stream& stream = c.streams[streamId];
  logLine("request\t" + std::to_string(c.port) + "\t" + std::to_string(c.id) + "\t" +
          stream.target + "\t" + stream.headerLog);
  // Splits at the first '?'; with none, substr(0, npos) keeps the whole target as the path.
  const std::string_view target = stream.target;
  const auto question = target.find('?');
  const auto query =
      question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
  const Response r = answer(target.substr(0, question), query);
  // Streamed bodies are built in full, so over HTTP/2 /slow-body allocates all 100 MB here.
  stream.body = r.streamBytes >= 0 ? std::string(static_cast<size_t>(r.streamBytes), 'x') : r.body;
  // Names are lower-case on HTTP/2; the strings outlive the submit, which copies them.
  std::vector<std::pair<std::string, std::string>> fields = {
      {":status", std::to_string(r.status)},
      {"content-type", "text/plain"},
      {"content-length", std::to_string(stream.body.size())}};
  for (const auto& [k, v] : r.headers) fields.emplace_back(lowerCase(k), v);
  std::vector<nghttp2_nv> nva;
  for (const auto& [k, v] : fields) nva.push_back(headerPair(k, v));
  nghttp2_data_provider body{};
  body.source.ptr = &stream;
  body.read_callback = h2ReadBody;
  // This only queues HEADERS and DATA; the bytes leave when serveH2's loop next calls
  // nghttp2_session_send.
  nghttp2_submit_response(session, streamId, nva.data(), nva.size(), &body);
}

// Runs one HTTP/2 connection on the calling thread until the peer closes or the session has
// nothing left to read or write. For each request, begin-headers creates the map entry, each
// header fills it, the frame carrying END_STREAM triggers the answer, and stream close erases it.
void serveH2(Connection& conn, long id, int port) {
  H2Connection c{&conn, id, port, {}};
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return;
  // Capture-less lambdas convert to the C function pointers nghttp2 expects; state comes in
  // through the user pointer, here &c.
  nghttp2_session_callbacks_set_send_callback(
      callbacks, [](nghttp2_session*, const uint8_t* data, size_t length, int, void* user) {
        auto& self = *static_cast<H2Connection*>(user);
        // Returning the full length tells nghttp2 everything went out; a failed write makes the
        // session call fail, which ends the loop.
        if (!self.conn->writeAll({reinterpret_cast<const char*>(data), length})) {
          return static_cast<ssize_t>(NGHTTP2_ERR_CALLBACK_FAILURE);
        }
        return static_cast<ssize_t>(length);
      });
  nghttp2_session_callbacks_set_on_begin_headers_callback(
      callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
        // Entries are created only for request header blocks; the header callback ignores header
        // frames on streams that have none.
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
          static_cast<H2Connection*>(user)->streams[frame->hd.stream_id];
        }
        return 0;
      });
  nghttp2_session_callbacks_set_on_header_callback(
      callbacks, [](nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                    size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
        auto& self = *static_cast<H2Connection*>(user);
        const auto it = self.streams.find(frame->hd.stream_id);
        if (it == self.streams.end()) return 0;
        const std::string n(reinterpret_cast<const char*>(name), namelen);
        const std::string v(reinterpret_cast<const char*>(value), valuelen);
        H2Stream& stream = it->second;
        if (n == ":path") stream.target = v;
        // Logged as an HTTP/1.1 request would show it: the authority as Host.
        if (n == ":authority" || n[0] != ':') {
          stream.headerLog += (stream.headerLog.empty() ? "" : "\x1f") +
                              (n == ":authority" ? std::string("host") : n) + ": " + v;
        }
        return 0;
      });
  nghttp2_session_callbacks_set_on_frame_recv_callback(
      callbacks, [](nghttp2_session* session, const nghttp2_frame* frame, void* user) {
        auto& self = *static_cast<H2Connection*>(user);
        // A request ends with END_STREAM, carried either by its HEADERS when there is no body or
        // by its last DATA frame; the request body bytes themselves are never looked at.
        const bool requestEnds =
            (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
        // The check skips END_STREAM on a stream that never got request headers.
        if (requestEnds && self.streams.contains(frame->hd.stream_id)) {
          h2Respond(session, self, frame->hd.stream_id);
        }
        return 0;
      });
  nghttp2_session_callbacks_set_on_stream_close_callback(
      callbacks, [](nghttp2_session*, int32_t streamId, uint32_t, void* user) {
        // Dropping the entry frees its body once the stream has closed.
        static_cast<H2Connection*>(user)->streams.erase(streamId);
        return 0;
      });
  nghttp2_session* session = nullptr;
  const int created = nghttp2_session_server_new(&session, callbacks, &c);
  // The session keeps its own copy of the callbacks, so the set is freed whether or not creation
  // worked.
  nghttp2_session_callbacks_del(callbacks);
  if (created != 0) return;
  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
  // These SETTINGS are only queued; they go out on the loop's first nghttp2_session_send, before
  // anything is read.
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 1);
  std::array<char, 16384> chunk{};
  // Each round flushes pending frames first and then blocks reading. The loop stops on a send
  // failure, when the session wants neither to read nor to write, at end of stream, or on input
  // nghttp2 rejects.
  while (nghttp2_session_send(session) == 0 &&
         (nghttp2_session_want_read(session) != 0 || nghttp2_session_want_write(session) != 0)) {
    const long n = conn.read(chunk.data(), chunk.size());
    if (n <= 0) break;
    if (nghttp2_session_mem_recv(session, reinterpret_cast<const uint8_t*>(chunk.data()),
                                 static_cast<size_t>(n)) < 0) {
      break;
    }
  }
  nghttp2_session_del(session);
}

// "http://host/path" (a proxy's request) -> "/path".
std::string_view originForm(std::string_view target) {
  const auto scheme = target.find("://");
  if (scheme == std::string_view::npos || target.front() == '/') return target;
  const auto path = target.find('/', scheme + 3);
  return path == std::string_view::npos ? std::string_view("/") : target.substr(path);
}

// Blocking recv until exactly size bytes have arrived; false on end of stream or error. A size of
// 0 returns true without reading, which covers a greeting that lists no methods.
bool readExactly(int fd, unsigned char* out, size_t size) {
  while (size > 0) {
    const long n = ::recv(fd, out, size, 0);
    if (n <= 0) return false;
    out += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The socks5 handshake without authentication, for a CONNECT. Logs the destination as
// asked: "name:port" when the client handed the name over, "[address]:port" otherwise.
bool socksHandshake(int fd, long id, int port) {
  // Greeting: version 5 and then the count of method bytes that follow.
  unsigned char head[2];
  if (!readExactly(fd, head, 2) || head[0] != 5) return false;
  unsigned char methods[255];
  // The methods are read only to consume them; no authentication is chosen whatever the client
  // listed.
  if (!readExactly(fd, methods, head[1])) return false;
  const unsigned char noAuth[2] = {5, 0};
  if (::send(fd, noAuth, 2, MSG_NOSIGNAL) != 2) return false;
  unsigned char request[4];
  // Only version 5 with command 1 (CONNECT) goes on; the third byte is not checked.
  if (!readExactly(fd, request, 4) || request[0] != 5 || request[1] != 1) return false;
  std::string destination;
  if (request[3] == 3) {
    unsigned char length = 0;
    char name[256] = {};
    if (!readExactly(fd, &length, 1) ||
        !readExactly(fd, reinterpret_cast<unsigned char*>(name), length))
      return false;
    destination.assign(name, length);
  } else if (request[3] == 1 || request[3] == 4) {
    unsigned char address[16];
    const bool v6 = request[3] == 4;
    if (!readExactly(fd, address, v6 ? 16 : 4)) return false;
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(v6 ? AF_INET6 : AF_INET, address, text, sizeof text);
    destination = std::string("[") + text + "]";
  } else {
    return false;
  }
  unsigned char portBytes[2];
  if (!readExactly(fd, portBytes, 2)) return false;
  // The port comes big-endian: bytes 1 and 187 give 1 * 256 + 187 = 443.
  destination += ":" + std::to_string(portBytes[0] * 256 + portBytes[1]);
  logLine("socks\t" + std::to_string(port) + "\t" + std::to_string(id) + "\t" + destination);
  // Success is reported without opening any onward connection; the same socket then carries plain
  // HTTP to this server.
  const unsigned char granted[10] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  return ::send(fd, granted, sizeof granted, MSG_NOSIGNAL) == sizeof granted;
}

// The whole life of one accepted connection on its own detached thread: the SOCKS handshake if
// asked for, the TLS handshake on TLS ports, then HTTP/2 when ALPN chose h2, or else an HTTP/1
// request loop. Each early return closes the socket, either directly or through Connection's
// destructor.
void serve(int fd, long id, SSL_CTX* tls, int port, bool slowHandshake, bool socks) {
  if (socks && !socksHandshake(fd, id, port)) {
    close(fd);
    return;
  }
  SSL* ssl = nullptr;
  if (tls != nullptr) {
    // The sleep comes before SSL_accept, so the client's first handshake message waits unanswered
    // that long.
    if (slowHandshake) std::this_thread::sleep_for(std::chrono::milliseconds(slowTLSMs));
    ssl = SSL_new(tls);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      // Empties this thread's OpenSSL error queue so a failed handshake leaves nothing queued on
      // it.
      ERR_clear_error();
      close(fd);
      return;
    }
  }
  // From here on Connection owns both the descriptor and the SSL object.
  Connection conn(fd, ssl);
  if (ssl != nullptr) {
    const unsigned char* protocol = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(ssl, &protocol, &length);
    // Only the context used on 9443 can select h2, so the other TLS ports always end up in the
    // HTTP/1 loop.
    if (length == 2 && std::memcmp(protocol, "h2", 2) == 0) {
      serveH2(conn, id, port);
      return;
    }
  }
  std::string buffer;
  std::array<char, 16384> chunk{};
  for (;;) {
    size_t end;
    // Reads until a full head is buffered; bytes after the blank line stay in buffer and start the
    // next request, so pipelined requests are served in order.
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
    // The target runs from the first space to the last; a line with fewer than two spaces ends the
    // connection.
    const auto sp2 = requestLine.rfind(' ');
    if (sp1 == std::string::npos || sp2 <= sp1) return;
    const std::string target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    // Keep-alive is the default only for exactly HTTP/1.1; HTTP/1.0 or anything else closes after
    // one response.
    bool keepAlive = requestLine.substr(sp2 + 1) == "HTTP/1.1";
    std::string headerLog;
    // pos always sits on a CRLF, and each step takes the text up to the next one. A head that is
    // only the request line has lineEnd at npos, so no headers are read.
    for (size_t pos = lineEnd; pos != std::string::npos && pos + 2 <= head.size();) {
      const auto next = head.find("\r\n", pos + 2);
      const std::string line =
          head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      if (!line.empty()) {
        headerLog += (headerLog.empty() ? "" : "\x1f") + line;
        std::string lower = line;
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // A Connection header that mentions close anywhere, such as "keep-alive, close", turns
        // keep-alive off.
        if (lower.starts_with("connection:") && lower.find("close") != std::string::npos)
          keepAlive = false;
      }
      pos = next;
    }
    // The target is logged as sent, so the proxy ports record absolute-form targets while routing
    // below uses only the path.
    logLine("request\t" + std::to_string(port) + "\t" + std::to_string(id) + "\t" + target + "\t" +
            headerLog);

    const auto origin = originForm(target);
    const auto question = origin.find('?');
    const auto path = origin.substr(0, question);
    const auto query =
        question == std::string_view::npos ? std::string_view{} : origin.substr(question + 1);
    const Response response = answer(path, query);
    // /http10 always closes, matching its HTTP/1.0 status line.
    if (response.http10) keepAlive = false;
    // Returning destroys conn, which closes the socket.
    if (!send(conn, response, keepAlive) || !keepAlive) return;
  }
}

// The first protocol of `wanted` (in preference order) that the client offers.
int selectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* arg) {
  // Server order wins: each wanted protocol is searched for in the whole client list before the
  // next is tried, so a client offering http/1.1 and then h2 gets h2 on 9443.
  for (const std::string_view protocol : *static_cast<std::vector<std::string_view>*>(arg)) {
    // The client list is a run of length-prefixed entries; the bounds check keeps an entry that
    // would run past inlen from being compared.
    for (unsigned int i = 0; i < inlen;) {
      const unsigned int len = in[i];
      if (len == protocol.size() && i + 1 + len <= inlen &&
          std::memcmp(in + i + 1, protocol.data(), len) == 0) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  // With no common protocol the handshake goes on without ALPN, and serve treats the connection as
  // HTTP/1.
  return SSL_TLSEXT_ERR_NOACK;
}

// Passed to OpenSSL as the callback's void* argument, so they are non-const globals that outlive
// both contexts.
std::vector<std::string_view> onlyHTTP1{"http/1.1"};
std::vector<std::string_view> preferH2{"h2", "http/1.1"};

// Dual-stack listener: an IPv6 socket with V6ONLY off also takes IPv4 clients as mapped addresses,
// so one socket serves both families. Returns -1 if socket, bind or listen fails.
int listenOn(int port) {
  const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1, off = 0;
  // SO_REUSEADDR lets a restarted server bind while old connections are still in TIME_WAIT.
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

// Flags are read in pairs; an unknown flag is skipped together with the word after it, and a
// trailing flag without a value is ignored.
int main(int argc, char** argv) {
  std::string cert, key, logPath;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--cert") cert = argv[i + 1];
    if (flag == "--key") key = argv[i + 1];
    if (flag == "--log") logPath = argv[i + 1];
    if (flag == "--slow-tls-ms") slowTLSMs = static_cast<int>(number(argv[i + 1]));
  }
  // Writes to a peer that has gone away then fail with an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  if (!logPath.empty())
    logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);

  // Both contexts load the same certificate and key and differ only in their ALPN list; a load
  // failure exits with status 1 before any port is opened.
  const auto context = [&](std::vector<std::string_view>* protocols) -> SSL_CTX* {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || SSL_CTX_use_certificate_file(ctx, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
      std::fprintf(stderr, "target server: cannot load certificate %s / key %s\n", cert.c_str(),
                   key.c_str());
      std::exit(1);
    }
    SSL_CTX_set_alpn_select_cb(ctx, selectALPN, protocols);
    return ctx;
  };
  SSL_CTX* tls = context(&onlyHTTP1);
  SSL_CTX* h2 = context(&preferH2);
  // 9443 is the only port limited to TLS 1.2.
  SSL_CTX_set_max_proto_version(h2, TLS1_2_VERSION);

  struct Listener {
    int port;
    SSL_CTX* tls;
    bool slow;
    bool socks = false;
  };
  // socks defaults to false, so only 1080 runs the SOCKS handshake; 3128 and 3129 are ordinary
  // listeners whose absolute-form targets originForm reduces.
  const std::vector<Listener> listeners = {
      {80, nullptr, false},   {443, tls, false},  {8443, tls, true},           {9443, h2, false},
      {3128, nullptr, false}, {3129, tls, false}, {1080, nullptr, false, true}};
  std::vector<std::thread> acceptors;
  for (const auto& l : listeners) {
    // Each port must bind before ready is written; a port that cannot bind ends main with a
    // message naming it.
    const int fd = listenOn(l.port);
    if (fd < 0) {
      std::fprintf(stderr, "target server: cannot listen on port %d: %s\n", l.port,
                   std::strerror(errno));
      return 1;
    }
    acceptors.emplace_back([fd, l] {
      for (;;) {
        const int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept is retried at once.
        if (client < 0) continue;
        const int on = 1;
        // Nagle is turned off so small writes, such as trickled pieces and HTTP/2 frames, leave at
        // once.
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // Logged before anything is read, so a request line never precedes its accept.
        const long id = ++connectionCount;
        logLine("accept\t" + std::to_string(l.port) + "\t" + std::to_string(id));
        // Each connection gets its own detached thread; nothing joins or counts these threads.
        std::thread(serve, client, id, l.tls, l.port, l.slow, l.socks).detach();
      }
    });
  }
  // The parent test process waits for this line on a pipe; the flush is needed because stdout on a
  // pipe is fully buffered.
  std::printf("ready\n");
  std::fflush(stdout);
  // The acceptor loops never end, so main stays here until the process is killed.
  for (auto& t : acceptors) t.join();
  return 0;
}
