#pragma once

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <unordered_map>

#include "agent/config.hpp"
#include "agent/ollama.hpp"
#include "base/context.hpp"
#include "net/websocket.hpp"
#include "proto/frames.hpp"

namespace tw {

inline constexpr auto kWriteTimeout = std::chrono::seconds(10);
inline constexpr auto kDefaultHeartbeat = std::chrono::seconds(20);
inline constexpr auto kDefaultRequestTimeout = std::chrono::seconds(120);

// One live broker session: the read loop takes the broker's frames in order,
// each admitted request runs on a task of its own, and a heartbeat pings.
// Every frame goes out whole under writeMu, each write within 10 s.
//
// The tunnel's owner (the supervisor) ends the session context and then
// calls wait(), which joins the heartbeat and the request tasks: the session
// context has ended by then, so their Ollama calls and writes fail promptly,
// and no task outlives its session.
class tunnel {
 public:
  tunnel(std::shared_ptr<Config> cfg, std::shared_ptr<ollamaClient> ollama,
         std::shared_ptr<net::WebSocket> conn);
  ~tunnel();
  tunnel(const tunnel&) = delete;
  tunnel& operator=(const tunnel&) = delete;

  // The broker's answer to the hello; set before the session starts.
  proto::Welcome welcome;

  // Creates the request slots from welcome.MaxConcurrency (at least 1).
  void openSlots();

  // Serves the session until a read fails; returns that error.
  Error readLoop(const Context& session);
  // Admits a request if a slot is free (without waiting), else refuses it.
  void dispatch(const Context& session, proto::Req req);
  // Cancels the request in flight under id, if any.
  void cancel(const std::string& id);
  // Pings every heartbeat interval until the session ends or a write fails.
  void heartbeat(const Context& session);
  // Starts heartbeat on a task of its own.
  void startHeartbeat(const Context& session);

  // Sends one frame as one text message, within 10 s of holding writeMu.
  template <class Frame>
  Error write(const Context& ctx, const Frame& frame);

  // Joins the heartbeat and every request task; call after the session
  // context has ended.
  void wait();

  std::chrono::milliseconds requestTimeout() const;
  std::chrono::milliseconds heartbeatInterval() const;

 private:
  Error send(const Context& ctx, std::string_view bytes);
  void serve(Context session, Context reqCtx, CancelFunc reqCancel, proto::Req req);
  void reapFinished();

  std::shared_ptr<Config> cfg;
  std::shared_ptr<ollamaClient> ollama;
  std::shared_ptr<net::WebSocket> conn;
  std::mutex writeMu;
  std::mutex mu;  // guards inflight
  std::unordered_map<std::string, CancelFunc> inflight;
  std::unique_ptr<std::counting_semaphore<>> sem;

  struct Task {
    std::atomic<bool> finished{false};
    std::jthread thread;  // declared last: joined before the flag goes
  };
  std::mutex tasksMu;
  std::list<Task> tasks;
  std::jthread heartbeatTask;
};

template <class Frame>
Error tunnel::write(const Context& ctx, const Frame& frame) {
  // Encoded before taking the lock: a frame that cannot be encoded is never
  // half sent, and the lock is held only for the send itself.
  thread_local std::string buf;
  buf.clear();
  if constexpr (std::is_same_v<decltype(proto::encode(buf, frame)), Error>) {
    if (Error e = proto::encode(buf, frame)) return e;
  } else {
    proto::encode(buf, frame);
  }
  return send(ctx, buf);
}

}  // namespace tw
