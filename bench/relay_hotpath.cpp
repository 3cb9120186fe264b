// The per-line cost of relaying Ollama's answer: read a line, copy it, probe
// it for the final counts, and encode it as a chunk frame with the line
// compacted and escaped. Runs ollamaClient::run itself over an in-memory
// HTTP answer, with a callback that encodes each chunk the way the session
// does, so the figure is the real path minus the sockets. The two frame
// codecs on that path are also timed alone: the chunk encoder, and the
// decoder every broker frame goes through.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "agent/ollama/ollama.hpp"
#include "proto/frames.hpp"

namespace {

using namespace tw;

class MemoryResponse final : public net::HttpResponse {
 public:
  explicit MemoryResponse(const std::string& body) : body_(body) {}
  int status() const override { return 200; }
  std::optional<std::string> header(std::string_view) const override { return std::nullopt; }
  Result<std::size_t> read(std::span<char> buf) override {
    // Ollama's answer arrives in transport-sized pieces.
    std::size_t n = std::min({buf.size(), body_.size() - pos_, std::size_t{16384}});
    std::copy_n(body_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  const std::string& body_;
  std::size_t pos_ = 0;
};

class MemoryClient final : public net::HttpClient {
 public:
  explicit MemoryClient(const std::string& body) : body_(body) {}
  Result<std::unique_ptr<net::HttpResponse>> send(const Context&, net::HttpRequest) override {
    return std::unique_ptr<net::HttpResponse>(new MemoryResponse(body_));
  }

 private:
  const std::string& body_;
};

double nsPerLine(const std::string& line, std::size_t lines) {
  std::string body;
  body.reserve((line.size() + 1) * lines);
  for (std::size_t i = 0; i < lines; ++i) body.append(line).push_back('\n');
  ollamaClient client(std::make_shared<MemoryClient>(body), "http://memory");
  client.setModels({"llama3:8b"});
  proto::Req req{.T = "req", .ID = "req-0001", .Op = "chat", .Payload = R"({"model":"llama3:8b"})"};
  std::string frame;
  std::size_t frames = 0;
  auto onChunk = [&](std::string l) {
    frame.clear();
    if (!proto::encode(frame, proto::Chunk{.ID = req.ID, .Delta = std::move(l)})) ++frames;
  };
  // One warm-up pass, then the best of five.
  double best = 1e18;
  for (int round = 0; round < 6; ++round) {
    frames = 0;
    auto start = std::chrono::steady_clock::now();
    auto r = client.run(Context::background(), onChunk, req);
    auto took = std::chrono::steady_clock::now() - start;
    if (r.err || frames != lines) {
      std::fprintf(stderr, "relay failed: %s (%zu frames)\n", r.err.message().c_str(), frames);
      return -1;
    }
    double ns = std::chrono::duration<double, std::nano>(took).count() / static_cast<double>(lines);
    if (round > 0 && ns < best) best = ns;
  }
  return best;
}

// The best of five rounds of n calls of f, after one warm-up round.
template <class F>
double nsPerCall(std::size_t n, F&& f) {
  double best = 1e18;
  for (int round = 0; round < 6; ++round) {
    auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < n; ++i) f();
    auto took = std::chrono::steady_clock::now() - start;
    double ns = std::chrono::duration<double, std::nano>(took).count() / static_cast<double>(n);
    if (round > 0 && ns < best) best = ns;
  }
  return best;
}

double chunkEncodeNs(const std::string& line) {
  std::string frame;
  std::size_t failed = 0;
  double ns = nsPerCall(200000, [&] {
    frame.clear();
    if (proto::encode(frame, proto::Chunk{.ID = "req-0001", .Delta = line})) ++failed;
  });
  return failed ? -1 : ns;
}

double decodeIncomingNs(const std::string& message) {
  std::size_t failed = 0;
  double ns = nsPerCall(200000, [&] {
    auto in = proto::decodeIncoming(message);
    if (!in || (in->head.T == "req" && !in->req)) ++failed;
  });
  return failed ? -1 : ns;
}

}  // namespace

int main() {
  // A typical streamed chat line, about 100 bytes.
  const std::string chat =
      R"({"model":"llama3:8b","created_at":"2024-05-01T12:00:00.000Z","message":{"role":"assistant","content":" the"},"done":false})";
  const std::string big = R"({"model":"llama3:8b","message":{"role":"assistant","content":")" +
                          std::string(4096 - 70, 'x') + R"("},"done":false})";
  const std::string final =
      R"({"model":"llama3:8b","done":true,"total_duration":5012345678,"prompt_eval_count":26,"eval_count":290,"eval_duration":4700000000})";
  std::printf("relay hot path (read line, copy, usage probe, compact/escape, chunk frame)\n");
  std::printf("  %5zu-byte chat line : %8.1f ns/line\n", chat.size(), nsPerLine(chat, 200000));
  std::printf("  %5zu-byte final line: %8.1f ns/line\n", final.size(), nsPerLine(final, 200000));
  std::printf("  %5zu-byte line      : %8.1f ns/line\n", big.size(), nsPerLine(big, 20000));
  std::printf("chunk frame encoder alone\n");
  std::printf("  %5zu-byte chat line : %8.1f ns/frame\n", chat.size(), chunkEncodeNs(chat));
  const std::string req =
      R"({"t":"req","id":"req-0001","op":"chat","stream":true,"payload":{"model":"llama3:8b","messages":[{"role":"user","content":"Why is the sky blue? Answer in one short paragraph."}],"options":{"temperature":0.2}}})";
  const std::string cancel = R"({"t":"cancel","id":"req-0001"})";
  std::printf("broker frame decoder (decodeIncoming)\n");
  std::printf("  %5zu-byte req frame : %8.1f ns/frame\n", req.size(), decodeIncomingNs(req));
  std::printf("  %5zu-byte cancel    : %8.1f ns/frame\n", cancel.size(), decodeIncomingNs(cancel));
  return 0;
}
