#pragma once

namespace tw::testing {

// True when the test runs as a Windows program under Wine. Tests use it only
// where Wine is known to differ from Windows, next to a comment saying how.
bool runningUnderWine();

}  // namespace tw::testing
