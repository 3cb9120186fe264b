#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tw {

// Where a numeric code attached to an error comes from.
enum class ErrorDomain {
  none,
  posix,    // errno values (also the C runtime's on Windows)
  win32,    // GetLastError values
  wsClose,  // the close status a WebSocket peer sent
};

// An error value: a text, an optional cause and an optional numeric code.
// A default-constructed Error means "no error"; `if (err)` tests for one.
// Copies share identity, so a process-wide error such as the not-enrolled
// one can be recognised with `is` however deeply it was wrapped.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorDomain domain = ErrorDomain::none, long code = 0,
                 Error cause = {});

  explicit operator bool() const noexcept { return node_ != nullptr; }
  // The full text, causes included; empty when there is no error.
  const std::string& message() const noexcept;
  // The wrapped error, or no error.
  Error cause() const;
  ErrorDomain domain() const noexcept;
  long code() const noexcept;

  bool sameAs(const Error& other) const noexcept { return node_ == other.node_; }

 private:
  struct Node;
  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;
using Unexpected = std::unexpected<Error>;

// "prefix: cause", keeping the cause findable by `is` and `codeOf`.
Error wrap(std::string_view prefix, const Error& cause);

// True when err or any error it wraps is target itself.
bool is(const Error& err, const Error& target);

// The first code of the given domain along the chain of causes.
std::optional<long> codeOf(const Error& err, ErrorDomain domain);

// The close status that ended a WebSocket connection, when the peer sent one.
inline std::optional<long> closeStatus(const Error& err) {
  return codeOf(err, ErrorDomain::wsClose);
}

// A file or folder that does not exist (ENOENT, ERROR_FILE_NOT_FOUND,
// ERROR_PATH_NOT_FOUND).
bool isNotExist(const Error& err);

}  // namespace tw
