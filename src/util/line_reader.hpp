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
  template <class OnLine>
  Status each(const std::string& path, OnLine&& onLine) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(sysError("open", path, errno));
    return each(fd, path, onLine);
  }

  // The same over an open descriptor, which the reader closes; `path` names it in
  // messages.
  template <class OnLine>
  Status each(int fd, const std::string& path, OnLine&& onLine) {
    const Fd owned(fd);
    if (!buffer_) grow(kInitialSize);
    std::size_t start = 0, scan = 0, end = 0;
    bool atEnd = false;
    for (;;) {
      if (const void* lineFeed = std::memchr(buffer_.get() + scan, '\n', end - scan)) {
        const std::size_t at =
            static_cast<std::size_t>(static_cast<const char*>(lineFeed) - buffer_.get());
        emit(start, at, onLine);
        start = scan = at + 1;
        continue;
      }
      scan = end;
      if (atEnd) {
        if (start < end) emit(start, end, onLine);
        return {};
      }
      if (start > 0) {
        std::memmove(buffer_.get(), buffer_.get() + start, end - start);
        end -= start;
        scan -= start;
        start = 0;
      }
      if (end == size_) {
        if (size_ >= maxSize_) return fail("read " + path + ": token too long");
        grow(std::min(size_ * 2, maxSize_));
      }
      const ssize_t n = ::read(fd, buffer_.get() + end, size_ - end);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(sysError("read", path, errno));
      }
      if (n == 0) atEnd = true;
      end += static_cast<std::size_t>(n);
    }
  }

 private:
  template <class OnLine>
  void emit(std::size_t from, std::size_t to, OnLine& onLine) {
    if (to > from && buffer_[to - 1] == '\r') --to;
    onLine(std::string_view(buffer_.get() + from, to - from));
  }

  void grow(std::size_t size) {
    auto next = std::make_unique_for_overwrite<char[]>(size);
    if (buffer_) std::memcpy(next.get(), buffer_.get(), size_);
    buffer_ = std::move(next);
    size_ = size;
  }

  const std::size_t maxSize_;  // a line with its line feed must fit
  std::unique_ptr<char[]> buffer_;
  std::size_t size_ = 0;
};

}  // namespace orvel
