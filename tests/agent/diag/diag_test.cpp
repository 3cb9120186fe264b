// What a diagnosis report may show: secrets only as their length, the log's
// last lines, and the TLS verdict a person reads.

#include "agent/diag/diag.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "agent/app/settings_reader.hpp"
#include "agent/diag/ladder.hpp"
#include "agent/diag/redact.hpp"

namespace tw {
namespace {

// Each row goes through redactText with the same two known secrets. The first row is caught by
// those exact values; the redacted rows after it are recognised by the text around the value or by
// its own shape, such as the dotted eyJ row, where 10 + 1 + 8 + 1 + 3 gives 23 characters. Only
// the value is replaced, so keys, quotes and later parameters stay readable.
TEST(Redact, SecretsBecomeTheirLength) {
  // The second secret is also the start of the first, so the longer one has to be replaced before
  // it. The other order would give "<redacted, 6 characters>-token" and show the rest of the
  // longer secret.
  const std::vector<std::string> secrets = {"s3cr3t-token", "s3cr3t"};
  struct Case {
    const char* in;
    const char* out;
  };
  // Lengths count characters, not bytes: the password's accented letter takes two bytes, so its
  // six bytes must be reported as 5.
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

// The settings' list, from the settings' own table: a secret as its length
// or "(not set)", never the pattern's guess at a line that names a secret;
// other values pass the pattern, which still catches a credential in them.
TEST(Redact, SettingsListFromTheTable) {
  struct Case {
    const char* name;
    std::string token;
    std::string brokerURL;
    std::vector<std::string> warnings;
    std::vector<std::string> want;
    std::vector<std::string> absent;
  };
  // An empty token must read "(not set)" and not as a redaction of length 0, hence "redacted"
  // among the absent texts of the first row. In the last row no token is set, so only the pattern
  // can find k123.
  const Case cases[] = {
      {"no token: not set, and nothing claims one is",
       "",
       "wss://b.example/agent",
       {},
       {"TW_ACCESS_TOKEN=(not set)", "TW_BROKER_URL=wss://b.example/agent"},
       {"redacted"}},
      {"a token: its length",
       "tok-0123456789",
       "wss://b.example/agent",
       {},
       {"TW_ACCESS_TOKEN=<redacted, 14 characters>"},
       {"tok-0123456789"}},
      {"the token inside another value and a warning",
       "tok-0123456789",
       "wss://b.example/agent?t=tok-0123456789",
       {"something about tok-0123456789"},
       {"TW_BROKER_URL=wss://b.example/agent?t=<redacted, 14 characters>",
        "warning: something about <redacted, 14 characters>"},
       {"tok-0123456789"}},
      {"a credential-like value in a plain setting",
       "",
       "wss://b.example/agent?api_key=k123",
       {},
       {"TW_BROKER_URL=wss://b.example/agent?api_key=<redacted, 4 characters>",
        "TW_ACCESS_TOKEN=(not set)"},
       {"k123"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s;
    s.AccessToken = c.token;
    s.BrokerURL = c.brokerURL;
    s.Warnings = c.warnings;
    std::string all;
    for (const auto& l : settingsLines(settingsTable(), s)) all += l + "\n";
    // The added newline ties each wanted text to the end of a line, so a line that goes on after
    // the wanted value does not match.
    for (const auto& w : c.want)
      EXPECT_NE(all.find(w + "\n"), std::string::npos) << w << "\n" << all;
    // Absent texts are searched without a newline, so they may not turn up even in the middle of a
    // line.
    for (const auto& a : c.absent) EXPECT_EQ(all.find(a), std::string::npos) << a << "\n" << all;
    EXPECT_NE(all.find("TW_UPDATE_URL=(not set)\n"), std::string::npos) << all;
    EXPECT_EQ(all.find("TW_LOG_MAX_BYTES"), std::string::npos) << "a setting for tests only";
  }
}

// Every row the users see is listed, and a row that does not say whether
// it is secret is shown as a secret.
TEST(Redact, EveryListedRowAndUnflaggedOnesHidden) {
  Settings s;
  s.AgentID = "machine-7";
  const auto lines = settingsLines(settingsTable(), s);
  for (const SettingInfo& row : settingsTable()) {
    if (row.hidden) continue;
    // The "=" after the name keeps a row from being counted as listed when only a longer name with
    // the same beginning is there.
    EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& l) {
      return l.starts_with(std::string(row.name) + "=");
    })) << row.name;
  }
  // The row leaves secrecy at unset and shows the agent's id, which is no secret in itself.
  // "machine-7" must still come out as 9 characters, so a row added without the flag hides its
  // value instead of showing it.
  const SettingInfo unflagged[] = {{.name = "TW_NEW",
                                    .meaning = "",
                                    .fallback = nullptr,
                                    .whenUnset = "",
                                    .hidden = false,
                                    .store = nullptr,
                                    .secrecy = Secrecy::unset,
                                    .show = [](const Settings& x) { return x.AgentID; }}};
  EXPECT_EQ(settingsLines(unflagged, s),
            std::vector<std::string>{"TW_NEW=<redacted, 9 characters>"});
  // secretsOf has to treat the unset flag as settingsLines does; otherwise the value would be
  // hidden in its own line but not be known as a secret elsewhere.
  EXPECT_EQ(secretsOf(unflagged, s), std::vector<std::string>{"machine-7"});
}

// A final newline ends the last line and does not start an empty one, so "a\nb\nc\n" has three
// lines and asking for two gives "b\nc\n". An unfinished last line counts as a line and comes back
// without a newline added. Asking for more lines than there are returns the whole text.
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
  // The last field is true only for the unknown root. The rows whose system check carries it are
  // the ones that expect the interception sentence with the issuer; a wrong host name is refused
  // with its own reason alone.
  const net::ChainCheck trusted{true, "", false};
  const net::ChainCheck unknownRoot{false, "unable to get local issuer certificate", true};
  const net::ChainCheck otherName{false, "hostname mismatch", false};
  struct Case {
    const char* name;
    net::ChainCheck system;
    // Empty when there are no extra anchors to check against. The extra check matters only once
    // the system check has failed: it can turn a refusal into extraRoot but does not change
    // publicRoot.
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
