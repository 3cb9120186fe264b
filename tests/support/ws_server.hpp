#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/http_server.hpp"

namespace tw::testing {

struct WsReceived {
  bool binary = false;
  std::string data;
};

// How a server connection ended.
struct WsClosed {
  // True when the client sent a close frame; false when the TCP connection
  // ended without one.
  bool closeFrame = false;
  int code = 0;  // the client's close status, when it sent one
  std::string reason;
  std::string error;  // the transport's word when there was no close frame
};

// The server's side of one accepted WebSocket connection. Every call is
// safe from the test's thread and returns within its timeout.
class WsServerConn {
 public:
  virtual ~WsServerConn() = default;
  // The client's upgrade request as it arrived.
  virtual const RecordedRequest& handshake() const = 0;
  // Queues a message; messages and closes go out in the order queued.
  virtual void send(std::string data, bool binary = false) = 0;
  // Waits until everything queued has been written (or has failed).
  virtual bool waitSent(TestDuration timeout = 5s) = 0;
  // Queues a closing handshake with the status and reason.
  virtual void close(int code, std::string reason) = 0;
  // Reads no further message, so that the client's writes stall once the
  // socket buffers are full.
  virtual void stopReading() = 0;
  // Closes the TCP connection at once (reset), without a close frame.
  virtual void drop() = 0;
  // The next message received, in order.
  virtual std::optional<WsReceived> receive(TestDuration timeout = 5s) = 0;
  // How the connection ended, once it has.
  virtual std::optional<WsClosed> waitClosed(TestDuration timeout = 5s) = 0;
  // Messages received so far (also those not kept).
  virtual std::size_t received() const = 0;
};

struct WsServerOptions {
  // Keep received messages for receive(); a benchmark only counts them.
  bool keepMessages = true;
  // SO_RCVBUF of accepted sockets; 0 keeps the system's. A small value
  // makes a client that writes to a server that stopped reading stall
  // sooner.
  int receiveBufferSize = 0;
  // The answer to a request that is no WebSocket upgrade, in place of the
  // 400: a status and its headers (a redirect, say), without a body.
  std::optional<std::pair<int, TestHeaders>> plainAnswer;
};

// A WebSocket server on 127.0.0.1 and an ephemeral port, for tests. It runs
// on a thread of its own; the destructor closes every connection and joins
// it. Connections are handed to the test in the order their handshakes
// completed.
class WsTestServer {
 public:
  struct Impl;
  explicit WsTestServer(WsServerOptions options = {});
  explicit WsTestServer(std::unique_ptr<Impl> impl);
  ~WsTestServer();
  WsTestServer(const WsTestServer&) = delete;
  WsTestServer& operator=(const WsTestServer&) = delete;

  std::uint16_t port() const;
  // "ws://127.0.0.1:<port>" (or the TLS server's "wss://localhost:<port>")
  // followed by target.
  std::string url(std::string_view target = "/") const;
  // The next connection whose handshake completed, or null after timeout.
  std::shared_ptr<WsServerConn> accept(TestDuration timeout = 5s);
  // Handshakes that failed (for example a TLS handshake the client refused).
  std::size_t failedHandshakes() const;
  // Requests that were no WebSocket upgrade (answered with 400, or the
  // options' plainAnswer), in order.
  std::vector<RecordedRequest> plainRequests() const;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw::testing
