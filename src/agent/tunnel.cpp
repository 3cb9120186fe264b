#include "agent/tunnel.hpp"

#include <algorithm>

namespace tw {

tunnel::tunnel(std::shared_ptr<Config> c, std::shared_ptr<ollamaClient> o,
               std::shared_ptr<net::WebSocket> w)
    : cfg(std::move(c)), ollama(std::move(o)), conn(std::move(w)) {}

tunnel::~tunnel() { wait(); }

void tunnel::openSlots() {
  if (welcome.MaxConcurrency <= 0) welcome.MaxConcurrency = 1;
  auto slots = static_cast<std::ptrdiff_t>(
      std::min<std::int64_t>(welcome.MaxConcurrency, std::counting_semaphore<>::max()));
  sem = std::make_unique<std::counting_semaphore<>>(slots);
}

std::chrono::milliseconds tunnel::requestTimeout() const {
  if (welcome.ReqTimeoutMs > 0) return std::chrono::milliseconds(welcome.ReqTimeoutMs);
  return kDefaultRequestTimeout;
}

std::chrono::milliseconds tunnel::heartbeatInterval() const {
  if (welcome.HeartbeatMs > 0) return std::chrono::milliseconds(welcome.HeartbeatMs);
  return kDefaultHeartbeat;
}

Error tunnel::send(const Context& ctx, std::string_view bytes) {
  std::lock_guard lock(writeMu);
  auto [writeCtx, release] = withTimeout(ctx, kWriteTimeout);
  Error err = conn->writeText(writeCtx, bytes);
  release();
  return err;
}

Error tunnel::readLoop(const Context& session) {
  for (;;) {
    auto msg = conn->read(session);
    if (!msg) return msg.error();
    auto env = proto::decodeEnvelope(msg->data);
    if (!env) continue;
    if (env->T == "req") {
      auto req = proto::decodeReq(msg->data);
      if (req) dispatch(session, std::move(*req));
    } else if (env->T == "ping") {
      (void)write(session, proto::Envelope{.T = "pong"});
    } else if (env->T == "cancel") {
      cancel(env->ID);
    }
  }
}

void tunnel::dispatch(const Context& session, proto::Req req) {
  if (!sem->try_acquire()) {
    (void)write(session, proto::Err{.ID = req.ID,
                                    .Code = std::string(proto::kCodeOverloaded),
                                    .Message = "gpu busy"});
    return;
  }
  auto [reqCtx, reqCancel] = withTimeout(session, requestTimeout());
  {
    std::lock_guard lock(mu);
    inflight[req.ID] = reqCancel;
  }
  reapFinished();
  std::lock_guard lock(tasksMu);
  Task& task = tasks.emplace_back();
  task.thread = std::jthread([this, &task, session, reqCtx = reqCtx, reqCancel = reqCancel,
                              req = std::move(req)]() mutable {
    serve(session, reqCtx, reqCancel, std::move(req));
    task.finished = true;
  });
}

void tunnel::serve(Context session, Context reqCtx, CancelFunc reqCancel, proto::Req req) {
  auto result = ollama->run(
      reqCtx,
      [&](std::string line) {
        // A write error is ignored and the stream goes on; a line that is not
        // JSON cannot be embedded and is not sent.
        (void)write(session, proto::Chunk{.ID = req.ID, .Delta = std::move(line)});
      },
      req);
  // The final frame goes out on the session context, so a request whose own
  // time limit ran out still tells the broker.
  if (result.err) {
    std::string code = result.code.empty() ? std::string(proto::kCodeOllamaError) : result.code;
    (void)write(session, proto::Err{.ID = req.ID, .Code = code, .Message = result.err.message()});
  } else {
    (void)write(session, proto::End{.ID = req.ID, .Usage = result.usage});
  }
  reqCancel();
  {
    std::lock_guard lock(mu);
    inflight.erase(req.ID);
  }
  sem->release();
}

void tunnel::cancel(const std::string& id) {
  std::lock_guard lock(mu);
  auto it = inflight.find(id);
  if (it != inflight.end()) it->second();
}

void tunnel::heartbeat(const Context& session) {
  auto interval = heartbeatInterval();
  auto next = Clock::now() + interval;
  for (;;) {
    if (!session.sleepUntil(next)) return;
    if (write(session, proto::Envelope{.T = "ping"})) return;
    // Like a ticker: keep the beat, but never fire twice to catch up.
    next += interval;
    if (auto now = Clock::now(); next <= now) next = now + interval;
  }
}

void tunnel::startHeartbeat(const Context& session) {
  heartbeatTask = std::jthread([this, session] { heartbeat(session); });
}

void tunnel::reapFinished() {
  std::lock_guard lock(tasksMu);
  tasks.remove_if([](Task& t) { return t.finished.load(); });  // joins finished threads
}

void tunnel::wait() {
  if (heartbeatTask.joinable()) heartbeatTask.join();
  std::list<Task> all;
  {
    std::lock_guard lock(tasksMu);
    all.splice(all.end(), tasks);
  }
  all.clear();  // joins
}

}  // namespace tw
