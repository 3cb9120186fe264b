#include "base/env.hpp"

namespace tw {

std::string envOr(std::string_view name, std::string_view fallback) {
  if (auto v = getEnv(name)) return *v;
  return std::string(fallback);
}

}  // namespace tw
