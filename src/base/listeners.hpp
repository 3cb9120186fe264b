#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tw {

// Functions told of an event, each for as long as its registration lives:
// whoever listens holds the registration, and destroying it ends the
// listening, so nothing is called after its owner has gone. Thread-safe.
class Listeners {
 public:
  class Registration;

  Listeners();

  // Registers fn until the returned registration is destroyed. Destroying
  // it while fn runs on another thread waits for fn to return, so fn may
  // use what the registration's owner owns; fn must not destroy its own
  // registration, nor notify the listeners it belongs to.
  [[nodiscard]] std::unique_ptr<Registration> add(std::function<void()> fn);

  // Calls every registered function, in the order they were added, on this
  // thread.
  void notify() const;

 private:
  struct Node;
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

class Listeners::Registration {
 public:
  ~Registration();
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  friend class Listeners;
  Registration(std::shared_ptr<Shared> shared, std::shared_ptr<Node> node);
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Node> node_;
};

}  // namespace tw
