#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "support/http_server.hpp"

namespace tw::testing {

// The account service: answers come from a function of the path and the
// request's JSON body.
class FakeAccount {
 public:
  using json = nlohmann::json;
  using Answer = std::pair<int, std::string>;
  explicit FakeAccount(std::function<Answer(const std::string& path, const json& body)> fn)
      : fn_(std::move(fn)), server_([this](HttpExchange& ex) {
          json body = json::parse(ex.request().body, nullptr, false);
          auto [status, text] = fn_(ex.request().target, body);
          ex.respond(status, text, headers);
        }) {}
  // Sent with every answer (a Date header from another clock); set before
  // the first request.
  TestHeaders headers;
  std::string url() const { return server_.url(""); }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }

 private:
  std::function<Answer(const std::string&, const json&)> fn_;
  HttpTestServer server_;
};

}  // namespace tw::testing
