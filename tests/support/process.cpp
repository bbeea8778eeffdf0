/*
 * Runs the binary named by ORVEL_BINARY as a child process through fork and execv. runOrvel runs
 * the binary to completion and captures stdout and stderr against a deadline. ServerProcess keeps
 * a child running in the background: pump collects its stderr and notes its exit code.
 * holdsListener reads /proc to tell whether the child itself listens on a port. freePort hands out
 * loopback ports from a block chosen by process id. startServer restarts a server on a new port
 * when the old one was already taken. TempDir makes a scratch directory and removes it on
 * destruction.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>

namespace orvel::test {

namespace {

using Clock = std::chrono::steady_clock;

// Returns once the child runs the binary (or has failed to): until then it still holds
// the test's descriptors, which must not be taken for the server's.
pid_t spawn(const std::vector<std::string>& args, const EnvChanges& env, int outFd, int errFd) {
  int execed[2];
  // The write end is O_CLOEXEC, so a successful exec closes the child's copy, and so does
  // _exit(127) on failure; in both cases the parent's read then sees end of file.
  if (pipe2(execed, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // dup2 targets do not inherit O_CLOEXEC, so descriptors 0–2 survive the exec.
    dup2(outFd, STDOUT_FILENO);
    dup2(errFd, STDERR_FILENO);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, STDIN_FILENO);
    // Nothing else of the test goes along: a socket of the test's own (a fake server's
    // listener) must not live on in the server, nor count as the server's.
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    for (const auto& [k, v] : env) {
      if (v)
        setenv(k.c_str(), v->c_str(), 1);
      else
        unsetenv(k.c_str());
    }
    std::vector<char*> argv;
    std::string bin = ORVEL_BINARY;
    argv.push_back(bin.data());
    // execv takes non-const char*, hence the writable copies of the path and arguments.
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    // _exit runs no atexit handlers and does not flush stdio buffers copied from the test process.
    _exit(127);
  }
  // Without closing the parent's copy of the write end, the read below would never see end of
  // file.
  close(execed[1]);
  char ignored;
  // Retries only on EINTR; returns on end of file, which comes at exec or at _exit.
  while (read(execed[0], &ignored, 1) < 0 && errno == EINTR) {
  }
  close(execed[0]);
  return pid;
}

bool readSome(int fd, std::string& into) {
  char buf[65536];
  const ssize_t n = read(fd, buf, sizeof buf);
  // False on end of file or error; callers take it as "this stream has closed".
  if (n <= 0) return false;
  into.append(buf, static_cast<std::size_t>(n));
  return true;
}

int decodeStatus(int status) {
  // A normal exit gives its code; death by a signal gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

ProcessResult runOrvel(const std::vector<std::string>& args, const EnvChanges& env,
                       std::chrono::milliseconds timeout) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe failed");
  // The read ends of both pipes reach the child too, but spawn's close_range marks them
  // close-on-exec, so the binary keeps only descriptors 0–2.
  const pid_t pid = spawn(args, env, out[1], err[1]);
  // The parent closes its write ends so that the reads reach end of file once the child closes its
  // own.
  close(out[1]);
  close(err[1]);

  ProcessResult r;
  const auto deadline = Clock::now() + timeout;
  bool outOpen = true, errOpen = true, killed = false;
  while (outOpen || errOpen) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // At the deadline the child is killed and reading stops; output read so far is kept, and
    // exitCode becomes -1.
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    // A descriptor of -1 makes poll ignore that entry once its stream has closed.
    pollfd fds[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
    // A failed poll, e.g. on EINTR, just goes round again with the remaining time recomputed.
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    // POLLHUP is included so that a closed pipe is still read, returns 0 and marks the stream
    // closed.
    if (outOpen && (fds[0].revents & (POLLIN | POLLHUP))) outOpen = readSome(out[0], r.out);
    if (errOpen && (fds[1].revents & (POLLIN | POLLHUP))) errOpen = readSome(err[0], r.err);
  }
  close(out[0]);
  close(err[0]);
  int status = 0;
  // Reaps the child; after SIGKILL this returns promptly.
  waitpid(pid, &status, 0);
  r.exitCode = killed ? -1 : decodeStatus(status);
  return r;
}

ServerProcess::ServerProcess(const std::vector<std::string>& args, const EnvChanges& env) {
  int err[2];
  if (pipe(err) != 0) throw std::runtime_error("pipe failed");
  // stdout is discarded; only stderr is kept for waitForStderr and stderrText.
  int devnull = open("/dev/null", O_WRONLY);
  pid_ = spawn(args, env, devnull, err[1]);
  close(devnull);
  close(err[1]);
  errFd_ = err[0];
}

ServerProcess::~ServerProcess() {
  // With exit_ set, the child was already reaped by pump; otherwise it is killed and reaped here.
  if (!exit_) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (errFd_ >= 0) close(errFd_);
}

void ServerProcess::pump(std::chrono::milliseconds slice) {
  if (errFd_ >= 0) {
    pollfd fd{errFd_, POLLIN, 0};
    // Waits up to `slice` for stderr and reads one chunk; at end of file the descriptor is closed
    // and later calls only sleep.
    if (poll(&fd, 1, static_cast<int>(slice.count())) > 0) {
      if (!readSome(errFd_, err_)) {
        close(errFd_);
        errFd_ = -1;
      }
    }
  } else {
    usleep(static_cast<useconds_t>(slice.count()) * 1000);
  }
  if (!exit_) {
    int status = 0;
    // WNOHANG only checks the child; once exit_ is set the reaped pid is never waited for again.
    if (waitpid(pid_, &status, WNOHANG) == pid_) exit_ = decodeStatus(status);
  }
}

bool ServerProcess::waitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (err_.find(text) != std::string::npos) return true;
    // Gives up early only after the exit and the end of stderr, so text written just before the
    // exit is still found.
    if (exit_ && errFd_ < 0) return false;
    pump(std::chrono::milliseconds(20));
  }
  return err_.find(text) != std::string::npos;
}

std::optional<int> ServerProcess::wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!(exit_ && errFd_ < 0) && Clock::now() < deadline) pump(std::chrono::milliseconds(20));
  return exit_;
}

std::string ServerProcess::stderrText() {
  // A zero slice makes poll return at once, so at most one chunk that is already there gets read.
  pump(std::chrono::milliseconds(0));
  return err_;
}

// Listening sockets of the port in the process's network namespace, then whether one of
// them is among the process's descriptors.
bool ServerProcess::holdsListener(int port) const {
  const std::string proc = "/proc/" + std::to_string(pid_);
  std::set<std::string> sockets;
  // /proc/PID/net shows the sockets of the child's network namespace, for IPv4 and IPv6.
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in(proc + table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      const auto colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: listening
      // The local address is hex "ADDR:PORT", with the port after the last colon, e.g.
      // "0100007F:1F90" gives 0x1F90 = 8080.
      if (std::strtol(local.c_str() + colon + 1, nullptr, 16) != port) continue;
      // Written the way descriptor symlinks in /proc/PID/fd name sockets, e.g. "socket:[12345]".
      sockets.insert("socket:[" + inode + "]");
    }
  }
  if (sockets.empty()) return false;
  std::error_code ec;
  // If the fd directory cannot be read, e.g. because the process is gone, ec ends the loop at once
  // and the result is false.
  for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd", ec)) {
    std::error_code unreadable;
    const auto target = std::filesystem::read_symlink(fd.path(), unreadable);
    if (!unreadable && sockets.count(target.string()) > 0) return true;
  }
  return false;
}

bool ServerProcess::waitListening(int port, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (holdsListener(port)) return true;
    // Checked after holdsListener, so a process that ended stops the wait at once.
    if (exit_) return false;
    pump(std::chrono::milliseconds(10));
  }
  return holdsListener(port);
}

namespace {

constexpr int kPortBlock = 200;

bool bindable(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // The test socket is closed again immediately, so the port was free only at this moment.
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// Whatever the kernel picks: the fallback when no range below the ephemeral ports is left.
int kernelPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// The first port of this process's block: up to 12000 ports right below the ephemeral
// range, in blocks of kPortBlock; 0 when there is no room below it.
int blockStart() {
  // 32768 is used when the file cannot be read; only the first number, the lower bound of the
  // range, is read.
  int ephemeral = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral;
  // E.g. with ephemeral 32768: low = 20768 and blocks = 60; pid 12345 % 60 = 45, so the block
  // starts at 20768 + 45 × 200 = 29768. An ephemeral bound of 1224 or lower leaves no block and
  // gives 0.
  const int low = std::max(1024, ephemeral - 12000);
  const int blocks = (ephemeral - low) / kPortBlock;
  if (blocks < 1) return 0;
  return low + static_cast<int>(getpid() % blocks) * kPortBlock;
}

}  // namespace

int freePort() {
  // Function-local statics are set up once per process in a thread-safe way; `next` carries on
  // from call to call under `mu`.
  static const int start = blockStart();
  static std::mutex mu;
  static int next = 0;
  if (start == 0) return kernelPort();
  std::lock_guard lock(mu);
  // Walks the block round from where the last call stopped, at most once through, e.g. with next
  // at 199 it tries start + 199 and then start.
  for (int i = 0; i < kPortBlock; ++i) {
    const int port = start + next;
    next = (next + 1) % kPortBlock;
    if (bindable(port)) return port;
  }
  // All 200 ports of the block were bound, so the kernel picks one.
  return kernelPort();
}

std::unique_ptr<ServerProcess> startServer(
    const std::function<std::unique_ptr<ServerProcess>(int port)>& start, int& port) {
  for (int attempt = 1;; ++attempt) {
    port = freePort();
    auto proc = start(port);
    // Runs up to 20 attempts, each on a fresh port.
    if (proc->waitListening(port)) return proc;
    // The process has to end before its stderr is complete enough to search.
    proc->wait(std::chrono::seconds(10));  // all of its standard error
    // On a retry, `proc` goes out of scope and its destructor kills the old process.
    if (attempt == 20 || proc->stderrText().find("address already in use") == std::string::npos) {
      return proc;
    }
  }
}

std::unique_ptr<ServerProcess> startServer(const std::vector<std::string>& args,
                                           const EnvChanges& env, int& port) {
  return startServer(
      [&](int p) {
        // The caller's args come after "serve -addr HOST:PORT".
        std::vector<std::string> all = {"serve", "-addr", "127.0.0.1:" + std::to_string(p)};
        all.insert(all.end(), args.begin(), args.end());
        // args and env are captured by reference; the lambda is only called inside this call.
        return std::make_unique<ServerProcess>(all, env);
      },
      port);
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvel-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, so tmpl then holds the created path.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace orvel::test
