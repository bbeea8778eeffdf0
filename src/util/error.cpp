#include "util/error.hpp"

#include <cerrno>
#include <cstring>

#include "util/text.hpp"

namespace orvel {

Error wrap(std::string_view context, const Error& inner) {
  std::string message(context);
  message += ": ";
  message += inner.message;
  return Error{std::move(message), inner.kind};
}

Error sysError(std::string_view operation, std::string_view path, int errorNumber) {
  const std::string reason = lowerFirst(std::strerror(errorNumber));
  std::string message(operation);
  message += ' ';
  message += path;
  message += ": ";
  message += reason;
  // Only ENOENT means "not there". ENOTDIR (a file where a directory should be) is a
  // broken data directory that the operator must hear about, not an empty one.
  return Error{std::move(message), errorNumber == ENOENT ? ErrorKind::NotExist : ErrorKind::Other};
}

}  // namespace orvel
