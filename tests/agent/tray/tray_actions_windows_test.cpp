#include <gtest/gtest.h>

#include "agent/tray/tray_actions.hpp"

namespace tw {
namespace {

// Open logs opens the service's log, wherever the tray itself runs from.
TEST(TrayWindows, OpenLogsOpensTheServicesLog) {
  EXPECT_EQ(agentLogPath(), "C:\\ProgramData\\Tarnwick\\agent.log");
}

}  // namespace
}  // namespace tw
