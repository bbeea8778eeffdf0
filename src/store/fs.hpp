#pragma once

// File-system helpers shared by the store's source files. Errors come back in the
// "op path: reason" form of sysError, so callers pass them up unchanged.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/fd.hpp"

namespace orvel::store::detail {

using orvel::Fd;

// Holds the process-wide lock of one path for as long as it lives. Whatever must not
// interleave with other work on the same file in this process (a whole-file replacement,
// a log append that first looks at how the file ends) runs under it. Only that path waits:
// other paths have locks of their own, and a lock no one holds or waits for is dropped.
class PathLock {
 public:
  explicit PathLock(std::string path);
  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;
  ~PathLock();

 private:
  std::string path_;
  std::mutex* mutex_;
};

// fsync of a directory, so that entries created, removed or renamed in it survive a crash.
Status syncDir(const std::string& dir);

// Joins path components with '/', without doubling a separator the left side ends in.
std::string join(std::string_view base, std::string_view name);

// Creates path and every missing ancestor with 0755; an existing directory is fine.
Status mkdirAll(const std::string& path);

struct DirEntry {
  std::string name;
  bool isDir = false;  // the entry itself, a symbolic link is not followed
};

// The entries of a directory except "." and "..", sorted by name (byte order). A missing
// directory gives an error of kind NotExist; a file in its place does not.
Result<std::vector<DirEntry>> listDir(const std::string& path);

// The part of name from its last dot on, or empty when it has no dot.
std::string_view extension(std::string_view name);

}  // namespace orvel::store::detail
