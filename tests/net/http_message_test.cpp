#include "net/http_message.hpp"

#include <gtest/gtest.h>

namespace tw::net {
namespace {

TEST(HttpMessage, RequestChecks) {
  struct Case {
    std::string name;
    HttpRequest req;
    const char* error;  // part of the error; null when the request may go out
  };
  const std::vector<Case> cases = {
      {"plain", {"POST", "", {{"Content-Type", "application/json"}, {"X-Empty", ""}}, ""}, nullptr},
      {"every token character",
       {"M!#$%&'*+-.^_`|~9", "", {{"A!#$%&'*+-.^_`|~z", "v"}}, ""},
       nullptr},
      {"a value with any other byte", {"GET", "", {{"X", "a:b \t\x7f\xff"}}, ""}, nullptr},
      {"empty method", {"", "", {}, ""}, "invalid method"},
      {"method with a space", {"GET /", "", {}, ""}, "invalid method"},
      {"method with a line end", {"GET\r\n", "", {}, ""}, "invalid method"},
      {"empty header name", {"GET", "", {{"", "v"}}, ""}, "invalid header name \"\""},
      {"header name with a space", {"GET", "", {{"Bad Name", "v"}}, ""}, "invalid header name"},
      {"header name with a colon", {"GET", "", {{"X:Y", "v"}}, ""}, "invalid header name"},
      {"header name beyond ASCII", {"GET", "", {{"X\xc3\xa9", "v"}}, ""}, "invalid header name"},
      {"CR LF in a value",
       {"GET", "", {{"X-Evil", "a\r\nInjected: 1"}}, ""},
       "invalid value for header \"X-Evil\""},
      {"LF in a value", {"GET", "", {{"X-Evil", "a\nb"}}, ""}, "invalid value"},
      {"NUL in a value", {"GET", "", {{"X-Evil", std::string("a\0b", 3)}}, ""}, "invalid value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = checkRequest(c.req);
    if (!c.error) {
      EXPECT_FALSE(err) << err.message();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
  }
}

TEST(HttpMessage, HeaderLookupIgnoresLetterCase) {
  const std::vector<Header> headers = {
      {"Content-Type", "application/json"}, {"x-request-id", "1"}, {"X-Request-Id", "2"}};
  EXPECT_EQ(findHeader(headers, "content-type"), "application/json");
  EXPECT_EQ(findHeader(headers, "CONTENT-TYPE"), "application/json");
  EXPECT_EQ(findHeader(headers, "X-REQUEST-ID"), "1") << "the first of that name";
  EXPECT_EQ(findHeader(headers, "Content-Typ"), std::nullopt);
  EXPECT_EQ(findHeader(headers, "Content-Type2"), std::nullopt);
  EXPECT_EQ(findHeader({}, "Host"), std::nullopt);
}

}  // namespace
}  // namespace tw::net
