#include "base/linereader.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace tw {

LineReader::LineReader(Reader& source, std::size_t initialSize, std::size_t maxLine,
                       LastLine unterminated)
    : source_(source),
      buf_(std::max<std::size_t>(initialSize, 1)),
      maxLine_(maxLine),
      unterminated_(unterminated) {}

Error lineTooLong(std::size_t maxLine) {
  return Error("line longer than " + std::to_string(maxLine) + " bytes");
}

static std::string_view dropCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

Result<std::optional<std::string_view>> LineReader::next() {
  for (;;) {
    if (err_) return Unexpected(err_);
    const char* base = buf_.data();
    if (const void* nl = std::memchr(base + start_ + scanned_, '\n', end_ - start_ - scanned_)) {
      std::size_t pos = static_cast<const char*>(nl) - base;
      std::string_view line = dropCR(std::string_view(base + start_, pos - start_));
      start_ = pos + 1;
      scanned_ = 0;
      if (line.size() > maxLine_) {
        err_ = lineTooLong(maxLine_);
        return Unexpected(err_);
      }
      return line;
    }
    scanned_ = end_ - start_;
    if (eof_) {
      if (start_ == end_ || unterminated_ == LastLine::drop) {
        start_ = end_ = scanned_ = 0;
        return std::optional<std::string_view>();
      }
      std::string_view line = dropCR(std::string_view(base + start_, end_ - start_));
      start_ = end_ = scanned_ = 0;
      if (line.size() > maxLine_) {
        err_ = lineTooLong(maxLine_);
        return Unexpected(err_);
      }
      return line;
    }
    // Make room: first reclaim consumed bytes, then grow.
    if (end_ == buf_.size()) {
      if (start_ > 0) {
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      } else {
        // A line, its carriage return and its line feed must fit.
        const std::size_t limit = maxLine_ + 2;
        if (buf_.size() >= limit) {
          err_ = lineTooLong(maxLine_);
          return Unexpected(err_);
        }
        buf_.resize(std::min(limit, buf_.size() * 2));
      }
    }
    auto n = source_.read(std::span<char>(buf_.data() + end_, buf_.size() - end_));
    if (!n) {
      err_ = n.error();
      return Unexpected(err_);
    }
    if (*n == 0) {
      eof_ = true;
    } else {
      end_ += *n;
    }
  }
}

Result<bool> LineSplitter::emit(std::string_view line, const LineFn& onLine) {
  line = dropCR(line);
  if (line.size() > maxLine_) {
    err_ = lineTooLong(maxLine_);
    return Unexpected(err_);
  }
  return onLine(line);
}

Result<bool> LineSplitter::push(std::string_view data, const LineFn& onLine) {
  if (err_) return Unexpected(err_);
  while (!data.empty()) {
    const void* nl = std::memchr(data.data(), '\n', data.size());
    if (!nl) {
      // As LineReader: a line with its carriage return must fit, so more
      // than that without a line feed can only be too long.
      if (partial_.size() + data.size() > maxLine_ + 1) {
        err_ = lineTooLong(maxLine_);
        return Unexpected(err_);
      }
      partial_.append(data);
      return true;
    }
    const std::size_t len = static_cast<const char*>(nl) - data.data();
    Result<bool> more = true;
    if (partial_.empty()) {
      more = emit(data.substr(0, len), onLine);
    } else {
      partial_.append(data.data(), len);
      more = emit(partial_, onLine);
      partial_.clear();
    }
    data.remove_prefix(len + 1);
    if (!more || !*more) return more;
  }
  return true;
}

Result<bool> LineSplitter::finish(const LineFn& onLine) {
  if (err_) return Unexpected(err_);
  if (partial_.empty()) return true;
  Result<bool> more = emit(partial_, onLine);
  partial_.clear();
  return more;
}

}  // namespace tw
