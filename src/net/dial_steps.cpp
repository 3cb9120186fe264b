#include "net/internal/dial_steps.hpp"

#include <memory>
#include <mutex>

namespace tw::net {

namespace {

// Never destroyed: a resolve's thread that the dial no longer waits for may
// still report while the process exits.
struct Seam {
  std::mutex mu;
  std::shared_ptr<const DialStepHook> hook;
};
Seam& seam() {
  static Seam* s = new Seam;
  return *s;
}

}  // namespace

void setDialStepHook(DialStepHook fn) {
  auto next = fn ? std::make_shared<const DialStepHook>(std::move(fn)) : nullptr;
  std::lock_guard lock(seam().mu);
  seam().hook = std::move(next);
}

void dialStepDone(std::string_view step) {
  std::shared_ptr<const DialStepHook> current;
  {
    std::lock_guard lock(seam().mu);
    current = seam().hook;
  }
  if (current) (*current)(step);
}

}  // namespace tw::net
