/*
 * Decodes one line of a model pull's progress and renders it as text for display. A line that does
 * not decode gives nullopt, leaving the caller to decide what that means.
 */
#include "agent/ollama/pull_progress.hpp"

#include <fmt/format.h>

#include "base/json_record.hpp"

namespace tw {

namespace {

constexpr auto kPullRecord = json::record<PullRecord>("pull progress")
                                 .field("status", &PullRecord::Status)
                                 .field("digest", &PullRecord::Digest)
                                 .field("total", &PullRecord::Total)
                                 .field("completed", &PullRecord::Completed)
                                 .field("error", &PullRecord::Error);

}  // namespace

std::optional<PullRecord> decodePullRecord(std::string_view line) {
  auto r = json::decodeRecord(line, kPullRecord);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::string humanBytes(std::int64_t n) {
  constexpr std::int64_t unit = 1024;
  if (n < unit) return fmt::format("{} B", n);
  std::int64_t div = unit;
  int exp = 0;
  // For 5242880, q starts at 5120, so div becomes 1048576 and exp 1; q is then 5 and the result is
  // "5.0 MiB". The largest int64 stops at exp 5, the last letter.
  for (std::int64_t q = n / unit; q >= unit; q /= unit) {
    div *= unit;
    ++exp;
  }
  return fmt::format("{:.1f} {}iB", static_cast<double>(n) / static_cast<double>(div),
                     "KMGTPE"[exp]);
}

std::string formatPullProgress(std::string_view status, std::int64_t completed,
                               std::int64_t total) {
  // Without a known total there is no percentage, and this also keeps the division below from a
  // zero divisor.
  if (total <= 0) return std::string(status);
  double percent = static_cast<double>(completed) / static_cast<double>(total) * 100;
  return fmt::format("{}  {:5.1f}%  ({} / {})", status, percent, humanBytes(completed),
                     humanBytes(total));
}

}  // namespace tw
