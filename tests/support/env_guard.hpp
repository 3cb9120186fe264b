#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/env.hpp"

namespace tw::testing {

// Sets environment variables for one test and restores them afterwards.
class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(std::initializer_list<std::pair<std::string, std::optional<std::string>>> vars) {
    for (const auto& [name, value] : vars) set(name, value);
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setEnv(it->first, *it->second);
      } else {
        unsetEnv(it->first);
      }
    }
  }
  // nullopt removes the variable.
  void set(const std::string& name, const std::optional<std::string>& value) {
    saved_.emplace_back(name, getEnv(name));
    if (value) {
      setEnv(name, *value);
    } else {
      unsetEnv(name);
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace tw::testing
