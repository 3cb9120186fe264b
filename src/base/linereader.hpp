#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/io.hpp"

namespace tw {

// Splits a byte stream into lines. A line ends at a line feed; a carriage
// return right before it is dropped; the last line may have no line end,
// unless the reader is told to drop such a line (typed input: a line the
// user never finished with Enter is not one).
// The buffer starts at initialSize and grows only for a long line; a line
// longer than maxLine bytes stops the reading with an error. Reads from the
// source only when the buffer holds no complete line, so the source is read
// at the pace lines are taken.
class LineReader {
 public:
  enum class LastLine { keep, drop };

  LineReader(Reader& source, std::size_t initialSize, std::size_t maxLine,
             LastLine unterminated = LastLine::keep);

  // The next line without its line end, or nullopt at the end of the stream.
  // The view is valid until the next call.
  Result<std::optional<std::string_view>> next();

  std::size_t bufferSize() const noexcept { return buf_.size(); }

 private:
  Reader& source_;
  std::vector<char> buf_;
  std::size_t maxLine_;
  LastLine unterminated_;
  std::size_t start_ = 0;    // first unread byte
  std::size_t end_ = 0;      // one past the last byte read
  std::size_t scanned_ = 0;  // bytes from start_ known to hold no line feed
  bool eof_ = false;
  Error err_;
};

// The same lines from bytes pushed to it piece by piece, for a source that
// hands its bytes out as they arrive (an event loop's reads) rather than
// being read: each complete line goes to a callback at once, straight from
// the piece unless it began in an earlier one. Same line ends and limit as
// LineReader; the last line is kept even without its line end.
class LineSplitter {
 public:
  // Takes each line; false stops the splitting.
  using LineFn = std::function<bool(std::string_view line)>;

  explicit LineSplitter(std::size_t maxLine) : maxLine_(maxLine) {}

  // Hands each line that data completes to onLine, in order, and keeps
  // the unfinished rest. False when onLine stopped; an error (for good)
  // once a line is longer than maxLine bytes.
  Result<bool> push(std::string_view data, const LineFn& onLine);
  // At the end of the stream: the last line, if it had no line end.
  Result<bool> finish(const LineFn& onLine);

 private:
  Result<bool> emit(std::string_view line, const LineFn& onLine);

  std::size_t maxLine_;
  std::string partial_;  // the unfinished line
  Error err_;
};

// The error of a line over the limit.
Error lineTooLong(std::size_t maxLine);

}  // namespace tw
