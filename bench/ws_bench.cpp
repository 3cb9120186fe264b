// Frames per second the WebSocket client writes over loopback: the relay
// sends one 150-byte text frame per Ollama line, so this is the ceiling of
// the tunnel's chunk rate on one connection. The second figure adds what
// the session does around each frame: a 10 s write limit of its own.
#include <benchmark/benchmark.h>

#include <string>

#include "net/websocket.hpp"
#include "support/ws_server.hpp"

namespace {

using namespace std::chrono_literals;

void writeFrames(benchmark::State& state, bool withLimit) {
  tw::testing::WsTestServer server({.keepMessages = false});
  auto ws = tw::net::dialWebSocket(tw::Context(), server.url("/agent"));
  if (!ws) {
    state.SkipWithError(ws.error().message().c_str());
    return;
  }
  auto conn = server.accept();
  std::string frame =
      R"({"t":"chunk","id":"r-0001","delta":{"model":"m","message":{"role":"assistant",)"
      R"("content":"Hello"},"done":false}})";
  frame.resize(150, ' ');  // JSON allows trailing white space
  for (auto _ : state) {
    tw::Error err;
    if (withLimit) {
      auto [ctx, cancel] = tw::withTimeout(tw::Context(), 10s);
      err = (*ws)->writeText(ctx, frame);
      cancel();
    } else {
      err = (*ws)->writeText(tw::Context(), frame);
    }
    if (err) {
      state.SkipWithError(err.message().c_str());
      break;
    }
  }
}

void BM_WsWriteText150(benchmark::State& state) { writeFrames(state, false); }
void BM_WsWriteText150WithLimit(benchmark::State& state) { writeFrames(state, true); }

BENCHMARK(BM_WsWriteText150)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_WsWriteText150WithLimit)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
