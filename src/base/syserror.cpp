#include "base/syserror.hpp"

#include <string>

namespace tw {

Error pathError(std::string_view op, std::string_view path, const Error& cause) {
  std::string prefix;
  prefix.append(op).append(" ").append(path);
  return wrap(prefix, cause);
}

}  // namespace tw
