// A pull's answer from Ollama: split into lines with the pull's limit, each
// line decoded as a progress record and drawn as progress text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "agent/ollama/pull_progress.hpp"
#include "base/linereader.hpp"
#include "base/text.hpp"

namespace {

// The answer, handed out in small uneven pieces as a network would.
class Pieces final : public tw::Reader {
 public:
  explicit Pieces(std::string_view data) : data_(data) {}
  tw::Result<std::size_t> read(std::span<char> buf) override {
    std::size_t n = std::min({buf.size(), data_.size(), std::size_t{1} + (data_.size() % 97)});
    std::copy_n(data_.data(), n, buf.data());
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Pieces body(std::string_view(reinterpret_cast<const char*>(data), size));
  // Small limits, so that the fuzzer reaches the long-line path too.
  tw::LineReader lines(body, 64, 4096);
  for (;;) {
    auto line = lines.next();
    if (!line || !*line) break;
    auto record = tw::decodePullRecord(tw::trimSpace(**line));
    if (!record) continue;
    std::string text = tw::formatPullProgress(record->Status, record->Completed, record->Total);
    if (record->Total <= 0 && text != record->Status) __builtin_trap();
  }
  return 0;
}
