#pragma once

// The reachability ladder: one connection to a server taken step by step
// (name resolution, TCP connect, TLS handshake, the HTTP or WebSocket
// answer, the server's clock), each step timed and judged on its own.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "net/cert_check.hpp"
#include "net/tls.hpp"

namespace tw {

enum class StepOutcome { passed, failed, skipped };

struct LadderStep {
  std::string name;  // "TCP connect"
  StepOutcome outcome = StepOutcome::passed;
  Duration took{};
  std::string detail;             // one line
  std::vector<std::string> more;  // for the report only (the chain, the addresses)
};

struct LadderTarget {
  std::string label;  // "broker", "account service"
  std::string url;
  // The broker: a WebSocket upgrade (with no token), TLS 1.3 at least.
  // Otherwise one plain GET of the base URL.
  bool webSocket = false;
};

// Who is trusted: the system's roots, and those plus the anchors the agent
// adds of its own (TW_CA_FILE); each null when there are none.
struct Trust {
  std::shared_ptr<const net::RootStore> system;
  std::shared_ptr<const net::RootStore> withExtra;
  std::string systemError;  // why there are no system roots
};

// What a chain's checks mean for a person.
enum class TlsTrust { publicRoot, extraRoot, refused };
struct TlsVerdict {
  TlsTrust trust = TlsTrust::refused;
  std::string text;
};
TlsVerdict tlsVerdict(const net::ChainCheck& againstSystem,
                      const std::optional<net::ChainCheck>& againstExtra,
                      const std::string& topIssuer);

// Runs the ladder; a failed step ends it.
std::vector<LadderStep> runLadder(const LadderTarget& target, const Trust& trust,
                                  Duration stepLimit);

// "broker, TCP connect: passed in 3 ms — connected to 127.0.0.1:8765"
std::string stepLine(const std::string& label, const LadderStep& step);

}  // namespace tw
