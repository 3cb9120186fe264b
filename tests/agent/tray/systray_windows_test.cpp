/*
 * Runs the tray against real Windows calls: icon images become icon handles, and the message loop
 * is driven to its end by quit and by WM_CLOSE. runSystray blocks the test's thread, so whatever
 * has to happen during the loop is started from the ready callback on a second thread.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <thread>

#include "agent/tray/ico.hpp"
#include "agent/tray/systray.hpp"
#include "agent/tray/tray_platform.hpp"
#include "base/env.hpp"
#include "base/fs.hpp"
#include "base/handle_windows.hpp"
#include "support/wine.hpp"

namespace tw {
namespace {

using namespace std::chrono_literals;

TEST(SystrayWindows, CompiledInIconIsTheArtworkAndEveryImageMakesAnIcon) {
  const std::string data = getEnv("TW_TEST_DATA").value_or("tests/data");
  auto file = readFile(data + "/../../src/agent/tray/res/agent.ico");
  ASSERT_TRUE(file) << file.error().message();
  const std::string_view compiled = trayIconBytes();
  // Compares every byte, so a resource built from older artwork fails here.
  EXPECT_EQ(compiled, *file);

  auto images = parseIco(compiled);
  ASSERT_TRUE(images) << images.error().message();
  for (const IcoImage& img : *images) {
    // TRUE asks for an icon and not a cursor. The call takes a non-const pointer, hence the
    // const_cast.
    UniqueIcon icon(CreateIconFromResourceEx(
        reinterpret_cast<PBYTE>(const_cast<char*>(img.data.data())),
        static_cast<DWORD>(img.data.size()), TRUE, 0x00030000, static_cast<int>(img.width),
        static_cast<int>(img.height), LR_DEFAULTCOLOR));
    EXPECT_TRUE(icon) << img.width << ": " << GetLastError();
  }
}

TEST(SystrayWindows, RunsReadyOnItsThreadAndEndsOnQuitFromAnother) {
  // Wine creates no windows without an X display; the tray's own test runs
  // this and more under Xvfb.
  if (testing::runningUnderWine() && !getEnv("DISPLAY")) GTEST_SKIP() << "no X display";
  // Declared before quitter and so destroyed after it: the jthread joins while tray still exists.
  Systray tray;
  std::atomic<DWORD> readyThread{0};
  std::jthread quitter;
  const DWORD loopThread = GetCurrentThreadId();
  Error e = runSystray(tray, [&] {
    readyThread = GetCurrentThreadId();
    tray.addItem("Quit", "");
    tray.setTooltip("testing");
    // The pause lets ready return first, so that quit reaches a running loop from another thread.
    quitter = std::jthread([&] {
      std::this_thread::sleep_for(50ms);
      tray.quit();
    });
  });
  EXPECT_FALSE(e) << e.message();
  EXPECT_EQ(readyThread, loopThread);
  EXPECT_TRUE(tray.quitting());
}

TEST(SystrayWindows, CloseMessageToItsWindowQuitsLikeTheQuitEntry) {
  // What the uninstaller sends to every tray before it removes agent.exe.
  if (testing::runningUnderWine() && !getEnv("DISPLAY")) GTEST_SKIP() << "no X display";
  Systray tray;
  std::jthread closer;
  std::atomic<bool> ended{false};
  std::atomic<bool> forced{false};
  const DWORD loopThread = GetCurrentThreadId();
  Error e = runSystray(tray, [&] {
    closer = std::jthread([&] {
      HWND w = nullptr;
      // Looks up to 100 times, 20 ms apart, about 2 s in all, since the window may not be there at
      // the first try.
      for (int i = 0; i < 100 && !w; ++i) {
        w = FindWindowW(L"TarnwickTrayWindow", nullptr);
        if (!w) std::this_thread::sleep_for(20ms);
      }
      // Waits for the window's own thread to handle the message, for 5 s at most, and gives up
      // early if that thread hangs.
      if (w) SendMessageTimeoutW(w, WM_CLOSE, 0, 0, SMTO_ABORTIFHUNG, 5000, nullptr);
      // A loop that goes on is ended from outside, so that the test fails
      // instead of hanging.
      for (int i = 0; i < 100 && !ended; ++i) std::this_thread::sleep_for(50ms);
      // The wait above gives the loop about 5 s. forced is set before WM_QUIT is posted, so it can
      // be read as soon as the loop ends.
      if (!ended) {
        forced = true;
        PostThreadMessageW(loopThread, WM_QUIT, 0, 0);
      }
    });
  });
  ended = true;
  EXPECT_FALSE(e) << e.message();
  EXPECT_FALSE(forced) << "the tray's loop went on after WM_CLOSE";
  EXPECT_TRUE(tray.quitting());
}

}  // namespace
}  // namespace tw
