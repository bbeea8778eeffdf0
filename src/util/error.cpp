#include "util/error.hpp"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace orvel {

Error wrap(std::string_view context, const Error& inner) {
  std::string msg(context);
  msg += ": ";
  msg += inner.message;
  return Error{std::move(msg), inner.kind};
}

Error sysError(std::string_view op, std::string_view path, int errnum) {
  std::string reason = std::strerror(errnum);
  if (!reason.empty()) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  std::string msg(op);
  msg += ' ';
  msg += path;
  msg += ": ";
  msg += reason;
  const bool missing = errnum == ENOENT || errnum == ENOTDIR;
  return Error{std::move(msg), missing ? ErrorKind::NotExist : ErrorKind::Other};
}

}  // namespace orvel
