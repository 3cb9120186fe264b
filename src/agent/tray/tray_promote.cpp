/*
 * Repeats a pass over the registered icons until the tray's own entry is settled, and tells by
 * path text alone whether an entry is the tray's. The shorter promoteTrayIcon only supplies the
 * real steps to the longer one.
 */
#include "agent/tray/tray_promote.hpp"

#include <algorithm>
#include <cctype>

#include "agent/core/logging.hpp"
#include "base/process.hpp"

namespace tw {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, which a plain char may hold, hence the unsigned
  // parameter.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

bool sameExecutable(std::string_view registered, std::string_view ownPath) {
  const std::string reg = lower(registered);
  const std::string own = lower(ownPath);
  if (reg == own) return true;
  if (!reg.starts_with("{")) return false;
  const std::size_t close = reg.find("}\\");
  if (close == std::string::npos) return false;
  const std::string_view rest = std::string_view(reg).substr(close + 2);
  // A bare file name could be any program of that name.
  if (rest.find('\\') == std::string_view::npos) return false;
  // For "{...}\app\tray.exe", "c:\app\tray.exe" matches but "c:\myapp\tray.exe" does not, as no
  // backslash precedes the match. The strict size test keeps that index from wrapping below zero.
  return own.size() > rest.size() && own.ends_with(rest) &&
         own[own.size() - rest.size() - 1] == '\\';
}

void promoteTrayIcon(const Context& ctx, const PromoteSteps& steps) {
  auto self = steps.executablePath();
  if (!self) {
    logf("tray: cannot resolve own path, not promoting icon: {}", self.error().message());
    return;
  }
  for (int attempt = 0; attempt < steps.attempts; ++attempt) {
    if (ctx.done()) return;
    auto found = steps.pass(*self);
    if (!found) {
      logf("tray: promoting icon: {}", found.error().message());
      return;
    }
    // False means no entry yet, the one result worth another attempt; an error has already ended
    // the loop.
    if (*found) return;
    if (!ctx.sleepFor(steps.interval)) return;
  }
  logf("tray: notification-icon settings for {} never appeared; icon stays in the overflow", *self);
}

void promoteTrayIcon(const Context& ctx) {
  promoteTrayIcon(ctx, PromoteSteps{.executablePath = executablePath, .pass = setIconPromoted});
}

}  // namespace tw
