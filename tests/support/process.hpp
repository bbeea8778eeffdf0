#pragma once

// Runs the real orvel binary for end-to-end tests.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvel::test {

struct ProcessResult {
  int exitCode = -1;  // -1 when killed by a signal or timed out
  std::string out;
  std::string err;
};

// Environment changes for a child: a value sets the variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// Runs the binary to completion (killed after `timeout`), capturing both streams. The
// default is well beyond the longest wait of a client command (its 30-second exchange
// limit, which in turn covers the server's 20-second probe limit).
ProcessResult runOrvel(const std::vector<std::string>& args, const EnvChanges& env = {},
                       std::chrono::milliseconds timeout = std::chrono::seconds(90));

// A server process started in the background, killed when the object goes away.
class ServerProcess {
 public:
  ServerProcess(const std::vector<std::string>& args, const EnvChanges& env = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Waits until standard error holds `text` (true) or the process ended / time ran out.
  bool waitForStderr(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Waits for the process to end; its exit code, or nullopt on timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  std::string stderrText();

  // Waits until this process holds a listening socket on the TCP port (true), or it
  // ended or the time ran out (false). A server on the port that is not this process
  // does not count.
  bool waitListening(int port, std::chrono::milliseconds timeout = std::chrono::seconds(60));

 private:
  void pump(std::chrono::milliseconds slice);
  bool holdsListener(int port) const;
  pid_t pid_ = -1;
  int errFd_ = -1;
  std::string err_;
  std::optional<int> exit_;
};

// A TCP port on loopback that nothing is bound to right now. Ports come from a range
// below the kernel's ephemeral ports, so that no outgoing connection takes one as its
// local port, cut into blocks by process id, so that test processes running side by side
// (ctest runs each test in a process of its own) draw from different blocks. Another
// program may still bind a port between this call and its use: servers are started with
// startServer, which finds that out and moves on to the next port.
int freePort();

// A server process on a loopback port of its own. `start` starts the process for a port;
// when the process does not come to listen on it because the port was taken meanwhile
// ("address already in use"), it is started again on another. Any other failure is left
// for the test to see: the process is returned as it is.
std::unique_ptr<ServerProcess> startServer(
    const std::function<std::unique_ptr<ServerProcess>(int port)>& start, int& port);

// `orvel serve -addr 127.0.0.1:PORT` followed by `args`, started as above.
std::unique_ptr<ServerProcess> startServer(const std::vector<std::string>& args,
                                           const EnvChanges& env, int& port);

// A fresh directory under the system's temporary directory, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace orvel::test
