#include "store/store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "store/fs.hpp"
#include "util/quote.hpp"

namespace orvel::store {

// ---- names

namespace {

bool segmentStart(char byte) {
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
         (byte >= '0' && byte <= '9');
}

bool segmentChar(char byte) {
  return segmentStart(byte) || byte == '.' || byte == '_' || byte == '-';
}

constexpr std::size_t kMaxSegment = 128;

}  // namespace

bool validSegment(std::string_view value) {
  if (value.empty() || value.size() > kMaxSegment || !segmentStart(value.front())) return false;
  return std::all_of(value.begin() + 1, value.end(), segmentChar);
}

Status checkSegment(std::string_view value, std::string_view label) {
  if (validSegment(value)) return {};
  std::string message = "invalid ";
  message += label;
  message += ' ';
  message += quote(value);
  return fail(std::move(message));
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
  struct stat attributes {};
  return ::stat(path.c_str(), &attributes) == 0 && S_ISDIR(attributes.st_mode);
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
  struct stat attributes {};
  if (::stat(path.c_str(), &attributes) == 0) {
    if (S_ISDIR(attributes.st_mode)) return {};
    return std::unexpected(sysError("mkdir", path, ENOTDIR));
  }
  const std::string parent = parentOf(path);
  if (!parent.empty() && parent != path) {
    if (auto parentMade = mkdirAll(parent); !parentMade) return parentMade;
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    const int savedErrno = errno;
    // Someone else may have created it between our stat and mkdir.
    if (!isDirectory(path)) return std::unexpected(sysError("mkdir", path, savedErrno));
  }
  // A file acknowledged inside a new directory is only as durable as the directory's
  // entry in its parent. Directories are made rarely, so this costs next to nothing.
  return syncDir(parent.empty() ? "." : parent);
}

Status syncDir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(sysError("open", dir, errno));
  // A file system that cannot sync a directory says EINVAL: there is nothing more it
  // could do for us, and refusing every write there would help no one.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) {
    return std::unexpected(sysError("sync", dir, errno));
  }
  return {};
}

namespace {

// The lock of one path and how many holders and waiters it has; the entry goes when
// the count drops to zero, so the table holds only paths in use.
struct PathLockEntry {
  std::mutex mutex;
  std::size_t users = 0;
};

struct PathLockTable {
  std::mutex mutex;
  std::unordered_map<std::string, PathLockEntry> entries;
};

// Never destroyed: a detached pool thread may still be writing while the process exits.
PathLockTable& pathLocks() {
  static auto* table = new PathLockTable;
  return *table;
}

}  // namespace

PathLock::PathLock(std::string path) : path_(std::move(path)) {
  PathLockTable& table = pathLocks();
  {
    std::lock_guard guard(table.mutex);
    PathLockEntry& entry = table.entries.try_emplace(path_).first->second;
    ++entry.users;
    mutex_ = &entry.mutex;
  }
  mutex_->lock();
}

PathLock::~PathLock() {
  mutex_->unlock();
  PathLockTable& table = pathLocks();
  std::lock_guard guard(table.mutex);
  const auto it = table.entries.find(path_);
  if (--it->second.users == 0) table.entries.erase(it);
}

Result<std::vector<DirEntry>> listDir(const std::string& path) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) return std::unexpected(sysError("open", path, errno));
  std::vector<DirEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* item = ::readdir(dir.get());
    if (item == nullptr) {
      if (errno != 0) return std::unexpected(sysError("readdirent", path, errno));
      break;
    }
    const std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{std::string(name), item->d_type == DT_DIR};
    if (item->d_type == DT_UNKNOWN) {
      struct stat attributes {};
      entry.isDir =
          ::lstat(join(path, name).c_str(), &attributes) == 0 && S_ISDIR(attributes.st_mode);
    }
    entries.push_back(std::move(entry));
  }
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& left, const DirEntry& right) { return left.name < right.name; });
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

}  // namespace

Status writeJSONFile(const std::string& path, const std::function<void(json::Writer&)>& produce,
                     const std::function<Status()>& beforeRename) {
  if (const std::string parent = detail::parentOf(path); !parent.empty()) {
    if (auto st = detail::mkdirAll(parent); !st) return st;
  }
  const std::string temporary = path + ".tmp";
  // Two writes of one path share the temporary name; the path's lock keeps them from
  // truncating each other's temporary file mid-write.
  detail::PathLock guard(path);

  detail::Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(sysError("open", temporary, errno));
  // A large document goes out in pieces as it is written, never held whole.
  Status written;
  json::Writer writer(json::Style::Indented, [&](std::string_view piece) {
    if (written) written = writeAll(fd.get(), piece, temporary);
  });
  // A temporary file that will not become path goes away (while the lock is still held).
  const auto abandon = [&](Status st) {
    fd.close();
    ::unlink(temporary.c_str());
    return st;
  };
  produce(writer);
  writer.out() += '\n';
  writer.finish();
  if (!written) return abandon(written);
  if (::fsync(fd.get()) != 0) return abandon(std::unexpected(sysError("sync", temporary, errno)));
  if (fd.close() != 0) return abandon(std::unexpected(sysError("close", temporary, errno)));
  if (beforeRename) {
    if (auto st = beforeRename(); !st) return abandon(st);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return abandon(std::unexpected(sysError("rename", temporary + " " + path, errno)));
  }
  // The rename is in the directory, not in the file: until the directory is on disk a
  // crash can bring back the former content, or no file at all.
  const std::string parent = detail::parentOf(path);
  return detail::syncDir(parent.empty() ? "." : parent);
}

Result<std::string> readFile(const std::string& path) {
  detail::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(sysError("open", path, errno));
  // Sized from fstat plus one byte so the read that sees the end needs no growth; the
  // loop still copes with a file that grows or a size the file system cannot tell.
  struct stat attributes {};
  std::size_t size = 512;
  if (::fstat(fd.get(), &attributes) == 0 && attributes.st_size > 0) {
    size = static_cast<std::size_t>(attributes.st_size) + 1;
  }
  std::string data(size, '\0');
  std::size_t length = 0;
  for (;;) {
    if (length == data.size()) data.resize(data.size() * 2);
    const ssize_t n = ::read(fd.get(), data.data() + length, data.size() - length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sysError("read", path, errno));
    }
    if (n == 0) break;
    length += static_cast<std::size_t>(n);
  }
  data.resize(length);
  return data;
}

}  // namespace orvel::store
