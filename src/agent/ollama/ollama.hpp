#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "agent/ollama/ollama_address.hpp"
#include "agent/ollama/pull_progress.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "net/http.hpp"
#include "proto/frames.hpp"

namespace tw {

inline constexpr std::size_t kOllamaLineMax = 4 * 1024 * 1024;
// A pull's progress records are small; a longer line is not one.
inline constexpr std::size_t kPullLineMax = 1024 * 1024;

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

  // base is Ollama's address (ollamaBaseFor); tests point it at a stand-in.
  explicit ollamaClient(std::shared_ptr<net::HttpClient> http, std::string base = kOllamaBase);

  // The base URL requests go to.
  const std::string& address() const noexcept { return base; }

  void setModels(const std::vector<std::string>& names);
  bool hasModel(std::string_view name) const;
  // GET /api/tags within 5 s; the names in the answer's order (empty, not
  // absent, when there are none).
  Result<std::vector<std::string>> listModels(const Context& ctx);
  // Called before each read of the answer from Ollama, after the chunks of
  // what was read before: the moment to send what the chunks queued.
  using ReadFn = std::function<void()>;

  // Relays req to Ollama and streams the answer to onChunk; the caller's
  // context bounds the whole call. The payload moves into the HTTP request.
  // onChunk and beforeRead may run on the HTTP client's own thread (the
  // plain client's loop, which reads every answer in flight) while the
  // caller waits; they must not wait for another answer of that client.
  RunResult run(const Context& ctx, const ChunkFn& onChunk, proto::Req req,
                const ReadFn& beforeRead = {});

  // GET /api/ps within 5 s: the models Ollama holds in memory now.
  Result<std::vector<std::string>> listRunning(const Context& ctx);

  // From now on, notes before each request whether Ollama loads the model
  // for this agent or holds it already for its owner (one look at what it
  // holds, per model until the next unloadOwnModels), so that
  // unloadOwnModels knows what is the agent's to give back.
  void trackLoads();

  // Gives the GPU's memory back: asks Ollama to unload (a request with a
  // keep-alive of zero) each model that this agent's own requests had it
  // load and that it still holds. Models the owner loaded for their own use
  // (already in memory when the agent's first request for them came) stay.
  // Logs what it unloaded and what it could not; the models loaded for the
  // agent are forgotten either way.
  void unloadOwnModels(const Context& ctx);

  // Called with the progress text of each record of a pull, without a line
  // end, before the next line is read (on the HTTP client's thread, as
  // run's callbacks).
  using ProgressFn = std::function<void(std::string text)>;

  // Asks Ollama to pull the model and follows the download: each progress
  // record becomes a text for onProgress (which may be empty), and the pull
  // succeeds only when the last record that decodes says "success". The
  // context bounds the whole exchange.
  Error pullModel(const Context& ctx, std::string_view name, const ProgressFn& onProgress);

 private:
  // How a streamed answer ended.
  enum class StreamEnd { sendFailed, badStatus, readFailed, stopped, complete };
  struct Streamed {
    StreamEnd end = StreamEnd::complete;
    Error err;
  };
  // Sends req and, with a 200 answer, hands each line that is not blank to
  // onLine as it arrives, until the body ends or onLine returns false. Any
  // other status is "ollama status " and its number, with the body left
  // unread.
  Streamed stream(const Context& ctx, net::HttpRequest req, std::size_t maxLine,
                  const std::function<bool(std::string_view line)>& onLine,
                  const ReadFn& beforeRead = {});

  // GET base+path within 5 s, decoded as a list of models; requireOk: a
  // status other than 200 is an error of its own.
  Result<std::vector<std::string>> getModelList(const Context& ctx, std::string_view path,
                                                bool requireOk);

  // Before a request for model: notes whether Ollama will load it for this
  // agent (it is not in memory yet) or holds it already for its owner.
  void noteLoad(const Context& ctx, const std::string& model);

  std::shared_ptr<net::HttpClient> http;
  std::string base;
  mutable std::shared_mutex mu;
  std::unordered_set<std::string> models;
  // Models Ollama loaded for this agent's requests, and models it held for
  // their owner before the agent asked for them.
  std::mutex loadedMu;
  bool tracking = false;
  std::unordered_set<std::string> loadedForAgent;
  std::unordered_set<std::string> loadedForOwner;
};

// The model a request's payload names; empty when the payload does not
// decode.
std::string modelOf(std::string_view payload);

// The name of each of an answer's models (/api/tags, /api/ps).
Result<std::vector<std::string>> decodeModelNames(std::string_view body);

// "Ollama is not running on <base>" when err is a refused connection to
// Ollama (the socket's own words stay its cause); err itself otherwise.
Error notRunningOr(const Error& err, std::string_view base);

// A client as every caller makes it: of Ollama at base (ollamaBaseFor), over
// the plain HTTP client with no overall time limit, with an empty model set.
std::shared_ptr<ollamaClient> newOllamaClient(std::string base);

}  // namespace tw
