#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/core/enroll_start.hpp"
#include "agent/core/settings.hpp"
#include "agent/secrets/secret_store.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json_record.hpp"
#include "net/http.hpp"

namespace tw {

inline constexpr auto kAuthTimeout = std::chrono::seconds(15);
inline constexpr auto kDefaultEnrollValidity = std::chrono::seconds(900);

// The client of the account service. Holds no mutable state.
class authClient {
 public:
  authClient(std::string base, std::shared_ptr<net::HttpClient> http, Duration pollInterval = {});

  // Given the first JSON value of an answer when it is an object.
  using AnswerFn = std::function<void(std::string_view object)>;

  // POSTs the JSON object text to base + path and hands the answer to
  // onAnswer, whatever the status. A transport failure comes back
  // unchanged, with status 0. clockOffset, when given, gets the service's
  // clock minus this machine's, from the answer's Date header.
  std::pair<int, Error> postJSON(const Context& ctx, std::string_view path,
                                 const std::string& requestJson, const AnswerFn& onAnswer = {},
                                 std::optional<std::chrono::seconds>* clockOffset = nullptr);

  // The same, decoding the answer into the record by its table; a member
  // that does not decode stays as it was (json::decodeLenient).
  template <class Table, class R>
  std::pair<int, Error> postJSON(const Context& ctx, std::string_view path,
                                 const std::string& requestJson, const Table& table, R& answer,
                                 std::optional<std::chrono::seconds>* clockOffset = nullptr) {
    const AnswerFn decode = [&](std::string_view object) {
      json::decodeLenient(object, table, answer);
    };
    return postJSON(ctx, path, requestJson, decode, clockOffset);
  }

  Result<EnrollStart> StartEnroll(const Context& ctx, std::string_view agentID);
  // Polls every interval until the service confirms, then stores the
  // refresh token.
  Error PollAndStore(const Context& ctx, SecretStore& store, const EnrollStart& start);
  // The whole console enrollment: start, show the code, poll, store.
  Error Enroll(const Context& ctx, std::string_view agentID, SecretStore& store);

 private:
  std::string base;
  std::shared_ptr<net::HttpClient> http;
  Duration pollInterval;
};

// A client with its own HTTP client limited to 15 s per exchange, trusting
// roots (the agent's trust: the system's and TW_CA_FILE's; null: the
// system's).
std::shared_ptr<authClient> newAuthClient(std::string base,
                                          std::shared_ptr<const net::RootStore> roots);

// The request body {"<key>":"<value>"}.
std::string jsonObjectOf(std::string_view key, std::string_view value);

// Builds the store and the client the settings name (the client trusting
// roots), and enrolls unless a token is stored.
Error doEnroll(const Context& ctx, const Settings& settings,
               std::shared_ptr<const net::RootStore> roots);

// The -enroll mode; ends the process with status 1 on failure.
void runEnroll(const Settings& settings, std::shared_ptr<const net::RootStore> roots);

}  // namespace tw
