#pragma once

// Runs the real orvel binary for end-to-end tests.

#include <sys/types.h>

#include <chrono>
#include <map>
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

// Runs the binary to completion (killed after `timeout`), capturing both streams.
ProcessResult runOrvel(const std::vector<std::string>& args, const EnvChanges& env = {},
                       std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A server process started in the background, killed when the object goes away.
class ServerProcess {
 public:
  ServerProcess(const std::vector<std::string>& args, const EnvChanges& env = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Waits until standard error holds `text` (true) or the process ended / time ran out.
  bool waitForStderr(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits for the process to end; its exit code, or nullopt on timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::string stderrText();

 private:
  void pump(std::chrono::milliseconds slice);
  pid_t pid_ = -1;
  int errFd_ = -1;
  std::string err_;
  std::optional<int> exit_;
};

// A TCP port on loopback that nothing listened on a moment ago.
int freePort();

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
