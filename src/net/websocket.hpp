#pragma once

#include <cstddef>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "net/tls.hpp"

namespace tw::net {

// WebSocket close statuses the agent uses.
inline constexpr int kCloseInvalidData = 1007;
inline constexpr int kCloseMessageTooBig = 1009;

// How the kernel watches a connection for a peer that vanished without a
// word (a sleeping laptop's Wi-Fi, a NAT that dropped the mapping, a pulled
// cable): probes after idle time, one every interval, given up after count
// unanswered ones; data unacknowledged for unacknowledged ends it too.
// The agent's own pings (one every heartbeat, 20 s unless the broker says
// otherwise) put data in flight within a heartbeat of the path's death, and
// the limit on unacknowledged data then runs from that ping: a dead path is
// noticed between 25 and 45 s after it died. (At 45 s the same reasoning
// gave 45 to 65 s, measured at 66 s.) An idle connection without pings is
// given up after the probes, also by 45 s.
struct KeepAlive {
  std::chrono::seconds idle{15};
  std::chrono::seconds interval{5};
  int count = 6;
  std::chrono::seconds unacknowledged{25};
};

struct WebSocketDialOptions {
  // Trust anchors for wss; null means the operating system's.
  std::shared_ptr<const RootStore> roots;
  // The lowest TLS version accepted for wss; a server that negotiates less
  // is refused.
  TlsVersion minTls = TlsVersion::tls13;
  // The kernel's watch of the connection; none when absent.
  std::optional<KeepAlive> keepAlive;
};

struct WsMessage {
  bool binary = false;
  std::string data;
};

// One client WebSocket connection (RFC 6455). One read and one write may run
// at the same time on different threads; closeNow and closeWith may be
// called from any thread at any time. Destroying it closes it at once.
class WebSocket {
 public:
  virtual ~WebSocket() = default;

  // A received message larger than limit makes the connection close with
  // status 1009 and the pending read fail.
  virtual void setReadLimit(std::size_t limit) = 0;

  // How long a write may wait for the socket to take its bytes (0, the
  // default: only the write's context bounds it); past it the connection is
  // closed and the write fails as at its context's deadline. A setting of
  // the connection rather than a context per write, since nearly every
  // write finds room at once and never waits.
  virtual void setWriteTimeout(Duration limit) = 0;

  // Reads one whole text or binary message. When ctx ends while waiting,
  // the connection is closed at once (no closing handshake) and the read
  // fails. When the peer closed the connection, the error carries the
  // peer's status (closeStatus(err)).
  virtual Result<WsMessage> read(const Context& ctx) = 0;

  // Sends one text message. When ctx ends before the message is out, the
  // connection is closed at once and the write fails.
  //
  // With more, the caller says that another message follows at once: this
  // one may wait in memory (the call then returns at once), so that
  // messages that are ready together leave in one send. The next call
  // without more, or flush, sends everything that waits, in order.
  virtual Error writeText(const Context& ctx, std::string_view data, bool more = false) = 0;

  // Sends whatever waits from earlier writes with more.
  virtual Error flush(const Context& ctx) = 0;

  // Closes the connection at once, without a closing handshake; blocked and
  // later reads and writes fail promptly.
  virtual void closeNow() = 0;

  // Sends a close frame with the status (best effort, briefly), then closes.
  virtual void closeWith(int status, std::string_view reason) = 0;

  // The broker's clock minus this machine's, from the Date header of its
  // handshake answer; nullopt when it sent none.
  virtual std::optional<std::chrono::seconds> serverClockOffset() const { return std::nullopt; }
};

// Opens a connection to a ws:// or wss:// URL: TCP connect, TLS (wss: at
// least options.minTls, the given trust anchors, host name checked), and the
// WebSocket handshake, all bound to ctx. No extra headers, no subprotocol.
Result<std::unique_ptr<WebSocket>> dialWebSocket(const Context& ctx, std::string_view url,
                                                 const WebSocketDialOptions& options = {});

}  // namespace tw::net
