#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent/update/apply.hpp"
#include "support/temp_dir.hpp"

namespace tw {
namespace {

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The installed copy is executable whatever the umask and whatever mode the
// staged file or a left-over copy had.
TEST(ReplaceFilePosix, TheInstalledCopyHasMode0755) {
  testing::TempDir tmp;
  const std::string exe = tmp.join("agent"), staged = tmp.join("agent-1.0.1-linux-amd64");
  ASSERT_TRUE(testing::writeText(exe, "old"));
  ASSERT_TRUE(testing::writeText(staged, "new"));
  ASSERT_TRUE(testing::writeText(exe + ".new", "left over"));
  ASSERT_EQ(::chmod(staged.c_str(), 0600), 0);
  ASSERT_EQ(::chmod((exe + ".new").c_str(), 0600), 0);
  const mode_t old = ::umask(077);
  Error e = replaceFile(staged, exe);
  ::umask(old);
  ASSERT_FALSE(e) << e.message();
  EXPECT_EQ(modeOf(exe), 0755u);
}

}  // namespace
}  // namespace tw
