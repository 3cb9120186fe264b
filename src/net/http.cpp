/*
 * Drains a response body through the virtual read, reusing one buffer.
 */
#include "net/http.hpp"

#include <vector>

namespace tw::net {

Error HttpResponse::readEach(const DataFn& onData, const ReadFn& beforeRead) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    if (beforeRead) beforeRead();
    auto n = read(buf);
    if (!n) return n.error();
    if (*n == 0) return {};
    // The piece views buf, which the next read overwrites.
    if (!onData(std::string_view(buf.data(), *n))) return {};
  }
}

}  // namespace tw::net
