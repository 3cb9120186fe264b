#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "base/error.hpp"

namespace tw {

// A byte stream read piece by piece. read returns the number of bytes put
// into buf, 0 at the end of the stream, or an error.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<std::size_t> read(std::span<char> buf) = 0;
};

// A byte sink. write accepts all of data or fails.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error write(std::string_view data) = 0;
};

}  // namespace tw
