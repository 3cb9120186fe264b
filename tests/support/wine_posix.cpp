#include "support/wine.hpp"

namespace tw::testing {

bool runningUnderWine() { return false; }

}  // namespace tw::testing
