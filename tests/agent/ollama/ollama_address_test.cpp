/*
 * Table tests for turning an OLLAMA_HOST value into the base URL the agent uses. One test lists
 * accepted values with the exact URL expected, where a missing scheme, host or port has been
 * filled in; the other lists refused values with the full error text. Both feed each row to
 * ollamaBaseFor and share no state, so a row can be added to either table on its own.
 */
#include "agent/ollama/ollama_address.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tw {
namespace {

// OLLAMA_HOST read as Ollama's command line reads it, within what the agent
// talks to.
TEST(OllamaBaseFor, ReadsOllamasFormsOfTheAddress) {
  struct Case {
    std::string value, want;
  };
  const std::vector<Case> cases = {
      {"", "http://127.0.0.1:11434"},
      {"  \t", "http://127.0.0.1:11434"},
      {"127.0.0.1", "http://127.0.0.1:11434"},
      {"127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"127.0.0.1:", "http://127.0.0.1:11434"},
      {":1234", "http://127.0.0.1:1234"},
      // With a scheme the port defaults to the scheme's, as with Ollama.
      {"http://127.0.0.1", "http://127.0.0.1:80"},
      {"HTTP://127.0.0.1:9", "http://127.0.0.1:9"},
      {"http://192.168.1.20:11434/", "http://192.168.1.20:11434"},
      // A server listening on every interface answers on the loopback.
      {"0.0.0.0", "http://127.0.0.1:11434"},
      {"0.0.0.0:11500", "http://127.0.0.1:11500"},
      {"::", "http://[::1]:11434"},
      {"[::]", "http://[::1]:11434"},
      {"http://[::]:9000", "http://[::1]:9000"},
      {"::1", "http://[::1]:11434"},
      {"[::1]:1337", "http://[::1]:1337"},
      {"localhost", "http://localhost:11434"},
      {"LocalHost:8000", "http://localhost:8000"},
      {"127.8.9.10", "http://127.8.9.10:11434"},
      {"10.0.0.5", "http://10.0.0.5:11434"},
      {"172.16.0.1", "http://172.16.0.1:11434"},
      {"172.31.255.255:1", "http://172.31.255.255:1"},
      {"192.168.0.10", "http://192.168.0.10:11434"},
      {"169.254.10.20", "http://169.254.10.20:11434"},
      {"fd00::12", "http://[fd00::12]:11434"},
      {"[fe80::1]:11434", "http://[fe80::1]:11434"},
      {"::ffff:192.168.1.1", "http://192.168.1.1:11434"},
      // Blanks and quotes around the value go, as with Ollama.
      {" \"192.168.1.2:11434\" ", "http://192.168.1.2:11434"},
      {"'10.1.2.3'", "http://10.1.2.3:11434"},
  };
  for (const auto& c : cases) {
    auto got = ollamaBaseFor(c.value);
    ASSERT_TRUE(got) << c.value << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.value;
  }
}

TEST(OllamaBaseFor, RefusesWhatTheAgentWillNotTalkTo) {
  const std::string notLocal =
      " is not on this machine or a local network (loopback, 10/8, 172.16/12, 192.168/16, "
      "link-local or unique local IPv6)";
  const std::string name =
      " is a host name; give Ollama's IP address on this machine or the local network, or "
      "localhost";
  struct Case {
    std::string value, want;
  };
  // Each message quotes the setting as given, then says which part was refused: scheme, host,
  // port, path or user information. Ports 0 and 65536 lie just outside the accepted 1 to 65535.
  const std::vector<Case> cases = {
      {"https://127.0.0.1",
       R"(OLLAMA_HOST "https://127.0.0.1": the agent speaks plain http to Ollama, on this )"
       R"(machine or the local network; "https" is not supported)"},
      {"ftp://10.0.0.1:21",
       R"(OLLAMA_HOST "ftp://10.0.0.1:21": the agent speaks plain http to Ollama, on this )"
       R"(machine or the local network; "ftp" is not supported)"},
      {"8.8.8.8", R"(OLLAMA_HOST "8.8.8.8": 8.8.8.8)" + notLocal},
      {"http://172.32.0.1:11434",
       R"(OLLAMA_HOST "http://172.32.0.1:11434": 172.32.0.1)" + notLocal},
      {"100.64.0.1", R"(OLLAMA_HOST "100.64.0.1": 100.64.0.1)" + notLocal},
      {"[2001:db8::1]:11434", R"(OLLAMA_HOST "[2001:db8::1]:11434": 2001:db8::1)" + notLocal},
      {"ollama.lan", R"(OLLAMA_HOST "ollama.lan": "ollama.lan")" + name},
      {"http://example.com:11434",
       R"(OLLAMA_HOST "http://example.com:11434": "example.com")" + name},
      {"localhost.example", R"(OLLAMA_HOST "localhost.example": "localhost.example")" + name},
      // Only the dotted quad reads alike everywhere.
      {"127.1", R"(OLLAMA_HOST "127.1": "127.1")" + name},
      {"010.0.0.1", R"(OLLAMA_HOST "010.0.0.1": "010.0.0.1")" + name},
      {"127.0.0.1:0", R"(OLLAMA_HOST "127.0.0.1:0": the port "0" is not a number from 1 to 65535)"},
      {"127.0.0.1:65536",
       R"(OLLAMA_HOST "127.0.0.1:65536": the port "65536" is not a number from 1 to 65535)"},
      {"[::1]:abc", R"(OLLAMA_HOST "[::1]:abc": the port "abc" is not a number from 1 to 65535)"},
      {"http://127.0.0.1:11434/ollama",
       R"(OLLAMA_HOST "http://127.0.0.1:11434/ollama": a path is not supported; give host and port only)"},
      {"user@127.0.0.1", R"(OLLAMA_HOST "user@127.0.0.1": user information is not supported)"},
  };
  for (const auto& c : cases) {
    auto got = ollamaBaseFor(c.value);
    // The dereference is evaluated only when the assertion fails, that is when a URL did come
    // back.
    ASSERT_FALSE(got) << c.value << " gave " << *got;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

}  // namespace
}  // namespace tw
