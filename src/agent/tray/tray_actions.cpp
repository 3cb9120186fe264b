#include "agent/tray/tray_actions.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "agent/core/identity.hpp"
#include "agent/core/logging.hpp"
#include "agent/core/paths.hpp"
#include "base/text.hpp"

namespace tw {

namespace {

using namespace std::chrono_literals;

// Connection limits of the pipe commands.
constexpr auto kEnrollDial = 10s;
constexpr auto kCommandDial = 5s;

}  // namespace

std::string agentLogPath() { return dataPath(identity::kLogFileName); }

void handleConnectClick(const Context& ctx, Systray& tray, TrayState& state, const TrayDeps& deps) {
  auto [dialCtx, release] = withTimeout(ctx, kEnrollDial);
  Result<ipcResponse> r = deps.dial(dialCtx, "enroll");
  release();
  if (!r) {
    logf("enroll request failed: {}", r.error().message());
    tray.setTooltip(kTipCouldNotReach);
    return;
  }
  if (r->State == kStateError) {
    tray.setTooltip(titled("enroll failed: " + r->Error));
    return;
  }
  state.setPendingUserCode(r->UserCode);
  tray.setTooltip(enterCodeTooltip(r->UserCode));
  openWebPage(deps, r->VerificationURI);
}

void dialIPCFireAndForget(const Context& ctx, const TrayDeps& deps, std::string_view cmd) {
  auto [dialCtx, release] = withTimeout(ctx, kCommandDial);
  Result<ipcResponse> r = deps.dial(dialCtx, cmd);
  release();
  // The answer is not looked at: the next poll shows what changed.
  if (!r) logf("{} request failed: {}", cmd, r.error().message());
}

void openPath(const TrayDeps& deps, std::string_view path) {
  if (Error e = deps.shellOpen(path)) logf("could not open {}: {}", quote(path), e.message());
}

Error checkWebAddress(std::string_view url) {
  const std::size_t sep = url.find("://");
  std::string scheme(url.substr(0, sep == std::string_view::npos ? 0 : sep));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (sep == std::string_view::npos || (scheme != "http" && scheme != "https")) {
    return Error("not an absolute http or https URL");
  }
  const std::string_view rest = url.substr(sep + 3);
  if (rest.substr(0, rest.find_first_of("/?#")).empty()) return Error("no host in URL");
  for (char c : url) {
    const auto u = static_cast<unsigned char>(c);
    // Never part of a URL, and each could end the argument on a command
    // line or start another.
    if (u <= 0x20 || u == 0x7F || c == '"') return Error("invalid character in URL");
  }
  return {};
}

void openWebPage(const TrayDeps& deps, std::string_view url) {
  // The address comes from a remote service: the shell would open a local
  // path, or another scheme's handler, just as readily as a web page.
  if (Error e = checkWebAddress(url)) {
    logf("could not open {}: {}", quote(url), e.message());
    return;
  }
  openPath(deps, url);
}

void startPullConsole(const Context& ctx, const TrayDeps& deps) {
  Result<std::string> exe = deps.executablePath();
  if (!exe) {
    logf("could not locate the agent executable: {}", exe.error().message());
    return;
  }
  if (Error e = deps.startPullWindow(ctx, *exe)) {
    logf("could not open the pull window: {}", e.message());
    return;
  }
  logMessage("opened a pull window");
}

}  // namespace tw
