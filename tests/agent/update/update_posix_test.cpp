#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent/update/update.hpp"
#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace tw {
namespace {

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The stage folder is made the agent's own on every download, also when it
// was there before with looser bits; the staged build is executable.
TEST(UpdatePosix, StageFolderIsOwnerOnlyAndTheBuildExecutable) {
  testing::TempDir tmp;
  const std::string stage = tmp.join("staged");
  ASSERT_FALSE(makeDirs(stage, 0755));
  ASSERT_EQ(::chmod(stage.c_str(), 0755), 0);
  const std::string build(3000, 'b');
  testing::HttpTestServer server([&](testing::HttpExchange& ex) { ex.respond(200, build); });
  Updater u = newUpdater("", "");
  u.StageDir = stage;
  release::Artifact a{u.OS, u.Arch, server.url("/agent.bin"), hexEncode(sha256(build).value()),
                      static_cast<std::int64_t>(build.size())};

  const mode_t old = ::umask(022);
  auto staged = u.downloadVerify(Context(), "1.0.1", a);
  ASSERT_EQ(::chmod(stage.c_str(), 0755), 0);  // loosened again in between
  auto again = u.downloadVerify(Context(), "1.0.1", a);
  ::umask(old);
  ASSERT_TRUE(staged) << staged.error().message();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(modeOf(stage), 0700u);
  EXPECT_EQ(modeOf(*again), 0755u);
}

}  // namespace
}  // namespace tw
