/*
 * Formats one standard-error log line with a local timestamp and sends it with write calls. Short
 * writes resume at the first unwritten byte. A failed or zero-byte write stops the loop, and the
 * rest of the line is dropped.
 */
#include "util/log.hpp"

#include <unistd.h>

#include <ctime>
#include <string>

namespace orvel {

void logLine(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t count = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
    if (count <= 0) break;
    written += static_cast<std::size_t>(count);
  }
}

}  // namespace orvel
