/*
 * Tests the relay's counters and their JSON form. Events are fed into RelayStats and read back
 * through a snapshot; the codec is then checked on a snapshot filled in by hand, so its text is
 * fixed.
 */
#include "agent/core/relay_stats.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "agent/control/status_codec.hpp"

namespace tw {
namespace {

using namespace std::chrono_literals;

TEST(RelayStats, CountsWhatTheRelayReports) {
  RelayStats stats;
  stats.sessionStarted();
  stats.requestFinished("llama3.2:3b", RequestOutcome::served, 10, 1000);
  stats.requestFinished("llama3.2:3b", RequestOutcome::served, 5, 500);
  stats.requestFinished("qwen2.5:7b", RequestOutcome::served, 1, 10);
  stats.requestFinished("qwen2.5:7b", RequestOutcome::failed, 0, 0);
  // A canceled request adds its chunks and bytes but not to the model's Served. Chunks come to
  // 10+5+1+0+3 = 19 and bytes to 1000+500+10+0+30 = 1540.
  stats.requestFinished("llama3.2:3b", RequestOutcome::canceled, 3, 30);
  stats.requestRefused();
  stats.requestRefused();
  stats.sessionEnded(90s);
  stats.sessionStarted();

  RelayStatsSnapshot s = stats.snapshot();
  EXPECT_EQ(s.Sessions, 2);
  EXPECT_EQ(s.Served, 3);
  EXPECT_EQ(s.Failed, 1);
  EXPECT_EQ(s.Canceled, 1);
  EXPECT_EQ(s.Refused, 2);
  EXPECT_EQ(s.Chunks, 19);  // every chunk relayed counts, whatever the end
  EXPECT_EQ(s.Bytes, 1540);
  ASSERT_EQ(s.Models.size(), 2u);
  EXPECT_EQ(s.Models[0].Model, "llama3.2:3b");
  EXPECT_EQ(s.Models[0].Served, 2);
  EXPECT_EQ(s.Models[1].Model, "qwen2.5:7b");
  EXPECT_EQ(s.Models[1].Served, 1);
  // The live session's time counts as it goes.
  EXPECT_GE(s.ConnectedSeconds, 90);
  // The ended session gives 90 s; the extra second leaves room for the live one.
  EXPECT_LE(s.ConnectedSeconds, 91);
  EXPECT_TRUE(std::regex_match(s.Since, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << s.Since;
}

TEST(RelayStats, TheLiveSessionsTimeGrows) {
  RelayStats stats;
  stats.sessionStarted();
  // Just over a second, since the count is in whole seconds.
  std::this_thread::sleep_for(1100ms);
  EXPECT_GE(stats.snapshot().ConnectedSeconds, 1);
}

TEST(RelayStats, OneJsonLineWithItsKeysInOrder) {
  RelayStatsSnapshot s;
  s.Since = "2026-12-15T09:14:00Z";
  s.Sessions = 3;
  s.Served = 42;
  s.Refused = 1;
  s.Chunks = 1234;
  s.Bytes = 56789;
  s.Models = {{"llama3.2:3b", 40}, {"<x>", 2}};
  s.ConnectedSeconds = 3600;
  const std::string text =
      R"({"since":"2026-12-15T09:14:00Z","sessions":3,"served":42,"refused":1,"failed":0,)"
      R"("canceled":0,"chunks":1234,"bytes":56789,"models":[{"model":"llama3.2:3b","served":40},)"
      R"({"model":"\u003cx\u003e","served":2}],"connected_s":3600})";
  EXPECT_EQ(encodeRelayStats(s), text);
  auto back = decodeRelayStats(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(encodeRelayStats(*back), text);
  // A count of the wrong JSON type fails the decoding instead of being read as zero.
  EXPECT_FALSE(decodeRelayStats(R"({"served":"many"})"));
}

}  // namespace
}  // namespace tw
