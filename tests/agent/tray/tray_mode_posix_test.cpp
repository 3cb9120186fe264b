/*
 * Checks that tray mode on a POSIX system prints one line, returns 2 and calls neither of the
 * functions it was given.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "agent/ollama/ollama_address.hpp"
#include "agent/tray/tray_mode.hpp"
#include "base/fs.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

namespace tw {
namespace {

using testing::EnvGuard;
using testing::TempDir;

// Standard error sent to a file for the length of a test.
class StderrToFile {
 public:
  // saved_ is declared first and so set first, which keeps the old standard error before dup2
  // replaces it.
  explicit StderrToFile(const std::string& path)
      : saved_(::dup(2)), fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)) {
    ::dup2(fd_, 2);
  }
  ~StderrToFile() {
    ::dup2(saved_, 2);
    ::close(saved_);
    ::close(fd_);
  }

 private:
  int saved_, fd_;
};

TEST(TrayMode, SaysItIsWindowsOnlyAndExitsTwo) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  // Tray mode would put its folder here, so the last check would find one.
  EnvGuard env{{"LOCALAPPDATA", dir.path()}};
  int dials = 0;
  int status = -1;
  {
    // The redirect ends with this block, so test failures reported later reach the real standard
    // error and not the file.
    StderrToFile redirect(dir.join("stderr"));
    status = runTrayMode(
        [&](const Context&, std::string_view) -> Result<ipcResponse> {
          ++dials;
          return ipcResponse{};
        },
        [&](const Context&) -> Result<RelayStatsSnapshot> {
          ++dials;
          return RelayStatsSnapshot{};
        },
        std::string(kOllamaBase));
  }
  EXPECT_EQ(status, 2);
  EXPECT_EQ(readFile(dir.join("stderr")).value_or(""), "-tray: not supported on this platform\n");
  EXPECT_EQ(dials, 0);
  EXPECT_FALSE(isDir(dir.join("Tarnwick"))) << "nothing of the tray mode ran";
}

}  // namespace
}  // namespace tw
