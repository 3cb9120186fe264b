#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <unordered_map>

#include "agent/core/relay_events.hpp"
#include "agent/ollama/ollama.hpp"
#include "agent/relay/config.hpp"
#include "base/context.hpp"
#include "base/taskgroup.hpp"
#include "net/websocket.hpp"
#include "proto/frames.hpp"

namespace tw {

inline constexpr auto kWriteTimeout = std::chrono::seconds(10);
inline constexpr auto kDefaultHeartbeat = std::chrono::seconds(20);
inline constexpr auto kDefaultRequestTimeout = std::chrono::seconds(120);
// How long the requests in flight may go on when the agent steps aside (a
// game's first seconds are a loading screen).
inline constexpr auto kDrainGrace = std::chrono::seconds(10);

// One live broker session, from the welcome to the end of the connection:
// the read loop takes the broker's frames in order, each admitted request
// runs on a task of its own, and a heartbeat pings. Every frame goes out
// whole under writeMu, each write within 10 s.
//
// The connection belongs to the caller, who closes it after serve returns.
class tunnel {
 public:
  // welcome is the broker's answer to the hello; a concurrency of 0 or less
  // is taken as 1. starter is how request tasks get their threads (tests
  // make it fail).
  tunnel(const Config& cfg, ollamaClient& ollama, net::WebSocket& conn, proto::Welcome welcome,
         TaskGroup::ThreadStarter starter = {}, RelayEvents* events = nullptr);
  tunnel(const tunnel&) = delete;
  tunnel& operator=(const tunnel&) = delete;

  // Serves the session until a read fails and returns that error. The
  // heartbeat and the request tasks run under a context derived from ctx;
  // on every way out it is cancelled and they are waited for, so nothing of
  // the session runs on after serve returns.
  Error serve(const Context& ctx);

  // Steps aside: from now on every new request is refused as when every
  // slot is busy, and the session ends once the requests in flight are done,
  // or after grace with the rest aborted. Safe from any thread, also before
  // serve runs.
  void drain(Duration grace = kDrainGrace);

  const proto::Welcome& welcome() const noexcept { return welcome_; }
  Duration requestTimeout() const;
  Duration heartbeatInterval() const;

  // Sends one frame as one text message, within 10 s of holding writeMu.
  // With more, the frame may wait for the next write or flush (see
  // net::WebSocket::writeText).
  template <class Frame>
  Error write(const Context& ctx, const Frame& frame, bool more = false);
  // Sends the frames that wait, within 10 s of holding writeMu.
  Error flush(const Context& ctx);

 private:
  Error readLoop(const Context& session, TaskGroup& requests);
  // Admits a request if a slot is free (without waiting), else refuses it.
  void dispatch(const Context& session, TaskGroup& requests, proto::Req req);
  // Cancels the request in flight under id, if any.
  void cancel(const std::string& id);
  // Pings every heartbeat interval until the session ends, a write fails or
  // wait ends (the agent steps aside).
  void heartbeat(const Context& session, const Context& wait);
  void serveRequest(const Context& session, const Context& reqCtx, proto::Req req);
  // Gives up a request's slot and its entry.
  void release(const std::string& id);
  // Refuses a request as when every slot is busy.
  void refuse(const Context& session, const std::string& id);
  // After drain: waits until nothing is in flight or the grace has passed,
  // then ends the session.
  void finishDraining(const Context& session, TaskGroup& requests);
  Error send(const Context& ctx, std::string_view bytes, bool more);

  const Config& cfg;  // kept with the session; the session itself reads nothing of it
  ollamaClient& ollama;
  net::WebSocket& conn;
  proto::Welcome welcome_;
  TaskGroup::ThreadStarter starter;
  std::mutex writeMu;
  std::mutex mu;  // guards inflight
  std::unordered_map<std::string, CancelFunc> inflight;
  std::counting_semaphore<> sem;
  RelayEvents* events;  // may be null
  // Stepping aside. drainMu guards the rest; draining is read per request.
  std::atomic<bool> draining{false};
  std::mutex drainMu;
  Duration drainGrace{0};
  CancelFunc wakeForDrain;  // ends the heartbeat's wait, once serve runs
};

template <class Frame>
Error tunnel::write(const Context& ctx, const Frame& frame, bool more) {
  // Encoded before taking the lock: a frame that cannot be encoded is never
  // half sent, and the lock is held only for the send itself.
  thread_local std::string buf;
  buf.clear();
  if constexpr (std::is_same_v<decltype(proto::encode(buf, frame)), Error>) {
    if (Error e = proto::encode(buf, frame)) return e;
  } else {
    proto::encode(buf, frame);
  }
  return send(ctx, buf, more);
}

}  // namespace tw
