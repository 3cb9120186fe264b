#include "agent/control/ipc.hpp"

#include <algorithm>
#include <optional>

#include "agent/core/logging.hpp"
#include "base/console.hpp"
#include "base/json_record.hpp"
#include "base/linereader.hpp"
#include "base/taskgroup.hpp"
#include "base/text.hpp"

namespace tw {

namespace {

// A status answer is a few hundred bytes; this bounds what an impostor
// holding the pipe's name could make a client buffer.
constexpr std::size_t kMaxAnswerLine = 4 << 20;
constexpr std::size_t kInitialLineBuffer = 4096;
constexpr auto kStatusConnectLimit = std::chrono::seconds(3);

// Every member whose name folds to "cmd" is taken, so the last one wins.
constexpr auto kIpcRequest =
    json::record<ipcRequest>("request").field("cmd", &ipcRequest::Cmd, json::anyCase);

ipcResponse failure(std::string message) {
  ipcResponse r;
  r.State = kStateError;
  r.Error = std::move(message);
  return r;
}

}  // namespace

Result<ipcRequest> decodeIpcRequest(std::string_view line) {
  auto value = json::parse(line);
  if (!value) return Unexpected(value.error());
  ipcRequest req;
  if (value->kind == json::Kind::null) return req;
  if (value->kind != json::Kind::object) return Unexpected(Error("request is not a JSON object"));
  if (Error err = json::decodeRecord(value->text, kIpcRequest, req)) return Unexpected(err);
  return req;
}

ipcResponse handleIPC(std::string_view cmd, agentStatus& status) {
  if (cmd == "status") return status.Status();
  if (cmd == "pause") {
    status.Pause();
    return status.Status();
  }
  if (cmd == "resume") {
    status.Resume();
    return status.Status();
  }
  if (cmd == "refresh") {
    status.Reconnect();
    return status.Status();
  }
  if (cmd == "fullscreen") {
    status.FullScreenSeen();
    return status.Status();
  }
  if (cmd == "enroll") {
    auto started = status.StartEnroll();
    if (!started) return failure(started.error().message());
    ipcResponse r = status.Status();
    r.VerificationURI = started->VerificationURI;
    r.UserCode = started->UserCode;
    return r;
  }
  return failure("unknown cmd: " + std::string(cmd));
}

void serveIPCConn(IpcConn& conn, agentStatus& status) {
  // The line end counts towards the limit.
  LineReader lines(conn, kInitialLineBuffer, kIpcMaxLine - 1);
  for (;;) {
    auto line = lines.next();
    // The end of the stream, a failed read and an over-long line all end
    // the connection; the last gets no answer.
    if (!line || !*line) return;
    auto req = decodeIpcRequest(**line);
    std::string answer =
        !req                   ? encodeIpcResponse(failure("bad request"))
        : req->Cmd == "stats" ? encodeRelayStats(status.Stats())
                               : encodeIpcResponse(handleIPC(req->Cmd, status));
    answer.push_back('\n');
    // A failed write shows again as a failed read, which ends the loop.
    (void)conn.write(answer);
  }
}

Duration nextAcceptDelay(Duration previous) {
  if (previous <= Duration::zero()) return kAcceptRetryFirst;
  return std::min(previous * 2, kAcceptRetryMax);
}

Error serveIPC(const Context& ctx, IpcListener& listener, agentStatus& status, RetryWait wait) {
  if (!wait) wait = [](const Context& c, Duration d) { return c.sleepFor(d); };
  // Destroyed in reverse order: the watcher first, then the connection
  // tasks are cancelled (their reads end at once) and joined.
  TaskGroup conns(ctx);
  auto watcher = onDone(ctx, [&listener] { listener.close(); });
  Duration delay{0};
  for (;;) {
    auto accepted = listener.accept(conns.context());
    if (accepted) {
      std::shared_ptr<IpcConn> conn(std::move(*accepted));
      // The task lets go of the connection as soon as it is served, so the
      // handle is closed then and not when the finished task is reaped.
      Error e = conns.spawn([conn, &status](const Context&) mutable {
        serveIPCConn(*conn, status);
        conn.reset();
      });
      if (e) logf("ipc: {}", e.message());
      delay = Duration{0};
      continue;
    }
    delay = nextAcceptDelay(delay);
    if (ctx.done()) return {};
    logf("ipc: accept error: {}; retrying in {}", accepted.error().message(),
         formatDuration(delay));
    if (!wait(ctx, delay)) return {};
  }
}

namespace {

// The request line out, the answer line in, undecoded.
Result<std::string> exchangeLine(IpcConn& conn, std::string_view cmd) {
  std::string request;
  json::encodeRecord(request, kIpcRequest, ipcRequest{.Cmd = std::string(cmd)});
  request.push_back('\n');
  if (Error e = conn.write(request)) return Unexpected(wrap("write request", e));
  LineReader lines(conn, kInitialLineBuffer, kMaxAnswerLine);
  auto line = lines.next();
  if (!line) return Unexpected(wrap("read answer", line.error()));
  if (!*line) {
    return Unexpected(Error("read answer: the agent closed the connection without answering"));
  }
  return std::string(**line);
}

}  // namespace

Result<ipcResponse> exchangeIPC(IpcConn& conn, std::string_view cmd) {
  auto line = exchangeLine(conn, cmd);
  if (!line) return Unexpected(line.error());
  auto answer = decodeIpcResponse(*line);
  if (!answer) return Unexpected(wrap("read answer", answer.error()));
  return answer;
}

Result<ipcResponse> dialIPC(const Context& ctx, std::string_view address, std::string_view cmd) {
  auto conn = connectIPC(ctx, address);
  if (!conn) return Unexpected(conn.error());
  return exchangeIPC(**conn, cmd);
}

DialFunc dialerFor(std::string address) {
  return [address = std::move(address)](const Context& ctx, std::string_view cmd) {
    return dialIPC(ctx, address, cmd);
  };
}

Result<RelayStatsSnapshot> dialStats(const Context& ctx, std::string_view address) {
  auto conn = connectIPC(ctx, address);
  if (!conn) return Unexpected(conn.error());
  auto line = exchangeLine(**conn, "stats");
  if (!line) return Unexpected(line.error());
  // An agent that predates the command answers with a failed status.
  if (auto status = decodeIpcResponse(*line);
      status && status->State == kStateError && !status->Error.empty()) {
    return Unexpected(Error(status->Error));
  }
  auto stats = decodeRelayStats(*line);
  if (!stats) return Unexpected(wrap("read answer", stats.error()));
  return stats;
}

StatsDialFunc statsDialerFor(std::string address) {
  return [address = std::move(address)](const Context& ctx) { return dialStats(ctx, address); };
}

int runStatusCommand(std::string_view address) {
  setLogOutput(stderrWriter());
  auto [ctx, cancel] = withTimeout(Context::background(), kStatusConnectLimit);
  auto answer = dialIPC(ctx, address, "status");
  cancel();
  if (!answer) {
    logf("status: {}", answer.error().message());
    return 1;
  }
  if (Error e = stdoutWriter()->write(encodeIpcResponse(*answer) + "\n")) {
    logf("status: {}", e.message());
    return 1;
  }
  // What was lent follows on a line of its own; an agent that cannot tell
  // leaves it out, and the status alone still answers the question.
  auto [statsCtx, cancelStats] = withTimeout(Context::background(), kStatusConnectLimit);
  auto stats = dialStats(statsCtx, address);
  cancelStats();
  if (!stats) {
    logf("stats: {}", stats.error().message());
    return 0;
  }
  (void)stdoutWriter()->write(encodeRelayStats(*stats) + "\n");
  return 0;
}

}  // namespace tw
