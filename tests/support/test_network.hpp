#pragma once

// An isolated network for probe tests and benchmarks. The process moves into new mount
// and network namespaces of its own; a second network namespace, joined by a veth pair,
// holds the target server. Addresses come from the documentation ranges (public by our
// predicate); names come from a private /etc/hosts, so one name can map to a public and a
// private address at once. Nothing leaves the machine: the only routes are loopback and
// the veth pair, and the resolver is pointed at loopback.
//
//   test side    203.0.113.1/24  2001:db8::1/64
//   target side  203.0.113.2/24  2001:db8::2/64   ports 80, 443, 8443 (slow TLS), 9443 (h2),
//                                                  3128 (http proxy), 3129 (https proxy),
//                                                  1080 (socks5)
//
// Names: front.test, other.test, goodproxy.test -> 203.0.113.2; v6.test -> 2001:db8::2;
// both.test -> both; mixed.test -> 203.0.113.2 and 127.0.0.1; loop.test -> 127.0.0.1;
// proxy.test -> 10.20.30.40; names a test adds with setExtraHosts; anything else fails to
// resolve.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/test_pki.hpp"

namespace orvel::test {

struct SeenRequest {
  int port = 0;
  long connection = 0;  // the server's number for the connection it came on
  std::string target;   // as sent: origin form, or absolute form through a proxy
  std::vector<std::pair<std::string, std::string>> headers;

  // First value of a header (names match without regard to case); "" when absent.
  std::string header(std::string_view name) const;
  bool has(std::string_view name) const;
};

// A command run to completion: its exit code (-1 when it did not exit normally), its
// standard output (with standard error too when asked) and the CPU time it used.
struct CommandResult {
  int exitCode = -1;
  std::string out;
  double cpuSeconds = 0;  // user + system
};
CommandResult runCommand(const std::vector<std::string>& argv, bool withStderr);

class TestNetwork {
 public:
  // Isolates the process and starts the targets. Must run before the process has a
  // second thread (namespaces of a multi-threaded process cannot be changed), so call it
  // first thing in main. Needs root; on failure instance() stays null and
  // unavailableReason() says why.
  static void setUp(const std::string& targetServerBinary, int slowTLSMs = 50);
  static TestNetwork* instance();
  static const std::string& unavailableReason();
  // True when the network was not set up only because the process is not root: the one
  // reason to skip its tests. As root, a network that could not be set up is a failure.
  static bool lacksPrivilege();

  // Rewrites the private hosts file in place: the fixed names above plus `lines`
  // ("address name" each). Lookups from then on see the new answers; "" restores it.
  bool setExtraHosts(const std::string& lines) const;

  const PKIFiles& pki() const { return pki_; }
  int slowTLSMs() const { return slowTLSMs_; }

  // What the target server has seen so far, in arrival order.
  std::vector<SeenRequest> requests() const;
  long connections() const;
  // Connections accepted on one port of the target side.
  long connections(int port) const;
  // Destinations the socks5 listener was asked for, in arrival order: "name:port" for a
  // name handed to the proxy, "[address]:port" for an address resolved beforehand.
  std::vector<std::string> socksDestinations() const;

  // Polls the server's log until a request whose target contains `fragment` arrived.
  bool waitForRequest(std::string_view fragment, std::chrono::milliseconds limit) const;

  ~TestNetwork();
  TestNetwork(const TestNetwork&) = delete;
  TestNetwork& operator=(const TestNetwork&) = delete;

 private:
  TestNetwork() = default;
  std::vector<std::vector<std::string>> logLines() const;

  std::string dir_;
  std::string logPath_;
  PKIFiles pki_;
  int slowTLSMs_ = 50;
  int serverPid_ = -1;
  bool mountedHosts_ = false;
  bool mountedResolver_ = false;
};

}  // namespace orvel::test
