#include "util/error.hpp"

#include <cerrno>
#include <cstring>

#include "util/text.hpp"

namespace orvel {

Error wrap(std::string_view context, const Error& inner) {
  std::string msg(context);
  msg += ": ";
  msg += inner.message;
  return Error{std::move(msg), inner.kind};
}

Error sysError(std::string_view op, std::string_view path, int errnum) {
  const std::string reason = lowerFirst(std::strerror(errnum));
  std::string msg(op);
  msg += ' ';
  msg += path;
  msg += ": ";
  msg += reason;
  // Only ENOENT means "not there". ENOTDIR (a file where a directory should be) is a
  // broken data directory that the operator must hear about, not an empty one.
  return Error{std::move(msg), errnum == ENOENT ? ErrorKind::NotExist : ErrorKind::Other};
}

}  // namespace orvel
