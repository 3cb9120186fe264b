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

// Both ways of splitting lines give these.
const std::vector<SplitCase> kSplitCases = {
    {"", {}},
    {"a", {"a"}},
    {"a\n", {"a"}},
    {"a\r\nb\r\n", {"a", "b"}},
    {"a\rb\n", {"a\rb"}},  // only a carriage return right before the line feed goes
    {"a\n\nb", {"a", "", "b"}},
    {"last\r", {"last"}},
    {"\n", {""}},
    {"one line\nand a longer second\r\nthird", {"one line", "and a longer second", "third"}},
};

// Over a limit of 10 bytes, after a line "ok": a longer line with its end,
// one without, and one that never ends before far more has come.
const std::vector<std::string> kTooLongTails = {std::string(11, 'y') + "\n", std::string(11, 'y'),
                                                std::string(50, 'z')};

TEST(LineReader, SplitsLinesWhateverThePieceSize) {
  for (const auto& c : kSplitCases) {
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
  for (const std::string& tail : kTooLongTails) {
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

// The lines a splitter hands out for text pushed in pieces of a size, and
// the error it stopped with.
std::vector<std::string> splitAll(std::string_view text, std::size_t piece, std::size_t maxLine,
                                  Error* err = nullptr) {
  LineSplitter splitter(maxLine);
  std::vector<std::string> lines;
  const LineSplitter::LineFn take = [&](std::string_view line) {
    lines.emplace_back(line);
    return true;
  };
  for (std::size_t at = 0; at < text.size(); at += piece) {
    if (auto more = splitter.push(text.substr(at, piece), take); !more) {
      if (err) *err = more.error();
      return lines;
    }
  }
  if (auto last = splitter.finish(take); !last && err) *err = last.error();
  return lines;
}

TEST(LineSplitter, SplitsAsTheReaderWhateverThePieces) {
  for (const auto& c : kSplitCases) {
    for (std::size_t piece : {1u, 2u, 3u, 64u}) {
      Error err;
      EXPECT_EQ(splitAll(c.text, piece, 100, &err), c.lines) << c.text << " piece " << piece;
      EXPECT_FALSE(err);
    }
  }
}

TEST(LineSplitter, LineOverTheLimitFailsAsTheReaderDoes) {
  for (const std::string& tail : kTooLongTails) {
    for (std::size_t piece : {1u, 5u, 64u}) {
      Error err;
      EXPECT_EQ(splitAll("ok\n" + tail, piece, 10, &err), std::vector<std::string>{"ok"});
      ASSERT_TRUE(err) << tail << " piece " << piece;
      EXPECT_EQ(err.message(), "line longer than 10 bytes");
    }
  }
  // Exactly at the limit is fine, with or without CR LF, in one piece or
  // across several.
  for (std::size_t piece : {1u, 3u, 64u}) {
    Error err;
    EXPECT_EQ(splitAll(std::string(10, 'a') + "\r\n" + std::string(10, 'b'), piece, 10, &err),
              (std::vector<std::string>{std::string(10, 'a'), std::string(10, 'b')}));
    EXPECT_FALSE(err) << err.message();
  }
  // The error sticks.
  LineSplitter splitter(4);
  const LineSplitter::LineFn any = [](std::string_view) { return true; };
  EXPECT_FALSE(splitter.push("too long\n", any));
  EXPECT_FALSE(splitter.push("ok\n", any));
  EXPECT_FALSE(splitter.finish(any));
}

TEST(LineSplitter, StopsWhenTheTakerSaysSo) {
  LineSplitter splitter(100);
  std::vector<std::string> seen;
  const LineSplitter::LineFn untilB = [&](std::string_view line) {
    seen.emplace_back(line);
    return line != "b";
  };
  auto more = splitter.push("a\nb\nc\n", untilB);
  ASSERT_TRUE(more);
  EXPECT_FALSE(*more);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace tw
