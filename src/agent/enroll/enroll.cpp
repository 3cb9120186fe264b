/*
 * Links a device to an account: asks the account service for a code, shows it to the user, polls
 * until the service confirms, and stores the refresh token it hands over. runEnroll wraps this for
 * the console, and doEnroll first looks for a stored token and stops there when it finds one. The
 * requests go through postJSON, which returns transport trouble as an Error and leaves the HTTP
 * status for its caller to judge.
 */
#include "agent/enroll/enroll.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "agent/core/logging.hpp"
#include "agent/secrets/selection.hpp"
#include "base/console.hpp"
#include "base/signals.hpp"
#include "net/server_clock.hpp"

namespace tw {

namespace {
using namespace std::chrono_literals;

// The answers are a few small members; an answer beyond this is not one.
constexpr std::size_t kMaxAnswer = 1024 * 1024;

// The account service's answers.
struct StartAnswer {
  std::string DeviceCode;
  std::string UserCode;
  std::string VerificationURI;
  // Both times stay 0 when the answer lacks them, and StartEnroll replaces such values with usable
  // ones.
  std::int64_t Interval = 0;
  std::int64_t ExpiresIn = 0;
};

constexpr auto kStartAnswer = json::record<StartAnswer>("enrollment start")
                                  .field("device_code", &StartAnswer::DeviceCode)
                                  .field("user_code", &StartAnswer::UserCode)
                                  .field("verification_uri", &StartAnswer::VerificationURI)
                                  .field("interval", &StartAnswer::Interval)
                                  .field("expires_in", &StartAnswer::ExpiresIn);

struct PollAnswer {
  std::string RefreshToken;
};

constexpr auto kPollAnswer =
    json::record<PollAnswer>("enrollment poll").field("refresh_token", &PollAnswer::RefreshToken);

// Seconds from the wire as a duration, kept within what a duration holds.
Duration seconds(std::int64_t s) {
  // 100 years of 365 days, 3,153,600,000 seconds. A far larger count from the service could
  // overflow on conversion to a finer unit.
  constexpr std::int64_t kMax = 100LL * 365 * 24 * 3600;
  return std::chrono::seconds(std::clamp<std::int64_t>(s, -kMax, kMax));
}
}  // namespace

std::string jsonObjectOf(std::string_view key, std::string_view value) {
  std::string out;
  json::Writer(out).beginObject().key(key).string(value).endObject();
  return out;
}

authClient::authClient(std::string b, std::shared_ptr<net::HttpClient> h, Duration poll)
    : base(std::move(b)), http(std::move(h)), pollInterval(poll) {}

std::shared_ptr<authClient> newAuthClient(std::string base,
                                          std::shared_ptr<const net::RootStore> roots) {
  net::HttpClientOptions options;
  options.timeout = kAuthTimeout;
  options.roots = std::move(roots);
  return std::make_shared<authClient>(
      std::move(base), std::shared_ptr<net::HttpClient>(net::newHttpClient(options)));
}

std::pair<int, Error> authClient::postJSON(const Context& ctx, std::string_view path,
                                           const std::string& requestJson,
                                           const AnswerFn& onAnswer,
                                           std::optional<std::chrono::seconds>* clockOffset) {
  net::HttpRequest req{.method = "POST",
                       .url = base + std::string(path),
                       .headers = {{"Content-Type", "application/json"}},
                       .body = requestJson};
  auto resp = http->send(ctx, req);
  if (!resp) return {0, resp.error()};
  int status = (*resp)->status();
  if (clockOffset) {
    auto date = (*resp)->header("Date");
    *clockOffset = date ? net::clockOffset(*date, std::chrono::system_clock::now()) : std::nullopt;
  }
  if (onAnswer) {
    std::string body;
    char buf[8192];
    for (;;) {
      auto n = (*resp)->read(buf);
      // A body that breaks off gives status 0 although a status had arrived, so a caller does not
      // act on half an answer.
      if (!n) return {0, n.error()};
      if (*n == 0) break;
      // Tested before the append, so body never grows beyond kMaxAnswer, 1,048,576 bytes.
      if (body.size() + *n > kMaxAnswer) {
        return {0, Error(fmt::format("POST {}{}: answer larger than {} bytes", base, path,
                                     kMaxAnswer))};
      }
      body.append(buf, *n);
    }
    // Lenient on purpose: an error answer may carry no JSON or other members;
    // what does not decode stays empty and the status tells the rest.
    if (auto value = json::parseFirst(body); value && value->kind == json::Kind::object) {
      // The text is good for the length of this call; a callback has to copy what it keeps.
      onAnswer(value->text);
    }
  }
  return {status, {}};
}

Result<EnrollStart> authClient::StartEnroll(const Context& ctx, std::string_view agentID) {
  StartAnswer answer;
  auto [status, err] =
      postJSON(ctx, "/enroll/start", jsonObjectOf("agent_id", agentID), kStartAnswer, answer);
  if (err) return Unexpected(err);
  (void)status;  // not examined: an error answer shows up at the first poll
  EnrollStart s;
  s.DeviceCode = std::move(answer.DeviceCode);
  s.VerificationURI = std::move(answer.VerificationURI);
  s.UserCode = std::move(answer.UserCode);
  // A missing, zero or negative lifetime becomes the default of 900 seconds.
  s.ExpiresIn = answer.ExpiresIn > 0 ? seconds(answer.ExpiresIn) : Duration(kDefaultEnrollValidity);
  // An interval given to the constructor replaces the service's and is used as it is. Otherwise
  // the service's applies with a floor of one second: 5 stays 5 s, while 0 or a missing member
  // becomes 1 s, which keeps the poll loop from spinning.
  if (pollInterval != Duration::zero()) {
    s.interval = pollInterval;
  } else {
    s.interval = std::max<Duration>(seconds(answer.Interval), 1s);
  }
  return s;
}

Error authClient::PollAndStore(const Context& ctx, SecretStore& store, const EnrollStart& start) {
  for (;;) {
    // The wait comes before the first poll as well, since the user needs time to enter the code. A
    // wait cut short by the context ends the enrollment with the context's error.
    if (!ctx.sleepFor(start.interval)) return ctx.err();
    PollAnswer answer;
    auto [status, err] = postJSON(
        ctx, "/enroll/poll", jsonObjectOf("device_code", start.DeviceCode), kPollAnswer, answer);
    if (err) return err;
    if (status == 200) {
      // Success is logged and returned only once the store has taken the token; a store error ends
      // the enrollment.
      if (Error e = store.SetRefresh(answer.RefreshToken)) return e;
      logMessage("device enrolled");
      return {};
    }
    // 202 means the user has not confirmed yet and leads to another round. Any other status but
    // 200 is final.
    if (status != 202) return Error(fmt::format("enroll poll failed: status {}", status));
  }
}

Error authClient::Enroll(const Context& ctx, std::string_view agentID, SecretStore& store) {
  auto start = StartEnroll(ctx, agentID);
  if (!start) return start.error();
  // The address and code must be shown before PollAndStore, which blocks until the enrollment is
  // decided. Write errors are ignored, and polling starts regardless.
  auto out = stdoutWriter();
  (void)out->write("\n=== Link this device to your Corvane account ===\n");
  (void)out->write(fmt::format("  1) Open: {}\n  2) Enter code: {}\n\n", start->VerificationURI,
                               start->UserCode));
  return PollAndStore(ctx, store, *start);
}

Error doEnroll(const Context& ctx, const Settings& settings,
               std::shared_ptr<const net::RootStore> roots) {
  std::shared_ptr<SecretStore> store =
      newSecretStore(settings.AgentID, settings.SecretFile, settings.SecretBackend);
  // A token that cannot be read counts as none: enrolling again replaces it.
  if (auto token = store->GetRefresh(); token && !token->empty()) return {};
  // Built after the token check, so an enrolled device does not contact the service.
  auto client = newAuthClient(settings.AuthURL, std::move(roots));
  return client->Enroll(ctx, settings.AgentID, *store);
}

void runEnroll(const Settings& settings, std::shared_ptr<const net::RootStore> roots) {
  // Log lines go to stderr, while Enroll writes the address and code to stdout.
  setLogOutput(stderrWriter());
  Error err;
  {
    // The block ends the watch before the result is reported, because logFatal ends the process.
    // err is declared outside so that it outlives the block.
    InterruptWatch interrupt(Context::background());
    err = doEnroll(interrupt.context(), settings, std::move(roots));
  }
  if (err) logFatal("enrollment failed: " + err.message());
  // Also reached when doEnroll found a stored token and had nothing to do.
  logMessage("enrollment complete \xe2\x80\x94 start the agent (service or manual) to connect");
}

}  // namespace tw
