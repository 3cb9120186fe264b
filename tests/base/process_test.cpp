#include "base/process.hpp"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(QuoteWindowsArg, QuotesOnlyWhatNeedsItAndEscapesQuotes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"C:\\Program Files\\Tarnwick\\agent.exe", "\"C:\\Program Files\\Tarnwick\\agent.exe\""},
      {"", "\"\""},
      {"a\"b", "\"a\\\"b\""},
      {"back\\slash", "back\\slash"},      // alone, backslashes are literal
      {"dir with\\", "\"dir with\\\\\""},  // before the closing quote they double
      {"x\\\"y", "\"x\\\\\\\"y\""},        // one backslash, then an escaped quote
      {"tab\there", "\"tab\there\""},
      {"https://x/?a=1&b=2", "https://x/?a=1&b=2"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quoteWindowsArg(in), want) << in;
}

TEST(Process, KnowsItsOwnExecutableAndId) {
  auto path = executablePath();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_NE(path->find("base_tests"), std::string::npos) << *path;
  EXPECT_GT(currentProcessId(), 0);
}

}  // namespace
}  // namespace tw
