#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/control/status_codec.hpp"
#include "agent/core/status.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/io.hpp"

// The control pipe: newline-delimited JSON between the user's programs (the
// tray, the pull console, `agent -status`) and the agent serving as a
// service. A Windows named pipe there, a Unix stream socket on POSIX; the
// line protocol above the transport is the same code on both.
namespace tw {

// A request line decoded: the command name.
struct ipcRequest {
  std::string Cmd;
};

// A request line with its line end must fit in this many bytes.
inline constexpr std::size_t kIpcMaxLine = 65536;

// The fixed first wait after a failed accept, and the longest one.
inline constexpr Duration kAcceptRetryFirst = std::chrono::milliseconds(5);
inline constexpr Duration kAcceptRetryMax = std::chrono::seconds(1);

// Where the control pipe lives: on Windows always the pipe's one fixed
// name; on POSIX the configured socket path, else /run/tarnwick/agent.sock.
std::string controlAddressFor(const std::optional<std::string>& configuredSocket);

// One accepted or dialled connection: a byte stream both ways, closed when
// the object goes.
class IpcConn : public Reader, public Writer {};

// The server's side of the transport.
class IpcListener {
 public:
  virtual ~IpcListener() = default;
  // Waits for the next client. The returned connection's reads and writes
  // fail as soon as connCtx ends. Fails at once after close().
  virtual Result<std::unique_ptr<IpcConn>> accept(const Context& connCtx) = 0;
  // Makes a pending and every later accept fail. Safe from any thread.
  virtual void close() = 0;
};

// One request line as the agent reads it: one JSON value, either null or an
// object whose "cmd" member (name matched without regard to case) is a text
// or null. Anything else fails.
Result<ipcRequest> decodeIpcRequest(std::string_view line);

// The command table: what the agent answers to cmd, after calling on status.
ipcResponse handleIPC(std::string_view cmd, agentStatus& status);

// Serves one connection until the client ends it, a read fails or a line
// is too long: each request line gets one answer line, in order.
void serveIPCConn(IpcConn& conn, agentStatus& status);

// The wait after a failed accept, given the previous one (zero after a
// success): 5 ms, then doubled, at most 1 s.
Duration nextAcceptDelay(Duration previous);

// Waits for d unless ctx ends first; true when the whole time passed.
using RetryWait = std::function<bool(const Context&, Duration)>;

// The accept loop over any listener: each connection is served by a task of
// its own; a failed accept is logged and retried after nextAcceptDelay.
// Closes the listener when ctx ends and returns once the loop and the
// connection tasks have ended; never fails.
Error serveIPC(const Context& ctx, IpcListener& listener, agentStatus& status, RetryWait wait = {});

// Creates the control pipe at address and serves it until ctx ends. Fails
// only when the pipe cannot be created (its name is held by another agent,
// the system refuses); returns no error once ctx ended.
Error startIPCServer(const Context& ctx, agentStatus& status, std::string_view address);

// Connects to the control pipe at address. ctx bounds only the attempt:
// while every instance is busy it tries again every 10 ms until ctx ends; a
// missing pipe fails at once.
Result<std::unique_ptr<IpcConn>> connectIPC(const Context& ctx, std::string_view address);

// One request over a fresh connection to address: connect (bounded by
// ctx), send {"cmd":cmd}, read one answer, close. Once connected there is no
// time limit: "enroll" waits for the agent's call to the account service.
Result<ipcResponse> dialIPC(const Context& ctx, std::string_view address, std::string_view cmd);

// One request over the control pipe, its address already chosen: the
// command's answer, or why there is none. ctx bounds only the connection
// attempt. What the pipe's clients (the tray, the pull console) are given.
using DialFunc = std::function<Result<ipcResponse>(const Context& ctx, std::string_view cmd)>;

// dialIPC bound to address.
DialFunc dialerFor(std::string address);

// The pipe's "stats": what the agent at address has lent since it started.
// ctx bounds only the connection attempt.
Result<RelayStatsSnapshot> dialStats(const Context& ctx, std::string_view address);
using StatsDialFunc = std::function<Result<RelayStatsSnapshot>(const Context& ctx)>;
StatsDialFunc statsDialerFor(std::string address);

// The exchange over a connected conn: the request line out, one answer in.
Result<ipcResponse> exchangeIPC(IpcConn& conn, std::string_view cmd);

// `agent -status`: asks the agent at address for its status (3 s to
// connect), prints the answer as one JSON object on standard output, then
// what the agent has lent ("stats") as a second one, and returns 0; when the
// agent cannot be reached, logs why and returns 1.
int runStatusCommand(std::string_view address);

}  // namespace tw
