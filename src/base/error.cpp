#include "base/error.hpp"

#include <cerrno>

namespace tw {

struct Error::Node {
  std::string message;
  ErrorDomain domain;
  long code;
  Error cause;
};

Error::Error(std::string message, ErrorDomain domain, long code, Error cause)
    : node_(std::make_shared<const Node>(Node{std::move(message), domain, code, std::move(cause)})) {}

const std::string& Error::message() const noexcept {
  static const std::string empty;
  return node_ ? node_->message : empty;
}

Error Error::cause() const { return node_ ? node_->cause : Error(); }

ErrorDomain Error::domain() const noexcept { return node_ ? node_->domain : ErrorDomain::none; }

long Error::code() const noexcept { return node_ ? node_->code : 0; }

Error wrap(std::string_view prefix, const Error& cause) {
  std::string text;
  text.reserve(prefix.size() + 2 + cause.message().size());
  text.append(prefix).append(": ").append(cause.message());
  return Error(std::move(text), ErrorDomain::none, 0, cause);
}

bool is(const Error& err, const Error& target) {
  if (!target) return !err;
  for (Error e = err; e; e = e.cause()) {
    if (e.sameAs(target)) return true;
  }
  return false;
}

std::optional<long> codeOf(const Error& err, ErrorDomain domain) {
  for (Error e = err; e; e = e.cause()) {
    if (e.domain() == domain) return e.code();
  }
  return std::nullopt;
}

bool isNotExist(const Error& err) {
  if (auto c = codeOf(err, ErrorDomain::posix); c && *c == ENOENT) return true;
  // ERROR_FILE_NOT_FOUND and ERROR_PATH_NOT_FOUND; the numbers are fixed by
  // the Windows ABI, so this logic needs no Windows header.
  if (auto c = codeOf(err, ErrorDomain::win32); c && (*c == 2 || *c == 3)) return true;
  return false;
}

}  // namespace tw
