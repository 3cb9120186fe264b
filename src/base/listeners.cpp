#include "base/listeners.hpp"

#include <algorithm>

namespace tw {

// A call holds its node's lock, so a registration that ends waits for it.
struct Listeners::Node {
  std::mutex mu;
  std::function<void()> fn;
};

struct Listeners::Shared {
  std::mutex mu;
  std::vector<std::shared_ptr<Node>> nodes;
};

Listeners::Listeners() : shared_(std::make_shared<Shared>()) {}

std::unique_ptr<Listeners::Registration> Listeners::add(std::function<void()> fn) {
  auto node = std::make_shared<Node>();
  node->fn = std::move(fn);
  {
    std::lock_guard lock(shared_->mu);
    shared_->nodes.push_back(node);
  }
  return std::unique_ptr<Registration>(new Registration(shared_, std::move(node)));
}

void Listeners::notify() const {
  std::vector<std::shared_ptr<Node>> nodes;
  {
    std::lock_guard lock(shared_->mu);
    nodes = shared_->nodes;
  }
  for (const auto& node : nodes) {
    std::lock_guard lock(node->mu);
    if (node->fn) node->fn();
  }
}

Listeners::Registration::Registration(std::shared_ptr<Shared> shared, std::shared_ptr<Node> node)
    : shared_(std::move(shared)), node_(std::move(node)) {}

Listeners::Registration::~Registration() {
  {
    std::lock_guard lock(shared_->mu);
    std::erase(shared_->nodes, node_);
  }
  // A notify that copied the list before the erase may still reach the
  // node: it finds no function once this returns.
  std::lock_guard lock(node_->mu);
  node_->fn = nullptr;
}

}  // namespace tw
