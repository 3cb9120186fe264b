#pragma once

// Private to the loopback servers: the thread that runs their Asio loop and
// the way test threads wait for operations started on it.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

namespace tw::testing {

// One io_context and the thread that runs it.
class IoThread {
 public:
  IoThread() : work_(ioc_.get_executor()) {
    auto finished = std::make_shared<std::promise<void>>();
    finished_ = finished->get_future();
    thread_ = std::thread([this, finished] {
      ioc_.run();
      finished->set_value();
    });
  }
  ~IoThread() { stop(); }
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  boost::asio::io_context& ioc() { return ioc_; }

  // Lets the loop finish the work in hand (callers close their sockets
  // first, so that is only aborted operations), then ends it. A loop that
  // does not finish within a second is stopped, so a test never hangs here.
  void stop() {
    if (!thread_.joinable()) return;
    work_.reset();
    if (finished_.wait_for(std::chrono::seconds(1)) != std::future_status::ready) ioc_.stop();
    thread_.join();
  }

  // Runs fn on the loop's thread and waits for it.
  template <class Fn>
  void run(Fn fn) {
    std::promise<void> done;
    boost::asio::post(ioc_, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::future<void> finished_;
  std::thread thread_;
};

struct OpResult {
  boost::system::error_code ec;
  std::size_t bytes = 0;
  bool timedOut = false;
};

// Starts an asynchronous operation on the loop (start receives the
// completion handler) and waits for it. When it has not completed within
// timeout, cancel runs on the loop and the wait goes on until the aborted
// operation has completed, so nothing refers to the caller's buffers after
// the return.
template <class Executor, class Start, class Cancel>
OpResult runOp(const Executor& ex, Start start, std::optional<std::chrono::milliseconds> timeout,
               Cancel cancel) {
  auto done = std::make_shared<std::promise<OpResult>>();
  auto result = done->get_future();
  boost::asio::post(ex, [start = std::move(start), done]() mutable {
    start([done](boost::system::error_code ec, std::size_t n) { done->set_value({ec, n}); });
  });
  if (timeout && result.wait_for(*timeout) != std::future_status::ready) {
    boost::asio::post(ex, std::move(cancel));
    OpResult r = result.get();
    r.timedOut = true;
    return r;
  }
  return result.get();
}

}  // namespace tw::testing
