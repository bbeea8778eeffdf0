#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace orvel {

// What a caller may need to tell apart; most errors are just a message.
enum class ErrorKind {
  Other,
  NotExist,  // the file or a directory on its path does not exist (ENOENT only)
  Canceled,  // the caller's cancellation signal ended
};

// An error carries the user-visible message unchanged from where it arose.
struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::Other;

  bool is(ErrorKind wanted) const { return kind == wanted; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::Other) {
  return std::unexpected<Error>(Error{std::move(message), kind});
}

// Context first, then the inner message: "target front: localhost targets are not allowed".
Error wrap(std::string_view context, const Error& inner);

// A failed system call in the usual "op path: reason" form, with the reason in lower case
// ("open /x/y: no such file or directory"). ENOENT is NotExist; ENOTDIR, where a path
// runs through a file, is not.
Error sysError(std::string_view operation, std::string_view path, int errorNumber);

}  // namespace orvel
