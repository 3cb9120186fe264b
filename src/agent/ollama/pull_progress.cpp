#include "agent/ollama/pull_progress.hpp"

#include <fmt/format.h>

#include "base/json.hpp"

namespace tw {

std::optional<PullRecord> decodePullRecord(std::string_view line) {
  PullRecord r;
  Error err = json::decodeObject(line, [&](std::string_view key, const json::Raw& v) -> Error {
    if (key == "status") return json::decode(v, r.Status);
    if (key == "digest") return json::decode(v, r.Digest);
    if (key == "total") return json::decode(v, r.Total);
    if (key == "completed") return json::decode(v, r.Completed);
    if (key == "error") return json::decode(v, r.Error);
    return {};
  });
  if (err) return std::nullopt;
  return r;
}

std::string humanBytes(std::int64_t n) {
  constexpr std::int64_t unit = 1024;
  if (n < unit) return fmt::format("{} B", n);
  std::int64_t div = unit;
  int exp = 0;
  for (std::int64_t q = n / unit; q >= unit; q /= unit) {
    div *= unit;
    ++exp;
  }
  return fmt::format("{:.1f} {}iB", static_cast<double>(n) / static_cast<double>(div),
                     "KMGTPE"[exp]);
}

std::string formatPullProgress(std::string_view status, std::int64_t completed,
                               std::int64_t total) {
  if (total <= 0) return std::string(status);
  double percent = static_cast<double>(completed) / static_cast<double>(total) * 100;
  return fmt::format("{}  {:5.1f}%  ({} / {})", status, percent, humanBytes(completed),
                     humanBytes(total));
}

}  // namespace tw
