/*
 * Tests the log line from message to output: the stamp in front, the single line feed at the end,
 * and one whole write per message even with many threads. The fixture points the process-wide log
 * output at a CaptureWriter, so each test reads back what logMessage and logf wrote. Two forms are
 * covered, UTC and local time, and the last call that set the output decides which one applies.
 */
#include "agent/core/logging.hpp"

#include <fmt/chrono.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/console.hpp"

namespace tw {
namespace {

// Records each write as it arrives; can be told to fail.
class CaptureWriter final : public Writer {
 public:
  Error write(std::string_view data) override {
    std::lock_guard lock(mu);
    // Fails one write only, and the refused data is not recorded, so writes holds just what got
    // through.
    if (failNext) {
      failNext = false;
      return Error("disk full");
    }
    writes.emplace_back(data);
    return {};
  }
  std::mutex mu;
  std::vector<std::string> writes;
  bool failNext = false;
};

// GoogleTest builds a new fixture for each test, so writes starts out empty. TearDown puts stderr
// back because the output is shared by the whole process.
class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override { setLogOutput(out); }
  void TearDown() override { setLogOutput(stderrWriter()); }
  std::shared_ptr<CaptureWriter> out = std::make_shared<CaptureWriter>();
};

// "YYYY-MM-DDTHH:MM:SSZ " followed by the message.
bool hasStamp(const std::string& line) {
  // A 'd' stands for any digit and other characters for themselves. The form is 21 characters
  // long, which is why the tests find the message at substr(21).
  const std::string form = "dddd-dd-ddTdd:dd:ddZ ";
  if (line.size() < form.size()) return false;
  for (std::size_t i = 0; i < form.size(); ++i) {
    bool ok = form[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == form[i];
    if (!ok) return false;
  }
  return true;
}

// Reads the fields by fixed position, so the line must already have the stamp's form; std::stoi
// throws where it finds no digits. sys_days counts in UTC, so no zone enters the result.
std::chrono::system_clock::time_point parseStamp(const std::string& line) {
  std::tm tm{};
  tm.tm_year = std::stoi(line.substr(0, 4)) - 1900;
  tm.tm_mon = std::stoi(line.substr(5, 2)) - 1;
  tm.tm_mday = std::stoi(line.substr(8, 2));
  using namespace std::chrono;
  auto days = sys_days{year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} /
                       day{static_cast<unsigned>(tm.tm_mday)}};
  return days + hours{std::stoi(line.substr(11, 2))} + minutes{std::stoi(line.substr(14, 2))} +
         seconds{std::stoi(line.substr(17, 2))};
}

TEST_F(LoggingTest, StampIsUtcSecondsThenTheMessage) {
  // Rounded down because the stamp has no fractions: a line logged at 12.7 s is stamped 12, which
  // would otherwise lie before the start.
  auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  logMessage("agent stopped");
  auto after = std::chrono::system_clock::now();
  ASSERT_EQ(out->writes.size(), 1u);
  const std::string& line = out->writes[0];
  EXPECT_TRUE(hasStamp(line)) << line;
  EXPECT_EQ(line.substr(21), "agent stopped\n");
  auto stamp = parseStamp(line);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
}

TEST_F(LoggingTest, ExactlyOneLineFeedPerMessage) {
  logMessage("no line end");
  logMessage("has one\n");
  // An empty message still makes a line, holding only the stamp and the line feed.
  logMessage("");
  ASSERT_EQ(out->writes.size(), 3u);
  EXPECT_EQ(out->writes[0].substr(21), "no line end\n");
  EXPECT_EQ(out->writes[1].substr(21), "has one\n");
  EXPECT_EQ(out->writes[2].substr(21), "\n");
}

TEST_F(LoggingTest, FormattedMessagesKeepNonAsciiText) {
  logf("not enrolled \xe2\x80\x94 waiting ({}) {}", "10m0s", 3);
  ASSERT_EQ(out->writes.size(), 1u);
  EXPECT_EQ(out->writes[0].substr(21), "not enrolled \xe2\x80\x94 waiting (10m0s) 3\n");
}

TEST_F(LoggingTest, ConcurrentLinesNeverInterleave) {
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) logf("task {} line {} {}", t, i, std::string(50, 'x'));
    });
  }
  // Destroying the jthreads joins them, so writes can be read below without its lock. 8 threads x
  // 200 lines make the 1600 expected.
  threads.clear();
  ASSERT_EQ(out->writes.size(), 1600u);
  std::map<std::string, int> seen;
  for (const auto& w : out->writes) {
    ASSERT_TRUE(hasStamp(w)) << w;
    std::string msg = w.substr(21);
    // The fixed tail of 50 x's shows a line that was cut short or had another mixed into its end.
    ASSERT_TRUE(msg.ends_with(" " + std::string(50, 'x') + "\n")) << w;
    ++seen[msg];
  }
  EXPECT_EQ(seen.size(), 1600u);  // every line arrived whole and once
}

TEST_F(LoggingTest, FailedWriteIsDroppedAndTheNextTriesAgain) {
  // The error doesn't reach the caller, and "lost" isn't written again later: only "kept" is
  // found.
  out->failNext = true;
  logMessage("lost");
  logMessage("kept");
  ASSERT_EQ(out->writes.size(), 1u);
  EXPECT_EQ(out->writes[0].substr(21), "kept\n");
}

TEST(UtcLogWriter, ReturnsMessageLengthOrTheOutputsError) {
  auto capture = std::make_shared<CaptureWriter>();
  utcLogWriter w{capture};
  auto [n, err] = w.Write("hello\n");
  // The count covers the message alone, 6 for "hello\n", though 27 bytes reach the output with the
  // stamp.
  EXPECT_EQ(n, 6u);
  EXPECT_FALSE(err);
  ASSERT_EQ(capture->writes.size(), 1u);
  EXPECT_EQ(capture->writes[0].size(), 21u + 6u);
  capture->failNext = true;
  auto [n2, err2] = w.Write("x\n");
  EXPECT_EQ(n2, 0u);
  EXPECT_EQ(err2.message(), "disk full");
}

// The default form: the local time, year first with slashes, then the
// message. (That it is the local time rather than UTC is shown where the
// zone can be set for the process: logging_posix_test.)
TEST_F(LoggingTest, DefaultFormIsLocalTimeWithSlashes) {
  setDefaultLogOutput(out);
  auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  logMessage("ignoring invalid release public key \"zz\"");
  auto after = std::chrono::system_clock::now();
  setLogOutput(out);
  logMessage("back to UTC");

  ASSERT_EQ(out->writes.size(), 2u);
  const std::string& line = out->writes[0];
  // This stamp is 20 characters, one fewer than the UTC form, as it has no Z.
  EXPECT_EQ(line.substr(20), "ignoring invalid release public key \"zz\"\n");
  std::set<std::string> stamps;
  // The clock may pass into a new second during the call, so every second in the span is accepted:
  // from 10 to 11.2 that is 10 and 11.
  for (auto t = before; t <= after; t += std::chrono::seconds(1)) {
    stamps.insert(fmt::format("{:%Y/%m/%d %H:%M:%S} ",
                              fmt::localtime(std::chrono::system_clock::to_time_t(t))));
  }
  EXPECT_TRUE(stamps.contains(line.substr(0, 20))) << line;
  EXPECT_TRUE(hasStamp(out->writes[1])) << out->writes[1];
}

}  // namespace
}  // namespace tw
