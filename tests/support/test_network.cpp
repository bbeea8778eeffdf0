/*
 * Builds, once per test process, a private network for tests, and reads back what the target
 * server saw. setUp, which needs root, moves the process into new mount and network namespaces,
 * bind-mounts its own hosts and resolver files over /etc, makes certificates, then forks a child
 * into a further network namespace joined to this one by a veth pair and execs the target server
 * there. A failing step leaves a reason and no instance. The query methods reread and parse the
 * server's tab-separated log on each call, and runCommand forks helper programs.
 */
#include "support/test_network.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

namespace orvel::test {

namespace {

// Set only when setUp completes; while it is null, reason says why.
std::unique_ptr<TestNetwork> network;
// Starts with a message for setUp never having run; setUp replaces it on failure and clears it on
// success.
std::string reason = "the test network was not set up";
// Set only when setUp found it was not running as root.
bool notRoot = false;

constexpr const char* kHosts =
    "127.0.0.1 localhost\n"
    "::1 localhost\n"
    "203.0.113.2 front.test other.test goodproxy.test\n"
    "2001:db8::2 v6.test\n"
    "203.0.113.2 both.test\n"
    "2001:db8::2 both.test\n"
    "203.0.113.2 mixed.test\n"
    "127.0.0.1 mixed.test\n"
    "127.0.0.1 loop.test\n"
    "10.20.30.40 proxy.test\n";

// Names outside the hosts file go to a resolver on loopback, where nothing answers.
constexpr const char* kResolver = "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";

// ASCII lower-casing for case-insensitive header lookups.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Runs a command to completion; its combined output lands in `output`.
int run(const std::vector<std::string>& argv, std::string& output) {
  CommandResult r = runCommand(argv, true);
  output += r.out;
  return r.exitCode;
}

// Runs the commands in order and stops at the first nonzero exit, putting that command line, its
// status and its output into error.
bool runAll(const std::vector<std::vector<std::string>>& commands, std::string& error) {
  for (const auto& command : commands) {
    std::string output;
    if (const int status = run(command, output); status != 0) {
      std::string text;
      for (const auto& a : command) text += (text.empty() ? "" : " ") + a;
      error = "`" + text + "` failed (exit status " + std::to_string(status) + "): " + output;
      return false;
    }
  }
  return true;
}

// Creates or truncates the file and reports the stream's state after the write.
bool writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path);
  out << content;
  return static_cast<bool>(out);
}

// Duplicate address detection would hold fresh IPv6 addresses (link-local ones too) back
// for a second; on a private veth pair there is nothing to detect.
void skipAddressDetection() {
  for (const char* path :
       {"/proc/sys/net/ipv6/conf/default/accept_dad", "/proc/sys/net/ipv6/conf/all/accept_dad"}) {
    // Setting default before the veth pair exists makes new interfaces inherit it; each network
    // namespace has its own copy, so setUp calls this in both.
    std::ofstream(path) << "0\n";
  }
}

// One connection attempt that gives up after `limit`. A fresh veth pair drops packets
// until the kernel has noticed its carrier, and a dropped SYN is only sent again after a
// second; a new attempt sends a new one at once.
bool connectsWithin(const sockaddr* address, socklen_t length, std::chrono::milliseconds limit) {
  const int fd = socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  // The socket is non-blocking, so poll bounds the wait rather than the kernel's connect timeout;
  // success needs the socket writable within limit and SO_ERROR at zero.
  bool ok = connect(fd, address, length) == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    ok = poll(&p, 1, static_cast<int>(limit.count())) == 1 &&
         getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
  }
  // Closed either way; a successful probe still shows up on the server as an accepted connection.
  close(fd);
  return ok;
}

// Connects to each target address until it answers, so the first test does not pay for
// the link coming up.
bool reachable(const char* address, std::string& error) {
  // A ':' marks an IPv6 literal; both families probe port 80.
  const bool v6 = std::string_view(address).find(':') != std::string_view::npos;
  sockaddr_in v4addr{};
  sockaddr_in6 v6addr{};
  if (v6) {
    v6addr.sin6_family = AF_INET6;
    v6addr.sin6_port = htons(80);
    inet_pton(AF_INET6, address, &v6addr.sin6_addr);
  } else {
    v4addr.sin_family = AF_INET;
    v4addr.sin_port = htons(80);
    inet_pton(AF_INET, address, &v4addr.sin_addr);
  }
  const auto* sa =
      v6 ? reinterpret_cast<const sockaddr*>(&v6addr) : reinterpret_cast<const sockaddr*>(&v4addr);
  const socklen_t length = v6 ? sizeof v6addr : sizeof v4addr;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // One attempt roughly every 120 ms (a 100 ms wait plus a 20 ms pause) for up to 60 seconds.
  while (std::chrono::steady_clock::now() < until) {
    if (connectsWithin(sa, length, std::chrono::milliseconds(100))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  error = std::string("target address ") + address + " does not answer";
  return false;
}

// Bind-mounts a file over a system path; in the private mount namespace only this process and its
// children see the change.
bool bindOver(const std::string& source, const char* target, std::string& error) {
  if (mount(source.c_str(), target, nullptr, MS_BIND, nullptr) != 0) {
    error = std::string("bind mount over ") + target + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// getline drops an empty last field, so one is added back when s ends with sep: "x,y," split on
// ',' gives x, y and an empty part, while an empty string gives no parts.
std::vector<std::string> splitOn(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(s);
  while (std::getline(in, part, sep)) parts.push_back(part);
  if (!s.empty() && s.back() == sep) parts.emplace_back();
  return parts;
}

}  // namespace

// Case-insensitive lookup that returns the first matching header's value, or an empty string when
// absent; has() tells an absent header from an empty one.
std::string SeenRequest::header(std::string_view name) const {
  const std::string wanted = lower(name);
  for (const auto& [k, v] : headers) {
    if (lower(k) == wanted) return v;
  }
  return "";
}

bool SeenRequest::has(std::string_view name) const {
  const std::string wanted = lower(name);
  for (const auto& [k, v] : headers) {
    if (lower(k) == wanted) return true;
  }
  return false;
}

TestNetwork* TestNetwork::instance() {
  return network.get();
}
const std::string& TestNetwork::unavailableReason() {
  return reason;
}
bool TestNetwork::lacksPrivilege() {
  return notRoot;
}

void TestNetwork::setUp(const std::string& targetServerBinary, int slowTLSMs) {
  // Without root, the reason says so and lacksPrivilege reports it.
  if (geteuid() != 0) {
    notRoot = true;
    reason = "needs root to create network and mount namespaces (CI runs the tests as root)";
    return;
  }
  // The whole test process moves into fresh mount and network namespaces, so the clients under
  // test reach only what is set up here.
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
    reason = std::string("cannot create namespaces: ") + std::strerror(errno);
    return;
  }
  // Recursive private propagation keeps the bind mounts over /etc from reaching the original mount
  // namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    reason = std::string("cannot make mounts private: ") + std::strerror(errno);
    return;
  }
  // On each failing step below, setUp sets reason and returns; net then goes out of scope, and its
  // destructor undoes whatever had been done so far.
  std::unique_ptr<TestNetwork> net(new TestNetwork());
  net->slowTLSMs_ = slowTLSMs;
  char pattern[] = "/tmp/orvel-testnet.XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    reason = std::string("mkdtemp: ") + std::strerror(errno);
    return;
  }
  net->dir_ = pattern;
  net->logPath_ = net->dir_ + "/requests.log";

  std::string error;
  if (!writeFile(net->dir_ + "/hosts", kHosts) ||
      !writeFile(net->dir_ + "/resolv.conf", kResolver)) {
    reason = "cannot write the hosts file";
    return;
  }
  if (!bindOver(net->dir_ + "/hosts", "/etc/hosts", error)) {
    reason = error;
    return;
  }
  // Each flag is set right after its mount succeeds, so the destructor unmounts only what was
  // mounted.
  net->mountedHosts_ = true;
  if (!bindOver(net->dir_ + "/resolv.conf", "/etc/resolv.conf", error)) {
    reason = error;
    return;
  }
  net->mountedResolver_ = true;
  if (!makePKI(net->dir_,
               {"front.test", "other.test", "v6.test", "both.test", "goodproxy.test",
                "xn--bcher-kva.test"},
               {"203.0.113.2", "2001:db8::2"}, net->pki_, error)) {
    reason = error;
    return;
  }

  // The target side: a child in a network namespace of its own, which becomes the
  // server once its end of the veth pair is configured.
  int toChild[2], fromChild[2], ready[2];
  // O_CLOEXEC keeps these pipes out of the server after exec; dup2 onto descriptor 1 clears the
  // flag on the copy, so the write end of ready survives as the server's stdout.
  if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0 ||
      pipe2(ready, O_CLOEXEC) != 0) {
    reason = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  const std::string slow = std::to_string(slowTLSMs);
  const pid_t pid = fork();
  if (pid < 0) {
    reason = std::string("fork: ") + std::strerror(errno);
    return;
  }
  if (pid == 0) {
    // The server is killed if the test process dies.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (unshare(CLONE_NEWNET) != 0) _exit(10);
    skipAddressDetection();
    // Tells the parent the new namespace exists, so the veth peer can be moved into it by pid; the
    // read below then holds the exec back until the addresses are configured.
    if (write(fromChild[1], "n", 1) != 1) _exit(11);
    char go = 0;
    if (read(toChild[0], &go, 1) != 1) _exit(12);
    dup2(ready[1], 1);
    execl(targetServerBinary.c_str(), targetServerBinary.c_str(), "--cert",
          net->pki_.serverCert.c_str(), "--key", net->pki_.serverKey.c_str(), "--log",
          net->logPath_.c_str(), "--slow-tls-ms", slow.c_str(), static_cast<char*>(nullptr));
    // Exit codes 10 to 13 tell which child step failed.
    _exit(13);
  }
  net->serverPid_ = pid;
  close(toChild[0]);
  close(fromChild[1]);
  close(ready[1]);
  char mark = 0;
  if (read(fromChild[0], &mark, 1) != 1) {
    reason = "the target namespace did not come up";
    return;
  }
  // The test side's namespace needs the same setting before its end of the veth pair is created.
  skipAddressDetection();
  // nsenter runs the ip commands inside the child's network namespace, reached through its /proc
  // entry.
  const std::string ns = "--net=/proc/" + std::to_string(pid) + "/ns/net";
  const bool configured = runAll(
      {
          {"ip", "link", "set", "lo", "up"},
          {"ip", "link", "add", "orvt0", "type", "veth", "peer", "name", "orvt1", "netns",
           std::to_string(pid)},
          {"ip", "addr", "add", "203.0.113.1/24", "dev", "orvt0"},
          {"ip", "-6", "addr", "add", "2001:db8::1/64", "dev", "orvt0", "nodad"},
          {"ip", "link", "set", "orvt0", "up"},
          {"nsenter", ns, "ip", "link", "set", "lo", "up"},
          {"nsenter", ns, "ip", "addr", "add", "203.0.113.2/24", "dev", "orvt1"},
          {"nsenter", ns, "ip", "-6", "addr", "add", "2001:db8::2/64", "dev", "orvt1", "nodad"},
          {"nsenter", ns, "ip", "link", "set", "orvt1", "up"},
      },
      error);
  if (!configured) {
    reason = error;
    return;
  }
  if (write(toChild[1], "g", 1) != 1) {
    reason = "cannot start the target server";
    return;
  }
  close(toChild[1]);
  // Generous: a loaded machine may take seconds to start a sanitized binary.
  pollfd pfd{ready[0], POLLIN, 0};
  char line[16] = {};
  // Waits up to 60 s for the server's first output and accepts it only if it begins with ready.
  if (poll(&pfd, 1, 60000) != 1 || read(ready[0], line, sizeof line - 1) <= 0 ||
      std::string_view(line).substr(0, 5) != "ready") {
    reason = "the target server did not start (" + targetServerBinary + ")";
    return;
  }
  close(ready[0]);
  close(fromChild[0]);
  // Each successful probe is one accepted connection on port 80, which is what the wait below
  // counts.
  if (!reachable("203.0.113.2", error) || !reachable("2001:db8::2", error)) {
    reason = error;
    return;
  }
  // A client's connect returns before the server has logged the accept; tests count
  // connections, so wait until these two are on record.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (net->connections() < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (net->connections() < 2) {
    reason = "the target server did not log the first connections";
    return;
  }
  // Only now does instance() return the network.
  reason.clear();
  network = std::move(net);
}

// Undoes setUp in reverse: the server first, then the resolver and hosts mounts, detached lazily
// so open files do not block them, then the temporary directory with its log.
TestNetwork::~TestNetwork() {
  if (serverPid_ > 0) {
    kill(serverPid_, SIGKILL);
    waitpid(serverPid_, nullptr, 0);
  }
  if (mountedResolver_) umount2("/etc/resolv.conf", MNT_DETACH);
  if (mountedHosts_) umount2("/etc/hosts", MNT_DETACH);
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

// Rereads the whole log on every call, so results include lines written since the last call; each
// line is split on tabs.
std::vector<std::vector<std::string>> TestNetwork::logLines() const {
  std::vector<std::vector<std::string>> lines;
  std::ifstream in(logPath_);
  std::string line;
  while (std::getline(in, line)) lines.push_back(splitOn(line, '\t'));
  return lines;
}

// Keeps only request lines that have at least port, connection and target. Headers are split at
// their first colon and leading spaces are removed, so "Host: a:8080" gives Host and a:8080;
// pieces without a colon are dropped, and an empty header field splits to nothing.
std::vector<SeenRequest> TestNetwork::requests() const {
  std::vector<SeenRequest> seen;
  for (const auto& fields : logLines()) {
    if (fields.size() < 4 || fields[0] != "request") continue;
    SeenRequest r;
    r.port = std::atoi(fields[1].c_str());
    r.connection = std::atol(fields[2].c_str());
    r.target = fields[3];
    if (fields.size() > 4) {
      for (const auto& h : splitOn(fields[4], '\x1f')) {
        const auto colon = h.find(':');
        if (colon == std::string::npos) continue;
        std::string value = h.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        r.headers.emplace_back(h.substr(0, colon), value);
      }
    }
    seen.push_back(std::move(r));
  }
  return seen;
}

// Counts accept lines on all ports, setUp's own probe connections included.
long TestNetwork::connections() const {
  long count = 0;
  for (const auto& fields : logLines()) {
    if (!fields.empty() && fields[0] == "accept") ++count;
  }
  return count;
}

long TestNetwork::connections(int port) const {
  long count = 0;
  for (const auto& fields : logLines()) {
    if (fields.size() >= 2 && fields[0] == "accept" && std::atoi(fields[1].c_str()) == port)
      ++count;
  }
  return count;
}

// Destinations in the form socksHandshake logs them, in log order.
std::vector<std::string> TestNetwork::socksDestinations() const {
  std::vector<std::string> seen;
  for (const auto& fields : logLines()) {
    if (fields.size() >= 4 && fields[0] == "socks") seen.push_back(fields[3]);
  }
  return seen;
}

bool TestNetwork::setExtraHosts(const std::string& lines) const {
  // Written in place: the bind mount over /etc/hosts holds on to this very file.
  std::ofstream out(dir_ + "/hosts", std::ios::trunc);
  // The base entries are always written first, so each call replaces any earlier extra lines
  // rather than adding to them.
  out << kHosts << lines;
  out.flush();
  return static_cast<bool>(out);
}

// Polls the log every 5 ms until some request target contains fragment; a request logged before
// the call also counts.
bool TestNetwork::waitForRequest(std::string_view fragment, std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& r : requests()) {
      if (r.target.find(fragment) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Forks and execs argv[0] through PATH with stdout captured, and stderr either merged into it or
// discarded. Exit status 127 means exec failed, and a child ended by a signal gives -1.
CommandResult runCommand(const std::vector<std::string>& argv, bool withStderr) {
  CommandResult r;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return r;
  const pid_t pid = fork();
  if (pid < 0) {
    close(out[0]);
    close(out[1]);
    return r;
  }
  if (pid == 0) {
    dup2(out[1], 1);
    if (withStderr) {
      dup2(out[1], 2);
    } else {
      const int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 2);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  char buf[4096];
  // Reads until every holder of the write end has closed it, so the whole output is in before the
  // wait.
  for (long n; (n = read(out[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // CPU time is the child's user plus system time from wait4. For example, user 1 s 600000 us and
  // system 0 s 500000 us give 1 + 1100000 / 1e6 = 2.1 s.
  r.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return r;
}

}  // namespace orvel::test
