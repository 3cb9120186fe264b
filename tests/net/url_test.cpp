/*
 * Runs parseUrl and resolveReference over tables of literal inputs. Accepted rows are compared
 * field by field or as rebuilt text, with the input or parsed values shown on failure. Refused
 * rows need an empty result, and from parseUrl also an error containing "parse ". The tests share
 * no state, so their order does not matter.
 */
#include "net/url.hpp"

#include <gtest/gtest.h>

namespace tw::net {
namespace {

TEST(Url, ParsesTheFourSchemes) {
  struct Case {
    std::string text, scheme, host;
    int port;
    std::string target, hostHeader;
  };
  // A missing port comes from the scheme, and hostHeader leaves out a port equal to that default,
  // even one written out as ":80". IPv6 brackets are stripped from host and put back in
  // hostHeader.
  const std::vector<Case> cases = {
      {"ws://127.0.0.1:8080/agent", "ws", "127.0.0.1", 8080, "/agent", "127.0.0.1:8080"},
      {"wss://broker.example/agent?x=1", "wss", "broker.example", 443, "/agent?x=1", "broker.example"},
      {"http://127.0.0.1:11434", "http", "127.0.0.1", 11434, "/", "127.0.0.1:11434"},
      {"HTTPS://auth.example//enroll/start", "https", "auth.example", 443, "//enroll/start", "auth.example"},
      {"http://[::1]:9000/x", "http", "::1", 9000, "/x", "[::1]:9000"},
      {"http://host?q", "http", "host", 80, "/?q", "host"},
      {"http://[fe80::1%25eth0]:80/", "http", "fe80::1%25eth0", 80, "/", "[fe80::1%25eth0]"},
      {"http://my-host_1.example~x/", "http", "my-host_1.example~x", 80, "/", "my-host_1.example~x"},
  };
  for (const auto& c : cases) {
    auto u = parseUrl(c.text);
    // Stops the test here, since the checks below dereference u.
    ASSERT_TRUE(u) << c.text << ": " << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->target, c.target);
    EXPECT_EQ(u->hostHeader(), c.hostHeader);
  }
}

TEST(Url, RefusesWhatItCannotUse) {
  // Ports 0 and 65536 sit just outside the usable range of 1 to 65535.
  for (std::string bad : {"", "127.0.0.1:11434", "ftp://x/", "http://", "http://:80/",
                          "http://h:0/", "http://h:65536/", "http://h:x/", "http://u@h/",
                          "http://h/a b", "http://h/#frag", "http://[::1/",
                          // A host another reader would split differently
                          // (found by fuzzing: "ht:1]" taken as a host).
                          "https://ht:1]:8443/x", "http://a:b:80/", "http://[h]/",
                          "http://[::1]x/", "http://evil.example\\good.example/",
                          "http://h[1]/"}) {
    auto u = parseUrl(bad);
    EXPECT_FALSE(u) << bad;
    if (!u) {
      EXPECT_NE(u.error().message().find("parse "), std::string::npos);
    }
  }
}

// A redirect's Location read against the URL that answered with it.
TEST(Url, ResolvesAReferenceAgainstItsBase) {
  // The non-default port must survive resolution. With two directories, "../../up" lands on "/up",
  // and further ".." steps stop at the root.
  auto base = parseUrl("https://updates.example:8443/v1/channel/manifest.json?arch=x64");
  ASSERT_TRUE(base);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://mirror.example/a", "http://mirror.example/a"},
      {"HTTPS://Mirror.example:443/a/./b/../c", "https://Mirror.example/a/c"},
      {"//cdn.example/file", "https://cdn.example/file"},
      {"/root/file?x=1", "https://updates.example:8443/root/file?x=1"},
      {"file.bin", "https://updates.example:8443/v1/channel/file.bin"},
      {"../../up", "https://updates.example:8443/up"},
      {"../../../../beyond", "https://updates.example:8443/beyond"},
      {"./here/", "https://updates.example:8443/v1/channel/here/"},
      {"?arch=arm64", "https://updates.example:8443/v1/channel/manifest.json?arch=arm64"},
      {"next#part", "https://updates.example:8443/v1/channel/next"},
      {"", "https://updates.example:8443/v1/channel/manifest.json?arch=x64"},
      // A colon after the first slash is part of a path, not a scheme.
      {"/go?to=http://elsewhere", "https://updates.example:8443/go?to=http://elsewhere"},
  };
  for (const auto& [ref, want] : cases) {
    auto got = resolveReference(*base, ref);
    ASSERT_TRUE(got) << ref << ": " << got.error().message();
    // The text is normalized: the scheme is lowercased, ":443" dropped for https and the fragment
    // removed, while the host keeps its case.
    EXPECT_EQ(got->text(), want) << ref;
  }
  // "mailto:" has its colon before any slash, so it counts as a scheme rather than a relative
  // path.
  for (std::string bad : {"mailto:someone@example", "ftp://files.example/x", "/a b",
                          "http://u@h/"}) {
    EXPECT_FALSE(resolveReference(*base, bad)) << bad;
  }
}

}  // namespace
}  // namespace tw::net
