/*
 * Talks to Ollama over HTTP: short JSON questions, and long answers streamed line by line. Both
 * model listings go through getModelList, which reads the whole body under a size limit. run and
 * pullModel share stream, which cuts the body into lines and says how it ended; each caller turns
 * that ending into its own result. run serves only models given earlier to setModels. Loads are
 * noted only once trackLoads has been called, by noteLoad before a relayed request, and
 * unloadOwnModels uses up those notes. The served set and the load notes have separate mutexes,
 * and neither is held during an HTTP exchange.
 */
#include "agent/ollama/ollama.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "agent/core/logging.hpp"
#include "base/json.hpp"
#include "base/linereader.hpp"
#include "base/text.hpp"

namespace tw {

namespace {

using namespace std::chrono_literals;

// Bounds a listing from the send to the last byte of the body, and each unload request on its own.
constexpr auto kListTimeout = 5s;
// A model list is a few kilobytes; refuse to hold an unbounded answer.
constexpr std::size_t kMaxTagsBody = 16 * 1024 * 1024;

Result<std::string> readAll(net::HttpResponse& r, std::size_t limit) {
  std::string body;
  char buf[16 * 1024];
  for (;;) {
    auto n = r.read(buf);
    if (!n) return Unexpected(n.error());
    if (*n == 0) return body;
    // Checked before the append, so body never grows past limit; an answer of exactly limit bytes
    // still passes.
    if (body.size() + *n > limit) {
      return Unexpected(Error(fmt::format("answer larger than {} bytes", limit)));
    }
    body.append(buf, *n);
  }
}

}  // namespace

Result<std::vector<std::string>> decodeModelNames(std::string_view body) {
  std::vector<std::string> names;
  Error err = json::decodeObject(body, [&](std::string_view key, const json::Raw& v) -> Error {
    if (key != "models") return {};
    // Starts over, so a second models key would replace the names of the first and not add to
    // them. A null or absent list leaves names empty, which is a valid answer and not an error.
    names.clear();
    if (v.kind == json::Kind::null) return {};
    if (v.kind != json::Kind::array) return Error("cannot decode models: not a list");
    json::Cursor entries(v.text, json::Kind::array);
    while (entries.next()) {
      std::string name;
      const json::Raw& entry = entries.value();
      if (entry.kind != json::Kind::null) {
        Error e = json::decodeObject(entry.text, [&](std::string_view k, const json::Raw& m) {
          return k == "name" ? json::decode(m, name) : Error();
        });
        if (e) return e;
      }
      // Pushed even when the entry is null or has no name: such an entry becomes an empty string,
      // and the result keeps one element per entry.
      names.push_back(std::move(name));
    }
    // The loop ends on the last entry and on malformed text alike; only this tells the two apart.
    return entries.error();
  });
  if (err) return Unexpected(err);
  return names;
}

Error notRunningOr(const Error& err, std::string_view base) {
  if (!net::isConnectionRefused(err)) return err;
  return Error("Ollama is not running on " + std::string(base), ErrorDomain::none, 0, err);
}

std::string modelOf(std::string_view payload) {
  std::string model;
  Error err = json::decodeObject(payload, [&](std::string_view key, const json::Raw& v) {
    return key == "model" ? json::decode(v, model) : Error();
  });
  // A name decoded before the error is dropped too, so run refuses a payload that is only partly
  // readable, as it does one without a model.
  return err ? std::string() : model;
}

namespace {

// Usage counts from a line that carries done true; nullopt for any other.
std::optional<proto::Usage> probeFinal(std::string_view line) {
  bool done = false;
  proto::Usage u;
  Error err = json::decodeObject(line, [&](std::string_view key, const json::Raw& v) -> Error {
    if (key == "done") return json::decode(v, done);
    if (key == "prompt_eval_count") return json::decode(v, u.PromptTokens);
    if (key == "eval_count") return json::decode(v, u.EvalTokens);
    if (key == "total_duration") return json::decode(v, u.TotalDurationNs);
    if (key == "eval_duration") return json::decode(v, u.EvalDurationNs);
    return {};
  });
  // Counts alone are not enough: {"eval_count":12} gives nullopt, while
  // {"done":true,"eval_count":12} gives EvalTokens 12 and leaves the other counts at their
  // defaults.
  if (err || !done) return std::nullopt;
  return u;
}

bool isBlank(std::string_view line) { return trimSpace(line).empty(); }

}  // namespace

ollamaClient::ollamaClient(std::shared_ptr<net::HttpClient> h, std::string b)
    : http(std::move(h)), base(std::move(b)) {}

std::shared_ptr<ollamaClient> newOllamaClient(std::string base) {
  return std::make_shared<ollamaClient>(std::shared_ptr<net::HttpClient>(net::newPlainHttpClient()),
                                        std::move(base));
}

void ollamaClient::setModels(const std::vector<std::string>& names) {
  // Built before the lock is taken, so readers in hasModel wait only for the move. The new set
  // replaces the old one whole, and duplicate names collapse.
  std::unordered_set<std::string> set(names.begin(), names.end());
  std::unique_lock lock(mu);
  models = std::move(set);
}

bool ollamaClient::hasModel(std::string_view name) const {
  std::shared_lock lock(mu);
  // The set is keyed by std::string without a transparent hash, so the view has to be copied for
  // the lookup.
  return models.find(std::string(name)) != models.end();
}

Result<std::vector<std::string>> ollamaClient::getModelList(const Context& ctx,
                                                            std::string_view path, bool requireOk) {
  auto [listCtx, cancel] = withTimeout(ctx, kListTimeout);
  auto resp =
      http->send(listCtx, net::HttpRequest{.method = "GET", .url = base + std::string(path)});
  Result<std::vector<std::string>> result = Unexpected(Error());
  if (!resp) {
    result = Unexpected(resp.error());
  } else if (int status = (*resp)->status(); requireOk && status != 200) {
    result = Unexpected(Error(fmt::format("ollama status {}", status)));
  } else if (auto body = readAll(**resp, kMaxTagsBody); !body) {
    result = Unexpected(body.error());
  } else {
    result = decodeModelNames(*body);
  }
  // Not before this point: listCtx has to cover the reading of the body as well as the send.
  cancel();
  return result;
}

// The listing reads whatever body comes: an answer that is not a list of
// models fails as such, whatever its status.
Result<std::vector<std::string>> ollamaClient::listModels(const Context& ctx) {
  return getModelList(ctx, "/api/tags", false);
}

// The same shape as the list of installed models.
Result<std::vector<std::string>> ollamaClient::listRunning(const Context& ctx) {
  return getModelList(ctx, "/api/ps", true);
}

void ollamaClient::trackLoads() {
  std::lock_guard lock(loadedMu);
  tracking = true;
}

void ollamaClient::noteLoad(const Context& ctx, const std::string& model) {
  {
    // The lock ends with this block, so the listing below, which can take seconds, holds up
    // neither trackLoads nor other requests.
    std::lock_guard lock(loadedMu);
    if (!tracking || loadedForAgent.contains(model) || loadedForOwner.contains(model)) return;
  }
  // Asked once per model and pause: a quick local call before a request
  // that takes seconds. An Ollama that cannot tell leaves the model alone.
  auto running = listRunning(ctx);
  if (!running) return;
  const bool held = std::find(running->begin(), running->end(), model) != running->end();
  std::lock_guard lock(loadedMu);
  (held ? loadedForOwner : loadedForAgent).insert(model);
}

void ollamaClient::unloadOwnModels(const Context& ctx) {
  std::unordered_set<std::string> ours;
  {
    std::lock_guard lock(loadedMu);
    // Takes the notes and empties them in one step under the lock, so what noteLoad adds while the
    // unloading runs is kept for the next call. The early returns below do not put the taken notes
    // back.
    ours.swap(loadedForAgent);
    loadedForOwner.clear();
  }
  if (ours.empty()) return;
  auto running = listRunning(ctx);
  if (!running) {
    logf("ollama: could not list the models in memory, so none is unloaded: {}",
         running.error().message());
    return;
  }
  // Walks what Ollama holds, not what was noted. With a and b noted and b and c in memory, only b
  // is unloaded: a is already gone and c is not the agent's.
  for (const std::string& model : *running) {
    if (!ours.contains(model)) continue;
    std::string body;
    json::Writer(body)
        .beginObject()
        .key("model")
        .string(model)
        .key("keep_alive")
        .integer(0)
        .endObject();
    auto [unloadCtx, cancel] = withTimeout(ctx, kListTimeout);
    auto resp =
        http->send(unloadCtx, net::HttpRequest{.method = "POST",
                                               .url = base + "/api/generate",
                                               .headers = {{"Content-Type", "application/json"}},
                                               .body = std::move(body)});
    Error err;
    if (!resp) {
      err = resp.error();
    } else if (int status = (*resp)->status(); status != 200) {
      err = Error(fmt::format("ollama status {}", status));
    } else if (auto answer = readAll(**resp, kMaxTagsBody); !answer) {
      // The answer's text is not used, but a body that does not arrive in full counts as a failed
      // unload.
      err = answer.error();
    }
    cancel();
    if (err) {
      logf("ollama: could not unload {}: {}", model, err.message());
    } else {
      logf("ollama: unloaded {} to give the GPU's memory back", model);
    }
  }
}

ollamaClient::RunResult ollamaClient::run(const Context& ctx, const ChunkFn& onChunk,
                                          proto::Req req, const ReadFn& beforeRead) {
  auto path = proto::lookupOp(req.Op);
  if (!path) {
    return {{},
            std::string(proto::kCodeOpDenied),
            Error(fmt::format("op {} not allowed", quote(req.Op)))};
  }
  // Has to be read before the payload is moved into the request below.
  std::string model = modelOf(req.Payload);
  if (model.empty() || !hasModel(model)) {
    return {{},
            std::string(proto::kCodeModelUnavailable),
            Error(fmt::format("model {} unavailable", quote(model)))};
  }

  // Must come before the request goes out: afterwards the model could be in memory because of this
  // very request and would pass for the owner's.
  noteLoad(ctx, model);

  RunResult result;
  Streamed s = stream(
      ctx,
      net::HttpRequest{.method = "POST",
                       .url = base + std::string(*path),
                       .headers = {{"Content-Type", "application/json"}},
                       .body = std::move(req.Payload)},
      kOllamaLineMax,
      [&](std::string_view text) {
        std::string copy(text);
        // Probe before the callback takes the copy; the line is the same.
        std::optional<proto::Usage> final = probeFinal(copy);
        onChunk(std::move(copy));
        // The last line with done true decides the usage, and it stays in the result even when the
        // stream fails after it.
        if (final) result.usage = *final;
        return true;
      },
      beforeRead);
  switch (s.end) {
    case StreamEnd::sendFailed:
      result.code = isDeadlineExceeded(ctx.err()) ? proto::kCodeTimeout : proto::kCodeOllamaError;
      break;
    case StreamEnd::badStatus:
      result.code = proto::kCodeOllamaError;
      break;
    case StreamEnd::readFailed:
      result.code = ctx.done() ? proto::kCodeTimeout : proto::kCodeOllamaError;
      break;
    // These two ends leave code and err empty, which is what success means to the caller. The line
    // callback above returns true for every line, so stopped does not arise from it.
    case StreamEnd::stopped:
    case StreamEnd::complete:
      return result;
  }
  result.err = s.err;
  return result;
}

ollamaClient::Streamed ollamaClient::stream(const Context& ctx, net::HttpRequest req,
                                            std::size_t maxLine,
                                            const std::function<bool(std::string_view)>& onLine,
                                            const ReadFn& beforeRead) {
  auto resp = http->send(ctx, std::move(req));
  if (!resp) return {StreamEnd::sendFailed, resp.error()};
  if (int status = (*resp)->status(); status != 200) {
    return {StreamEnd::badStatus, Error(fmt::format("ollama status {}", status))};
  }
  // The body is handed out as it arrives, on the HTTP client's loop thread
  // for the plain client, while this thread waits.
  LineSplitter lines(maxLine);
  bool stopped = false;
  Error lineErr;
  // Remembers a refusal by onLine in stopped, so that the end can be told from a body that simply
  // ran out. Blank lines are skipped without ending the stream.
  const LineSplitter::LineFn each = [&](std::string_view line) {
    if (isBlank(line)) return true;
    stopped = !onLine(line);
    return !stopped;
  };
  Error readErr = (*resp)->readEach(
      [&](std::string_view piece) {
        auto more = lines.push(piece, each);
        if (!more) lineErr = more.error();
        return more && *more;
      },
      beforeRead);
  // Hands over a last line that has no line end: in a body of two records with one newline between
  // them, the second reaches onLine only here. After an error or a stop the leftover is a fragment
  // nobody wants, so it is not flushed.
  if (!lineErr && !stopped && !readErr) {
    if (auto last = lines.finish(each); !last) lineErr = last.error();
  }
  // The order matters: a splitter error or a refusal by onLine ends the reading from this side, so
  // both rank above whatever readEach reported. stopped is tested after finish because the last
  // line can be refused too.
  if (lineErr) return {StreamEnd::readFailed, lineErr};
  if (stopped) return {StreamEnd::stopped, {}};
  if (readErr) return {StreamEnd::readFailed, readErr};
  return {StreamEnd::complete, {}};
}

Error ollamaClient::pullModel(const Context& ctx, std::string_view name,
                              const ProgressFn& onProgress) {
  std::string body;
  json::Writer(body)
      .beginObject()
      .key("model")
      .string(name)
      .key("stream")
      .boolean(true)
      .endObject();
  std::string last;
  Error failed;
  Streamed s =
      stream(ctx,
             net::HttpRequest{.method = "POST",
                              .url = base + "/api/pull",
                              .headers = {{"Content-Type", "application/json"}},
                              .body = std::move(body)},
             kPullLineMax, [&](std::string_view line) {
               // A line that is not a record is no news, good or bad.
               auto record = decodePullRecord(trimSpace(line));
               if (!record) return true;
               if (!record->Error.empty()) {
                 // Kept outside the stream, because a stopped stream carries no error of its own;
                 // returning false then ends the download's progress at this record.
                 failed = Error(record->Error);
                 return false;
               }
               last = record->Status;
               if (onProgress) {
                 onProgress(formatPullProgress(record->Status, record->Completed, record->Total));
               }
               return true;
             });
  // Only a record with an error stops this stream, so failed is set here. This has to precede the
  // test of s.err, which is empty after a stop.
  if (s.end == StreamEnd::stopped) return failed;
  if (s.err) return s.err;
  if (last == "success") return {};
  // A body can end in good order without the pull being done: if the last record said "pulling
  // manifest", the caller gets an error quoting that status.
  return Error(fmt::format("pull ended without success (last status: {})", quote(last)));
}

}  // namespace tw
