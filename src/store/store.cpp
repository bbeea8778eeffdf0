#include "store/store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>

#include "store/fs.hpp"
#include "util/quote.hpp"

namespace orvel::store {

// ---- names

namespace {

bool segmentStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool segmentChar(char c) {
  return segmentStart(c) || c == '.' || c == '_' || c == '-';
}

constexpr std::size_t kMaxSegment = 128;

}  // namespace

bool validSegment(std::string_view value) {
  if (value.empty() || value.size() > kMaxSegment || !segmentStart(value.front())) return false;
  return std::all_of(value.begin() + 1, value.end(), segmentChar);
}

Status checkSegment(std::string_view value, std::string_view label) {
  if (validSegment(value)) return {};
  std::string msg = "invalid ";
  msg += label;
  msg += ' ';
  msg += quote(value);
  return fail(std::move(msg));
}

// ---- file-system helpers

namespace detail {

std::string join(std::string_view base, std::string_view name) {
  std::string out(base);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

namespace {

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string parentOf(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

}  // namespace

Status mkdirAll(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(sysError("mkdir", path, ENOTDIR));
  }
  if (const std::string parent = parentOf(path); !parent.empty() && parent != path) {
    if (auto st2 = mkdirAll(parent); !st2) return st2;
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    const int err = errno;
    // Someone else may have created it between our stat and mkdir.
    if (isDirectory(path)) return {};
    return std::unexpected(sysError("mkdir", path, err));
  }
  return {};
}

Result<std::vector<DirEntry>> listDir(const std::string& path) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) return std::unexpected(sysError("open", path, errno));
  std::vector<DirEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) return std::unexpected(sysError("readdirent", path, errno));
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{std::string(name), e->d_type == DT_DIR};
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      entry.isDir = ::lstat(join(path, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back(std::move(entry));
  }
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

std::string_view extension(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
}

}  // namespace detail

// ---- Store

Result<Store> Store::New(std::string root) {
  if (root.empty()) return fail("data directory is required");
  if (auto st = detail::mkdirAll(root); !st) return std::unexpected(st.error());
  return Store(std::move(root));
}

Result<std::string> Store::measurementDir(std::string_view owner, std::string_view id) const {
  if (auto st = checkSegment(owner, "owner"); !st) return std::unexpected(st.error());
  if (auto st = checkSegment(id, "measurement id"); !st) return std::unexpected(st.error());
  std::string dir = detail::join(root_, "owners");
  dir = detail::join(dir, owner);
  dir = detail::join(dir, "measurements");
  return detail::join(dir, id);
}

// ---- whole files

namespace {

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sysError("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Two writes of one path share the temporary name; a lock per path keeps them from
// truncating each other's temporary file mid-write. Distinct paths that land on the same
// slot merely wait for each other.
std::mutex& pathLock(const std::string& path) {
  static std::array<std::mutex, 64> locks;
  return locks[std::hash<std::string>{}(path) % locks.size()];
}

}  // namespace

Status writeJSONFile(const std::string& path, const std::string& indentedJSON) {
  if (const std::string parent = detail::parentOf(path); !parent.empty()) {
    if (auto st = detail::mkdirAll(parent); !st) return st;
  }
  const std::string tmp = path + ".tmp";
  std::lock_guard<std::mutex> guard(pathLock(path));

  detail::Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(sysError("open", tmp, errno));
  if (auto st = writeAll(fd.get(), indentedJSON, tmp); !st) return st;
  if (auto st = writeAll(fd.get(), "\n", tmp); !st) return st;
  if (::fsync(fd.get()) != 0) return std::unexpected(sysError("sync", tmp, errno));
  if (fd.close() != 0) return std::unexpected(sysError("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return std::unexpected(sysError("rename", tmp + " " + path, errno));
  }
  return {};
}

Result<std::string> readFile(const std::string& path) {
  detail::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(sysError("open", path, errno));
  // Sized from fstat plus one byte so the read that sees the end needs no growth; the
  // loop still copes with a file that grows or a size the file system cannot tell.
  struct stat st {};
  std::size_t size = 512;
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) {
    size = static_cast<std::size_t>(st.st_size) + 1;
  }
  std::string data(size, '\0');
  std::size_t len = 0;
  for (;;) {
    if (len == data.size()) data.resize(data.size() * 2);
    const ssize_t n = ::read(fd.get(), data.data() + len, data.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sysError("read", path, errno));
    }
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
  }
  data.resize(len);
  return data;
}

}  // namespace orvel::store
