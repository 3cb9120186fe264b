#include "base/appendfile.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.hpp"
#include "support/temp_dir.hpp"

namespace tw {
namespace {

using testing::TempDir;

std::filesystem::path fsPath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

bool isFileThere(const std::string& path) { return std::filesystem::exists(fsPath(path)); }

TEST(AppendFile, CreatesOrAppendsNeverTruncates) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.join("agent.log");
  ASSERT_TRUE(testing::writeText(path, "kept\n"));
  {
    auto first = openAppend(path, 0644);
    ASSERT_TRUE(first) << first.error().message();
    auto second = openAppend(path, 0644);
    ASSERT_TRUE(second) << second.error().message();
    // Two writers of one file: each write lands at the end as it is then.
    ASSERT_FALSE((*first)->write("one\n"));
    ASSERT_FALSE((*second)->write("two\n"));
    ASSERT_FALSE((*first)->write("three\n"));
  }
  EXPECT_EQ(readFile(path).value(), "kept\none\ntwo\nthree\n");

  const std::string fresh = dir.join("new.log");
  auto w = openAppend(fresh, 0644);
  ASSERT_TRUE(w) << w.error().message();
  ASSERT_FALSE((*w)->write("x"));
  EXPECT_EQ(readFile(fresh).value(), "x");
}

TEST(AppendFile, AMissingFolderNamesThePath) {
  TempDir dir;
  const std::string path = dir.join("missing/agent.log");
  auto w = openAppend(path, 0644);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message().rfind("open " + path + ": ", 0), 0u) << w.error().message();
  EXPECT_TRUE(isNotExist(w.error()));
}

// The lines of a log file, each checked to end in a line feed.
std::vector<std::string> linesOf(const std::string& path) {
  auto text = readFile(path);
  EXPECT_TRUE(text) << text.error().message();
  if (!text) return {};
  EXPECT_TRUE(text->empty() || text->back() == '\n') << path << " ends inside a line";
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text->size();) {
    std::size_t end = text->find('\n', start);
    if (end == std::string::npos) break;
    lines.push_back(text->substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// "t<writer> <n> " and padding to a fixed width: a split or merged line
// shows in its length or its fields.
std::string numberedLine(int writer, int n) {
  std::string line = "t" + std::to_string(writer) + " " + std::to_string(n) + " ";
  line.resize(40, 'x');
  return line + "\n";
}

TEST(RotatingAppend, LinesFromSeveralThreadsAreKeptWholeAndInOrderAcrossTheFiles) {
  constexpr int kWriters = 4;
  constexpr int kLines = 300;
  constexpr std::uint64_t kMax = 2000;  // 50 lines a file
  struct Case {
    const char* name;
    int keep;
  };
  // With room for every file nothing may be missing; with three kept, only
  // the oldest lines are gone.
  for (const Case c : {Case{"every file kept", 100}, Case{"three kept", 3}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.join("agent.log");
    auto w = openRotatingAppend(path, 0644, {kMax, c.keep});
    ASSERT_TRUE(w) << w.error().message();
    std::vector<std::thread> threads;
    for (int t = 0; t < kWriters; ++t) {
      threads.emplace_back([&, t] {
        for (int n = 0; n < kLines; ++n) EXPECT_FALSE((*w)->write(numberedLine(t, n)));
      });
    }
    for (auto& t : threads) t.join();

    int files = 0;
    while (isFileThere(path + "." + std::to_string(files + 1))) ++files;
    // 1200 lines of 41 bytes, 48 to a file: 25 files written in all.
    EXPECT_EQ(files, std::min(c.keep, 24));
    EXPECT_FALSE(isFileThere(path + "." + std::to_string(files + 1)));

    // Oldest first: path.<files> ... path.1, path.
    std::vector<std::string> all;
    for (int i = files; i >= 0; --i) {
      const std::string name = i ? path + "." + std::to_string(i) : path;
      auto size = readFile(name).value().size();
      EXPECT_LE(size, kMax) << name;
      EXPECT_GT(size, i ? kMax - 41 : 0) << name << ": moved aside before it was full";
      for (auto& l : linesOf(name)) all.push_back(std::move(l));
    }
    std::map<int, std::vector<int>> seen;
    for (const std::string& l : all) {
      ASSERT_EQ(l.size(), 40u) << l;
      int writer = -1;
      int n = -1;
      ASSERT_EQ(std::sscanf(l.c_str(), "t%d %d ", &writer, &n), 2) << l;
      EXPECT_EQ(l, numberedLine(writer, n).substr(0, 40));
      seen[writer].push_back(n);
    }
    // 48 lines in each of the files there.
    EXPECT_EQ(all.size(), static_cast<std::size_t>(48 * (files + 1)));
    for (int t = 0; t < kWriters; ++t) {
      // What is left of each writer's lines is the end of them, unbroken (a
      // writer that finished early may have none left).
      const std::vector<int>& got = seen[t];
      if (c.keep != 100 && got.empty()) continue;
      ASSERT_FALSE(got.empty()) << "writer " << t;
      const int first = c.keep == 100 ? 0 : got.front();
      std::vector<int> want;
      for (int n = first; n < kLines; ++n) want.push_back(n);
      EXPECT_EQ(got, want) << "writer " << t;
    }
  }
}

TEST(RotatingAppend, AnOversizedFileMovesAsideAtTheFirstWriteAndAGapIsFilledFirst) {
  TempDir dir;
  const std::string path = dir.join("agent.log");
  ASSERT_TRUE(testing::writeText(path, std::string(500, 'o') + "\n"));
  ASSERT_TRUE(testing::writeText(path + ".2", "two\n"));
  ASSERT_TRUE(testing::writeText(path + ".3", "three\n"));
  auto w = openRotatingAppend(path, 0644, {100, 3});
  ASSERT_TRUE(w) << w.error().message();
  ASSERT_FALSE((*w)->write("new\n"));
  EXPECT_EQ(readFile(path).value(), "new\n");
  EXPECT_EQ(readFile(path + ".1").value(), std::string(500, 'o') + "\n");
  EXPECT_EQ(readFile(path + ".2").value(), "two\n");
  EXPECT_EQ(readFile(path + ".3").value(), "three\n");
  // A line longer than the limit still goes whole into a file of its own.
  const std::string longLine = std::string(300, 'l') + "\n";
  ASSERT_FALSE((*w)->write(longLine));
  EXPECT_EQ(readFile(path).value(), longLine);
  EXPECT_EQ(readFile(path + ".1").value(), "new\n");
  EXPECT_EQ(readFile(path + ".2").value(), std::string(500, 'o') + "\n");
  EXPECT_EQ(readFile(path + ".3").value(), "two\n");
}

TEST(RotatingAppend, AFileThatCannotBeMovedKeepsTheLinesAndRotationIsTriedAgainLater) {
  TempDir dir;
  const std::string path = dir.join("agent.log");
  ASSERT_TRUE(testing::writeText(path + ".1", "one\n"));
  ASSERT_TRUE(testing::writeText(path + ".2", "two\n"));
  // A folder with something in it cannot be removed as a file, on either
  // system: the oldest place cannot be freed.
  ASSERT_FALSE(makeDirs(dir.join("agent.log.3/held"), 0755));
  auto w = openRotatingAppend(path, 0644, {160, 3});
  ASSERT_TRUE(w) << w.error().message();
  std::string written;
  for (int n = 0; n < 8; ++n) {
    written += numberedLine(0, n);
    ASSERT_FALSE((*w)->write(numberedLine(0, n)));
  }
  // Past the limit, every line in the one file, the old ones untouched.
  EXPECT_EQ(readFile(path).value(), written);
  EXPECT_EQ(readFile(path + ".1").value(), "one\n");
  EXPECT_EQ(readFile(path + ".2").value(), "two\n");

  ASSERT_TRUE(std::filesystem::remove_all(fsPath(dir.join("agent.log.3"))));
  // The next try comes once another sixteenth of the limit has been
  // written (10 bytes: at the next line).
  ASSERT_FALSE((*w)->write("after\n"));
  EXPECT_EQ(readFile(path).value(), "after\n");
  EXPECT_EQ(readFile(path + ".1").value(), written);
  EXPECT_EQ(readFile(path + ".2").value(), "one\n");
  EXPECT_EQ(readFile(path + ".3").value(), "two\n");
}

}  // namespace
}  // namespace tw
