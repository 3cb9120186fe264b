// How long the Ollama path's HTTP waits, for each client (the system's:
// Beast on Linux, WinHTTP on Windows; the plain one of the Ollama path),
// over loopback:
//   line   from the server writing a line, alone in its chunk, to the
//          caller having read it: a client that holds a chunk back until
//          the next one begins shows the server's next write here (the
//          server writes the next line after kHeldBack without an answer)
//   cancel from the context's cancel to the blocked read's return, with
//          the server sending nothing
// Prints figures and asserts nothing; built with the benchmarks, run under
// Wine too (agent.exe's client is the one that matters there).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/linereader.hpp"
#include "net/http.hpp"
#include "support/http_server.hpp"

namespace {

using namespace std::chrono_literals;
using tw::Clock;
using tw::testing::HttpExchange;
using tw::testing::HttpTestServer;

constexpr int kLines = 40;
constexpr int kCancels = 20;
constexpr auto kHeldBack = 1s;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void print(const char* client, const char* what, std::vector<double> v) {
  if (v.empty()) {
    std::printf("%-8s %-8s no samples\n", client, what);
    return;
  }
  std::sort(v.begin(), v.end());
  auto at = [&](double p) { return v[std::min(v.size() - 1, std::size_t(p * v.size()))]; };
  std::printf("%-8s %-8s n=%-3zu median %8.3f ms  p90 %8.3f ms  max %8.3f ms\n", client, what,
              v.size(), at(0.5), at(0.9), v.back());
}

std::vector<double> lineLatencies(tw::net::HttpClient& client) {
  std::vector<Clock::time_point> written(kLines);
  std::atomic<int> read{0};
  HttpTestServer server([&](HttpExchange& ex) {
    ex.sendHead(200, {{"Content-Type", "application/x-ndjson"}});
    for (int i = 0; i < kLines; ++i) {
      written[i] = Clock::now();
      if (!ex.sendBody("{\"n\":" + std::to_string(i) + "}\n")) return;
      auto until = Clock::now() + kHeldBack;
      while (read.load() <= i && Clock::now() < until) std::this_thread::sleep_for(100us);
      ex.sleep(5ms);
    }
    ex.finish();
  });
  std::vector<double> out;
  auto resp = client.send(tw::Context(), {"POST", server.url("/api/chat"), {}, "{}"});
  if (!resp) {
    std::printf("line: %s\n", resp.error().message().c_str());
    return out;
  }
  tw::LineReader lines(**resp, 64 * 1024, 4 * 1024 * 1024);
  for (int i = 0; i < kLines; ++i) {
    auto line = lines.next();
    auto now = Clock::now();
    if (!line || !*line) break;
    out.push_back(ms(now - written[i]));
    read.store(i + 1);
  }
  return out;
}

std::vector<double> cancelLatencies(tw::net::HttpClient& client) {
  HttpTestServer server([](HttpExchange& ex) {
    ex.sendHead(200, {}, std::size_t{1} << 20);
    ex.sendBody("{\"n\":0}\n");
    ex.waitClientGone(10s);
  });
  std::vector<double> out;
  for (int i = 0; i < kCancels; ++i) {
    auto [ctx, cancel] = tw::withCancel(tw::Context());
    auto resp = client.send(ctx, {"GET", server.url("/stream"), {}, ""});
    if (!resp) break;
    std::vector<char> buf(1024);
    if (!(*resp)->read(buf)) break;
    Clock::time_point cancelled;
    std::jthread canceller([&, cancel = cancel] {
      std::this_thread::sleep_for(50ms);
      cancelled = Clock::now();
      cancel();
    });
    auto n = (*resp)->read(buf);
    auto now = Clock::now();
    canceller.join();
    if (n) break;
    out.push_back(ms(now - cancelled));
  }
  return out;
}

}  // namespace

int main() {
  struct Kind {
    const char* name;
    std::unique_ptr<tw::net::HttpClient> client;
  };
  Kind kinds[] = {{"system", tw::net::newHttpClient()}, {"plain", tw::net::newPlainHttpClient()}};
  std::printf("http latency over loopback: %d lines one chunk each, %d cancels of a blocked read\n",
              kLines, kCancels);
  for (auto& k : kinds) {
    print(k.name, "line", lineLatencies(*k.client));
    print(k.name, "cancel", cancelLatencies(*k.client));
  }
  return 0;
}
