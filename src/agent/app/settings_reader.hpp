#pragma once

#include "agent/core/settings.hpp"

namespace tw {

// The one reader of the agent's settings: every "TW_" variable of the
// process environment and OLLAMA_HOST, with the defaults applied (an empty value counts as
// unset). Reads the environment afresh at each call.
Settings readSettings();

}  // namespace tw
