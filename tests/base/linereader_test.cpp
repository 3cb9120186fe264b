#include "base/linereader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw {
namespace {

// Hands out its text in pieces of a fixed size, then optionally fails.
class PieceReader final : public Reader {
 public:
  PieceReader(std::string text, std::size_t piece, Error failAtEnd = {})
      : text_(std::move(text)), piece_(piece), failAtEnd_(std::move(failAtEnd)) {}
  Result<std::size_t> read(std::span<char> buf) override {
    ++reads;
    if (pos_ == text_.size()) {
      if (failAtEnd_) return Unexpected(failAtEnd_);
      return 0;
    }
    std::size_t n = std::min({piece_, buf.size(), text_.size() - pos_});
    std::copy_n(text_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  int reads = 0;

 private:
  std::string text_;
  std::size_t piece_;
  std::size_t pos_ = 0;
  Error failAtEnd_;
};

std::vector<std::string> readAll(LineReader& r, Error* err = nullptr) {
  std::vector<std::string> lines;
  for (;;) {
    auto line = r.next();
    if (!line) {
      if (err) *err = line.error();
      return lines;
    }
    if (!*line) return lines;
    lines.emplace_back(**line);
  }
}

struct SplitCase {
  std::string text;
  std::vector<std::string> lines;
};

TEST(LineReader, SplitsLinesWhateverThePieceSize) {
  const std::vector<SplitCase> cases = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\rb\n", {"a\rb"}},  // only a carriage return right before the line feed goes
      {"a\n\nb", {"a", "", "b"}},
      {"last\r", {"last"}},
      {"\n", {""}},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {1u, 2u, 3u, 64u}) {
      PieceReader src(c.text, piece);
      LineReader r(src, 4, 100);
      Error err;
      EXPECT_EQ(readAll(r, &err), c.lines) << c.text << " piece " << piece;
      EXPECT_FALSE(err);
    }
  }
}

TEST(LineReader, GrowsForLongLinesUpToTheLimit) {
  std::string longLine(1000, 'x');
  PieceReader src("short\n" + longLine + "\r\nafter\n", 7);
  LineReader r(src, 16, 1000);
  EXPECT_EQ(readAll(r), (std::vector<std::string>{"short", longLine, "after"}));
  EXPECT_LE(r.bufferSize(), 1002u);
}

TEST(LineReader, LineOverTheLimitFailsAfterTheEarlierLines) {
  for (std::string tail : {std::string(11, 'y') + "\n", std::string(11, 'y'),
                           std::string(50, 'z')}) {
    PieceReader src("ok\n" + tail, 5);
    LineReader r(src, 4, 10);
    Error err;
    EXPECT_EQ(readAll(r, &err), std::vector<std::string>{"ok"});
    ASSERT_TRUE(err) << tail;
    EXPECT_EQ(err.message(), "line longer than 10 bytes");
  }
  // Exactly at the limit is fine, with or without CR LF.
  PieceReader src(std::string(10, 'a') + "\r\n" + std::string(10, 'b'), 3);
  LineReader r(src, 4, 10);
  Error err;
  EXPECT_EQ(readAll(r, &err).size(), 2u);
  EXPECT_FALSE(err);
}

TEST(LineReader, ReadErrorIsReportedAfterTheLinesBeforeIt) {
  PieceReader src("one\ntwo\npartial", 100, Error("connection reset"));
  LineReader r(src, 64, 100);
  Error err;
  EXPECT_EQ(readAll(r, &err), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(err.message(), "connection reset");
  // The error sticks.
  EXPECT_FALSE(r.next());
}

TEST(LineReader, ReadsOnlyWhenNoCompleteLineIsBuffered) {
  PieceReader src("a\nb\nc\n", 100);
  LineReader r(src, 64, 100);
  ASSERT_TRUE(r.next());
  EXPECT_EQ(src.reads, 1);
  ASSERT_TRUE(r.next());
  ASSERT_TRUE(r.next());
  EXPECT_EQ(src.reads, 1);
}

}  // namespace
}  // namespace tw
