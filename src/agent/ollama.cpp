#include "agent/ollama.hpp"

#include <fmt/format.h>

#include <chrono>
#include <mutex>

#include "base/json.hpp"
#include "base/linereader.hpp"
#include "base/text.hpp"

namespace tw {

namespace {

using namespace std::chrono_literals;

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
    if (body.size() + *n > limit) {
      return Unexpected(Error(fmt::format("answer larger than {} bytes", limit)));
    }
    body.append(buf, *n);
  }
}

Result<std::vector<std::string>> decodeTags(std::string_view body) {
  std::vector<std::string> names;
  Error err = json::decodeObject(body, [&](std::string_view key, const json::Raw& v) -> Error {
    if (key != "models") return {};
    names.clear();
    if (v.kind == json::Kind::null) return {};
    if (v.kind != json::Kind::array) return Error("cannot decode models: not a list");
    json::ArrayReader entries(v.text);
    while (entries.next()) {
      std::string name;
      const json::Raw& entry = entries.value();
      if (entry.kind != json::Kind::null) {
        Error e = json::decodeObject(entry.text, [&](std::string_view k, const json::Raw& m) {
          return k == "name" ? json::decode(m, name) : Error();
        });
        if (e) return e;
      }
      names.push_back(std::move(name));
    }
    return entries.error();
  });
  if (err) return Unexpected(err);
  return names;
}

// The model a request names; empty when the payload does not decode.
std::string probeModel(std::string_view payload) {
  std::string model;
  Error err = json::decodeObject(payload, [&](std::string_view key, const json::Raw& v) {
    return key == "model" ? json::decode(v, model) : Error();
  });
  return err ? std::string() : model;
}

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
  if (err || !done) return std::nullopt;
  return u;
}

bool isBlank(std::string_view line) { return trimSpace(line).empty(); }

}  // namespace

ollamaClient::ollamaClient(std::shared_ptr<net::HttpClient> h, std::string b)
    : http(std::move(h)), base(std::move(b)) {}

std::shared_ptr<ollamaClient> newOllamaClient() {
  return std::make_shared<ollamaClient>(std::shared_ptr<net::HttpClient>(net::newHttpClient()));
}

void ollamaClient::setModels(const std::vector<std::string>& names) {
  std::unordered_set<std::string> set(names.begin(), names.end());
  std::unique_lock lock(mu);
  models = std::move(set);
}

bool ollamaClient::hasModel(std::string_view name) const {
  std::shared_lock lock(mu);
  return models.find(std::string(name)) != models.end();
}

Result<std::vector<std::string>> ollamaClient::listModels(const Context& ctx) {
  auto [listCtx, cancel] = withTimeout(ctx, kListTimeout);
  auto resp = http->send(listCtx, net::HttpRequest{.method = "GET", .url = base + "/api/tags"});
  Result<std::vector<std::string>> result = Unexpected(Error());
  if (!resp) {
    result = Unexpected(resp.error());
  } else if (auto body = readAll(**resp, kMaxTagsBody); !body) {
    result = Unexpected(body.error());
  } else {
    result = decodeTags(*body);
  }
  cancel();
  return result;
}

ollamaClient::RunResult ollamaClient::run(const Context& ctx, const ChunkFn& onChunk,
                                          proto::Req req) {
  auto path = proto::lookupOp(req.Op);
  if (!path) {
    return {{},
            std::string(proto::kCodeOpDenied),
            Error(fmt::format("op {} not allowed", quote(req.Op)))};
  }
  std::string model = probeModel(req.Payload);
  if (model.empty() || !hasModel(model)) {
    return {{},
            std::string(proto::kCodeModelUnavailable),
            Error(fmt::format("model {} unavailable", quote(model)))};
  }

  auto resp = http->send(ctx, net::HttpRequest{.method = "POST",
                                               .url = base + std::string(*path),
                                               .headers = {{"Content-Type", "application/json"}},
                                               .body = std::move(req.Payload)});
  if (!resp) {
    bool timedOut = isDeadlineExceeded(ctx.err());
    return {
        {}, std::string(timedOut ? proto::kCodeTimeout : proto::kCodeOllamaError), resp.error()};
  }
  if ((*resp)->status() != 200) {
    int status = (*resp)->status();
    resp->reset();  // closed without reading the body
    return {
        {}, std::string(proto::kCodeOllamaError), Error(fmt::format("ollama status {}", status))};
  }

  RunResult result;
  LineReader lines(**resp, kOllamaLineInitial, kOllamaLineMax);
  for (;;) {
    auto line = lines.next();
    if (!line) {
      result.code = std::string(ctx.done() ? proto::kCodeTimeout : proto::kCodeOllamaError);
      result.err = line.error();
      return result;
    }
    if (!*line) return result;
    std::string_view text = **line;
    if (isBlank(text)) continue;
    std::string copy(text);
    // Probe before the callback takes the copy; the line is the same.
    std::optional<proto::Usage> final = probeFinal(copy);
    onChunk(std::move(copy));
    if (final) result.usage = *final;
  }
}

}  // namespace tw
