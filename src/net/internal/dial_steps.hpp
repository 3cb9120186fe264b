#pragma once

#include <functional>
#include <string_view>

namespace tw::net {

// A seam for tests: a function told as each step of a WebSocket dial
// completes ("resolve", "connect", "tls handshake", "websocket handshake"),
// on the thread that completed it and before the dial looks whether it was
// cancelled meanwhile. A test cancels a dial at that very moment with it,
// or holds a step back as a slow name server or peer would. None in the
// product.
using DialStepHook = std::function<void(std::string_view step)>;
void setDialStepHook(DialStepHook hook);

// Called by the dial at the end of each step.
void dialStepDone(std::string_view step);

}  // namespace tw::net
