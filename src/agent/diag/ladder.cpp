/*
 * Checks whether a server can be reached by taking one connection through its stages in turn, and
 * turns each stage into a timed record for the report. runLadder parses the URL, then drives a
 * single net::Probe whose state carries over from one step to the next, so the steps cannot change
 * places. A failed step ends the run, a skipped one does not. tlsVerdict judges the certificate
 * chain once the handshake has delivered it, and stepLine turns a finished step into a line of
 * text.
 */
#include "agent/diag/ladder.hpp"

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "net/http_message.hpp"
#include "net/probe.hpp"
#include "net/server_clock.hpp"
#include "net/url.hpp"

namespace tw {

namespace {

using namespace std::chrono;

constexpr std::string_view kDash = " \xe2\x80\x94 ";

// Times one step and records it.
template <class F>
LadderStep timed(std::string name, F&& step) {
  // The outcome starts as passed, so a step's function sets it just for a failure or a skip. The
  // function fills the record in place, and took is set after it returns.
  LadderStep s;
  s.name = std::move(name);
  const auto start = Clock::now();
  step(s);
  s.took = Clock::now() - start;
  return s;
}

// Appends two lines per certificate to more, in the order of the chain, and returns the subject of
// the first one, or an empty string for an empty chain. The handshake step shows that subject in
// its one-line detail.
std::string describeChain(const net::CertChain& chain, std::vector<std::string>& more) {
  for (std::size_t i = 0; i < chain.size(); ++i) {
    auto names = net::certNamesOf(chain[i]);
    more.push_back(fmt::format("certificate {}: {}", i, names.subject));
    more.push_back(fmt::format("  issued by: {}", names.issuer));
  }
  return chain.empty() ? std::string() : net::certNamesOf(chain.front()).subject;
}

// The handshake's nonce: any 16 bytes do for a probe that sends no token.
std::string randomKey() {
  // When no random bytes can be had, 16 fixed ones keep the key at the length a WebSocket server
  // expects, 24 characters of base64.
  auto bytes = randomBytes(16);
  return base64Encode(bytes ? *bytes : std::string(16, 'k'));
}

}  // namespace

// The order of the tests decides: a chain that the system's roots accept counts as public even
// when the added anchors accept it too.
TlsVerdict tlsVerdict(const net::ChainCheck& againstSystem,
                      const std::optional<net::ChainCheck>& againstExtra,
                      const std::string& topIssuer) {
  if (againstSystem.trusted) return {TlsTrust::publicRoot, "trusted (a public root)"};
  if (againstExtra && againstExtra->trusted) {
    return {TlsTrust::extraRoot,
            "trusted only through a certificate that is not a public root (TW_CA_FILE)" +
                std::string(kDash) + net::interceptionText(topIssuer)};
  }
  // The check with the added anchors, when there was one, supplies the reason, since it had the
  // last word. The issuer text is added for an unknown root alone, because a refusal for another
  // reason says nothing about who issued the chain.
  const net::ChainCheck& last = againstExtra ? *againstExtra : againstSystem;
  std::string text = "refused: " + last.reason;
  if (last.unknownRoot && !topIssuer.empty()) {
    text += std::string(kDash) + net::interceptionText(topIssuer);
  }
  return {TlsTrust::refused, text};
}

std::vector<LadderStep> runLadder(const LadderTarget& target, const Trust& trust,
                                  Duration stepLimit) {
  std::vector<LadderStep> steps;
  // Reads the last step, so it may be called only after a push_back: back() on an empty vector is
  // undefined.
  auto failedLast = [&] { return steps.back().outcome == StepOutcome::failed; };

  auto url = net::parseUrl(target.url);
  if (!url) {
    steps.push_back(timed("address", [&](LadderStep& s) {
      s.outcome = StepOutcome::failed;
      s.detail = url.error().message();
    }));
    return steps;
  }
  net::Probe probe(stepLimit);

  steps.push_back(timed("name resolution", [&](LadderStep& s) {
    auto found = probe.resolve(url->host, url->port);
    if (!found) {
      s.outcome = StepOutcome::failed;
      s.detail = found.error().message();
      return;
    }
    s.detail = url->host + " \xe2\x86\x92 " + join(*found, ", ");
  }));
  if (failedLast()) return steps;

  steps.push_back(timed("TCP connect", [&](LadderStep& s) {
    auto at = probe.connect();
    if (!at) {
      s.outcome = StepOutcome::failed;
      s.detail = at.error().message();
      return;
    }
    s.detail = "connected to " + *at;
  }));
  if (failedLast()) return steps;

  // A URL without TLS marks this step as skipped, which failedLast lets pass, so the HTTP step
  // then runs over the bare TCP connection.
  steps.push_back(timed("TLS handshake", [&](LadderStep& s) {
    if (!url->secure()) {
      s.outcome = StepOutcome::skipped;
      s.detail = "not used (" + url->scheme + "://)";
      return;
    }
    auto peer = probe.handshake(url->host);
    if (!peer) {
      s.outcome = StepOutcome::failed;
      s.detail = peer.error().message();
      return;
    }
    // The names are recorded before trust is judged, so the report lists the chain of a refused
    // server too.
    const std::string leaf = describeChain(peer->chain, s.more);
    const std::string issuer = net::topIssuer(peer->chain);
    net::ChainCheck system;
    if (trust.system) {
      system = net::checkChain(peer->chain, url->host, *trust.system);
    } else {
      // Without system roots no check is made and this reason takes its place. A refusal shows it
      // when there is no check with added anchors either.
      system.reason = "no system root certificates: " + trust.systemError;
    }
    std::optional<net::ChainCheck> extra;
    if (trust.withExtra) extra = net::checkChain(peer->chain, url->host, *trust.withExtra);
    TlsVerdict verdict = tlsVerdict(system, extra, issuer);
    if (verdict.trust == TlsTrust::refused) s.outcome = StepOutcome::failed;
    s.detail = fmt::format("{}, {}{}{}", peer->protocol, leaf.empty() ? "no certificate" : leaf,
                           kDash, verdict.text);
    // The agent's own connection to the broker asks for TLS 1.3.
    if (target.webSocket && peer->protocol != "TLSv1.3") {
      // The note is appended to the verdict, not put in its place: a trusted chain can still end
      // in a failed step, and the line then tells both.
      s.outcome = StepOutcome::failed;
      s.detail +=
          fmt::format("{}the agent needs TLS 1.3; the server chose {}", kDash, peer->protocol);
    }
  }));
  if (failedLast()) return steps;

  std::optional<net::HttpHead> head;
  const std::string exchange =
      target.webSocket ? "WebSocket upgrade (no token sent)" : "HTTP request";
  steps.push_back(timed(exchange, [&](LadderStep& s) {
    std::vector<net::Header> headers = {{"Host", url->hostHeader()}, {"User-Agent", "agent -diag"}};
    if (target.webSocket) {
      headers.push_back({"Upgrade", "websocket"});
      headers.push_back({"Connection", "Upgrade"});
      headers.push_back({"Sec-WebSocket-Key", randomKey()});
      headers.push_back({"Sec-WebSocket-Version", "13"});
    } else {
      headers.push_back({"Connection", "close"});
    }
    auto answer = probe.head("GET", url->target, headers);
    if (!answer) {
      s.outcome = StepOutcome::failed;
      s.detail = answer.error().message();
      return;
    }
    // Whenever this step passes, head has been set, which is why the clock step can read it
    // without a test.
    head = *answer;
    s.detail = fmt::format("HTTP status {}", answer->status);
    // Any answer shows the account service is there; the broker must take
    // the upgrade.
    if (target.webSocket && answer->status != 101) {
      s.outcome = StepOutcome::failed;
      s.detail += fmt::format("{}the broker did not accept the WebSocket upgrade", kDash);
    }
  }));
  if (failedLast()) return steps;

  steps.push_back(timed("clock offset", [&](LadderStep& s) {
    auto date = net::findHeader(head->headers, "Date");
    if (!date) {
      s.outcome = StepOutcome::skipped;
      s.detail = "the answer carries no Date header";
      return;
    }
    // The offset is taken against the moment the head was received, not the moment this step runs.
    auto offset = net::clockOffset(*date, head->receivedAt);
    if (!offset) {
      s.outcome = StepOutcome::skipped;
      s.detail = "the Date header is not a date: " + quote(*date);
      return;
    }
    s.more.push_back("Date: " + *date);
    // clockNote gives a text when the offset is too large, so having a note is itself the failure.
    if (auto note = net::clockNote(offset)) {
      s.outcome = StepOutcome::failed;
      s.detail = *note + " (tokens look expired or not yet valid beyond 2 minutes)";
      return;
    }
    s.detail = fmt::format("{} s from the server's clock (within 2 minutes)", offset->count());
  }));
  return steps;
}

std::string stepLine(const std::string& label, const LadderStep& step) {
  // duration_cast cuts off the fraction: 3.9 ms is shown as 3 ms, and 0.4 ms as 0 ms.
  const auto ms = duration_cast<milliseconds>(step.took).count();
  std::string outcome;
  switch (step.outcome) {
    case StepOutcome::passed:
      outcome = fmt::format("passed in {} ms", ms);
      break;
    case StepOutcome::failed:
      outcome = fmt::format("FAILED after {} ms", ms);
      break;
    case StepOutcome::skipped:
      outcome = "skipped";
      break;
  }
  return fmt::format("{}, {}: {}{}{}", label, step.name, outcome, kDash, step.detail);
}

}  // namespace tw
