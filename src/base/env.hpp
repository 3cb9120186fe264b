#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tw {

// An environment variable in UTF-8; an empty value counts as unset.
std::optional<std::string> getEnv(std::string_view name);

// The variable's value, or fallback when it is unset or empty.
std::string envOr(std::string_view name, std::string_view fallback);

}  // namespace tw

namespace tw {

// Sets or removes a variable of this process's environment (UTF-8).
void setEnv(std::string_view name, std::string_view value);
void unsetEnv(std::string_view name);

}  // namespace tw
