// What a diagnosis report may show: secrets only as their length, the log's
// last lines, and the TLS verdict a person reads.

#include "agent/diag/diag.hpp"

#include <gtest/gtest.h>

#include "agent/diag/ladder.hpp"
#include "agent/diag/redact.hpp"

namespace tw {
namespace {

TEST(Redact, SecretsBecomeTheirLength) {
  const std::vector<std::string> secrets = {"s3cr3t-token", "s3cr3t"};
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"hello s3cr3t-token and s3cr3t",
       "hello <redacted, 12 characters> and <redacted, 6 characters>"},
      {"Authorization: Bearer abc.DEF-123", "Authorization: Bearer <redacted, 11 characters>"},
      {"bearer   xyz", "bearer   <redacted, 3 characters>"},
      {R"({"access_token":"at-1","refresh_token": "rt-22","expires_in":60})",
       R"({"access_token":"<redacted, 4 characters>","refresh_token": "<redacted, 5 characters>","expires_in":60})"},
      {"TW_ACCESS_TOKEN=abcdef", "TW_ACCESS_TOKEN=<redacted, 6 characters>"},
      {"wss://b.example/agent?api_key=k1&x=2",
       "wss://b.example/agent?api_key=<redacted, 2 characters>&x=2"},
      {"id eyJhbGciOi.eyJzdWIi.sig here", "id <redacted, 23 characters> here"},
      {"password: h\xc3\xa9llo", "password: <redacted, 5 characters>"},
      // Words that merely mention a credential stay.
      {"using static TW_ACCESS_TOKEN \xe2\x80\x94 dev mode",
       "using static TW_ACCESS_TOKEN \xe2\x80\x94 dev mode"},
      {"token refresh failed: status 401", "token refresh failed: status 401"},
      {"TW_SECRET_FILE=/var/lib/x/secret.json", "TW_SECRET_FILE=/var/lib/x/secret.json"},
      {"eyJ-not-a-token", "eyJ-not-a-token"},
  };
  for (const Case& c : cases) EXPECT_EQ(redactText(c.in, secrets), c.out) << c.in;
}

TEST(Redact, SettingsShowNoSecret) {
  Settings s;
  s.AccessToken = "tok-0123456789";
  s.Warnings = {"something about tok-0123456789"};
  std::string all;
  for (const auto& l : settingsLines(s)) all += l + "\n";
  EXPECT_EQ(all.find("tok-0123456789"), std::string::npos) << all;
  EXPECT_NE(all.find("TW_ACCESS_TOKEN=<redacted, 14 characters>\n"), std::string::npos) << all;
  EXPECT_NE(all.find("TW_UPDATE_URL=(not set)\n"), std::string::npos) << all;
}

TEST(Diag, LastLines) {
  EXPECT_EQ(lastLines("a\nb\nc\n", 2), "b\nc\n");
  EXPECT_EQ(lastLines("a\nb\nc", 2), "b\nc");
  EXPECT_EQ(lastLines("a\nb\n", 5), "a\nb\n");
  EXPECT_EQ(lastLines("", 3), "");
  EXPECT_EQ(lastLines("a\n", 0), "");
}

TEST(Ladder, TlsVerdicts) {
  const std::string issuer = "CN=Inspecting Proxy CA";
  const std::string intercepts =
      " \xe2\x80\x94 something on this machine or network intercepts TLS: issued by " + issuer;
  const net::ChainCheck trusted{true, "", false};
  const net::ChainCheck unknownRoot{false, "unable to get local issuer certificate", true};
  const net::ChainCheck otherName{false, "hostname mismatch", false};
  struct Case {
    const char* name;
    net::ChainCheck system;
    std::optional<net::ChainCheck> extra;
    TlsTrust trust;
    std::string text;
  };
  const Case cases[] = {
      {"a public root", trusted, std::nullopt, TlsTrust::publicRoot, "trusted (a public root)"},
      {"a public root, extra anchors too", trusted, trusted, TlsTrust::publicRoot,
       "trusted (a public root)"},
      {"only the extra anchors", unknownRoot, trusted, TlsTrust::extraRoot,
       "trusted only through a certificate that is not a public root (TW_CA_FILE)" + intercepts},
      {"nothing, no extra anchors", unknownRoot, std::nullopt, TlsTrust::refused,
       "refused: unable to get local issuer certificate" + intercepts},
      {"nothing, extra anchors too", unknownRoot, unknownRoot, TlsTrust::refused,
       "refused: unable to get local issuer certificate" + intercepts},
      {"another name: no interception claimed", otherName, std::nullopt, TlsTrust::refused,
       "refused: hostname mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsVerdict v = tlsVerdict(c.system, c.extra, issuer);
    EXPECT_EQ(v.trust, c.trust);
    EXPECT_EQ(v.text, c.text);
  }
}

}  // namespace
}  // namespace tw
