#pragma once

// What a model pull reports as it runs: Ollama's progress records and the
// one-line text the console draws of each. Free of I/O, so that the fuzzer
// and the tests reach it without the HTTP client.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tw {

// One progress record of a pull, as Ollama streams them.
struct PullRecord {
  std::string Status;
  std::string Digest;
  std::int64_t Total = 0;
  std::int64_t Completed = 0;
  std::string Error;
};

// A line of a pull's answer as a record; nullopt for a line that is not one
// (not a JSON object, or a member of the wrong type or out of range).
std::optional<PullRecord> decodePullRecord(std::string_view line);

// One line of a pull's progress: the status alone when no size is known
// (total 0 or less), else "<status>  <percent, %5.1f>%  (<done> / <total>)".
// The percentage is not clamped.
std::string formatPullProgress(std::string_view status, std::int64_t completed, std::int64_t total);

// A byte count in units of 1,024: "1023 B", "1.5 KiB", "4.7 GiB". The unit is
// chosen by whole division, so 1,048,575 bytes are "1024.0 KiB".
std::string humanBytes(std::int64_t n);

}  // namespace tw
