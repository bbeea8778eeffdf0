#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/fd.hpp"

namespace orvel {

// Splits files into lines with large reads and memchr. A line together with its line
// feed must fit into the largest buffer; the buffer survives from file to file, so a
// run over many logs allocates it once.
class LineReader {
 public:
  static constexpr std::size_t kInitialSize = std::size_t{64} * 1024;

  explicit LineReader(std::size_t maxSize) : maxSize_(std::max(maxSize, kInitialSize)) {}

  // Calls onLine(std::string_view) for each line, without its line feed and without a
  // carriage return right before it. The last line needs no line feed.
  template <class F>
  Status each(const std::string& path, F&& onLine) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(sysError("open", path, errno));
    return each(fd, path, onLine);
  }

  // The same over an open descriptor, which the reader closes; `path` names it in
  // messages.
  template <class F>
  Status each(int fd, const std::string& path, F&& onLine) {
    const Fd owned(fd);
    if (!buf_) grow(kInitialSize);
    std::size_t start = 0, scan = 0, end = 0;
    bool eof = false;
    for (;;) {
      if (const void* nl = std::memchr(buf_.get() + scan, '\n', end - scan)) {
        const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - buf_.get());
        emit(start, at, onLine);
        start = scan = at + 1;
        continue;
      }
      scan = end;
      if (eof) {
        if (start < end) emit(start, end, onLine);
        return {};
      }
      if (start > 0) {
        std::memmove(buf_.get(), buf_.get() + start, end - start);
        end -= start;
        scan -= start;
        start = 0;
      }
      if (end == size_) {
        if (size_ >= maxSize_) return fail("read " + path + ": token too long");
        grow(std::min(size_ * 2, maxSize_));
      }
      const ssize_t n = ::read(fd, buf_.get() + end, size_ - end);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(sysError("read", path, errno));
      }
      if (n == 0) eof = true;
      end += static_cast<std::size_t>(n);
    }
  }

 private:
  template <class F>
  void emit(std::size_t from, std::size_t to, F& onLine) {
    if (to > from && buf_[to - 1] == '\r') --to;
    onLine(std::string_view(buf_.get() + from, to - from));
  }

  void grow(std::size_t size) {
    auto next = std::make_unique_for_overwrite<char[]>(size);
    if (buf_) std::memcpy(next.get(), buf_.get(), size_);
    buf_ = std::move(next);
    size_ = size;
  }

  const std::size_t maxSize_;  // a line with its line feed must fit
  std::unique_ptr<char[]> buf_;
  std::size_t size_ = 0;
};

}  // namespace orvel
