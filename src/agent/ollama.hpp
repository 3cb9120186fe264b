#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "net/http.hpp"
#include "proto/frames.hpp"

namespace tw {

// Ollama listens here; it is not configurable.
inline constexpr const char* kOllamaBase = "http://127.0.0.1:11434";

inline constexpr std::size_t kOllamaLineInitial = 64 * 1024;
inline constexpr std::size_t kOllamaLineMax = 4 * 1024 * 1024;

// The client of the local Ollama server: lists the installed models, keeps
// the set of models the agent serves, and relays one request, handing each
// line of the answer to a callback as it arrives. Safe for concurrent use.
class ollamaClient {
 public:
  // Called with each non-blank line of an answer, without its line end; the
  // string is the callback's to keep.
  using ChunkFn = std::function<void(std::string line)>;

  struct RunResult {
    proto::Usage usage;
    std::string code;  // empty on success
    Error err;
  };

  // base is the fixed Ollama address; tests point it at a stand-in.
  explicit ollamaClient(std::shared_ptr<net::HttpClient> http, std::string base = kOllamaBase);

  void setModels(const std::vector<std::string>& names);
  bool hasModel(std::string_view name) const;
  // GET /api/tags within 5 s; the names in the answer's order (empty, not
  // absent, when there are none).
  Result<std::vector<std::string>> listModels(const Context& ctx);
  // Relays req to Ollama and streams the answer to onChunk; the caller's
  // context bounds the whole call. The payload moves into the HTTP request.
  RunResult run(const Context& ctx, const ChunkFn& onChunk, proto::Req req);

 private:
  std::shared_ptr<net::HttpClient> http;
  std::string base;
  mutable std::shared_mutex mu;
  std::unordered_set<std::string> models;
};

// A client as every caller makes it: an HTTP client with no overall time
// limit and an empty model set.
std::shared_ptr<ollamaClient> newOllamaClient();

}  // namespace tw
