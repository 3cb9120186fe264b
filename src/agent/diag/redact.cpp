/*
 * Takes secrets out of text meant for a diagnosis report and puts their length in their place.
 * redactText makes two passes: first it replaces the values known from the settings, then it scans
 * for credentials that secretAt recognises by their form. settingsLines builds the settings part
 * of the report, with secretsOf gathering the values that must not turn up in other settings or in
 * warnings.
 */
#include "agent/diag/redact.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>

namespace tw {

namespace {

std::size_t characters(std::string_view text) {
  // UTF-8: every byte but a continuation byte starts a character.
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    // Continuation bytes have the form 10xxxxxx, so the two bytes C3 A9 of an accented e count as
    // one character.
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

bool isTokenChar(char c) {
  // NUL is ruled out first because strchr also finds the terminator of its list.
  return std::isalnum(static_cast<unsigned char>(c)) ||
         (c != '\0' && std::strchr("._~+/=-", c) != nullptr);
}
bool isNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
}
bool isValueChar(char c) {
  // The listed characters end a value, which leaves the rest of a JSON text or a query string
  // readable. NUL ends one too, since strchr finds the list's terminator.
  return !std::isspace(static_cast<unsigned char>(c)) && std::strchr("\"'&,;<>", c) == nullptr;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Credential-like names: their values are secrets whatever they look like.
bool isSecretName(std::string_view name) {
  // Compared as endings in lower case: TW_ACCESS_TOKEN matches token, while token_count does not.
  static constexpr std::string_view kEndings[] = {"token",      "secret",      "password",
                                                  "passwd",     "apikey",      "api_key",
                                                  "privatekey", "private_key", "device_code"};
  const std::string n = lower(name);
  for (auto e : kEndings) {
    if (n.size() >= e.size() && n.compare(n.size() - e.size(), e.size(), e) == 0) return true;
  }
  return false;
}

// Where a secret value starts at i, if one does, and how long it is.
std::optional<std::pair<std::size_t, std::size_t>> secretAt(const std::string& t, std::size_t i) {
  auto run = [&](std::size_t from, auto pred) {
    std::size_t end = from;
    while (end < t.size() && pred(t[end])) ++end;
    return end - from;
  };
  // Bearer <token>
  if (i + 6 < t.size() && lower(t.substr(i, 6)) == "bearer" && (i == 0 || !isNameChar(t[i - 1])) &&
      std::isspace(static_cast<unsigned char>(t[i + 6]))) {
    // In "Bearer abc" with i at 0, the space is at 6 and the token at 7, so the result is {7, 3}
    // and the word itself stays in the text.
    std::size_t v = i + 6;
    while (v < t.size() && std::isspace(static_cast<unsigned char>(t[v]))) ++v;
    if (std::size_t n = run(v, isTokenChar)) return std::pair{v, n};
  }
  // A JSON Web Token: eyJ... with two dots.
  if (t.compare(i, 3, "eyJ") == 0 && (i == 0 || !isNameChar(t[i - 1]))) {
    // A token's header is a JSON object, and its opening brace and quote encode to eyJ. Two dots
    // are asked for because they separate the three parts.
    std::size_t n = run(i, isNameChar);
    if (std::count(t.begin() + static_cast<long>(i), t.begin() + static_cast<long>(i + n), '.') >=
        2) {
      return std::pair{i, n};
    }
  }
  // name=value, name: value, "name":"value"
  if (isNameChar(t[i]) && (i == 0 || !isNameChar(t[i - 1]))) {
    // In "access_token":"abc" with its quotes, the name starts at 1 and is 12 long, the colon is
    // at 14 and the value at 16, so the result is {16, 3}. Starting at a name's first character
    // keeps the whole name in view for isSecretName.
    std::size_t nameLen = run(i, isNameChar);
    std::size_t p = i + nameLen;
    if (p < t.size() && t[p] == '"') ++p;
    while (p < t.size() && t[p] == ' ') ++p;
    if (p < t.size() && (t[p] == '=' || t[p] == ':') && isSecretName(t.substr(i, nameLen))) {
      ++p;
      while (p < t.size() && t[p] == ' ') ++p;
      if (p < t.size() && t[p] == '"') ++p;
      if (std::size_t n = run(p, isValueChar)) return std::pair{p, n};
    }
  }
  return std::nullopt;
}

}  // namespace

std::string redactedLength(std::string_view secret) {
  return "<redacted, " + std::to_string(characters(secret)) + " characters>";
}

std::string redactText(std::string_view input, const std::vector<std::string>& secrets) {
  std::string text(input);
  // Longest first, so that a secret that contains another goes whole.
  std::vector<std::string> known;
  for (const auto& s : secrets) {
    // An empty secret would match without moving the search forward, and the loop below would not
    // end.
    if (!s.empty()) known.push_back(s);
  }
  std::sort(known.begin(), known.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& secret : known) {
    std::string out;
    std::size_t at = 0;
    for (std::size_t hit = text.find(secret); hit != std::string::npos;
         hit = text.find(secret, at)) {
      out.append(text, at, hit - at);
      out += redactedLength(secret);
      at = hit + secret.size();
    }
    out.append(text, at, std::string::npos);
    text = std::move(out);
  }
  // The stand-ins start with '<', which is no part of a value.
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (auto hit = secretAt(text, i)) {
      out.append(text, i, hit->first - i);
      out += redactedLength(std::string_view(text).substr(hit->first, hit->second));
      // What stands before the value, such as the name and its equals sign, has been copied, and
      // the scan resumes right behind the value.
      i = hit->first + hit->second;
    } else {
      out += text[i++];
    }
  }
  text = std::move(out);
  return text;
}

std::vector<std::string> secretsOf(std::span<const SettingInfo> table, const Settings& settings) {
  std::vector<std::string> out;
  for (const SettingInfo& row : table) {
    // Hidden rows count here although settingsLines does not list them, so their values are also
    // removed from the lines it does write.
    if (row.secrecy != Secrecy::plain) out.push_back(row.show(settings));
  }
  return out;
}

std::vector<std::string> settingsLines(std::span<const SettingInfo> table, const Settings& s) {
  // Gathered from the whole table first, because a plain setting may contain a secret that is
  // listed further down.
  const auto secrets = secretsOf(table, s);
  std::vector<std::string> out;
  for (const SettingInfo& row : table) {
    if (row.hidden) continue;
    const std::string value = row.show(s);
    // A row that does not say it is plain is taken for a secret.
    const std::string shown = value.empty()                   ? "(not set)"
                              : row.secrecy != Secrecy::plain ? redactedLength(value)
                                                              : redactText(value, secrets);
    out.push_back(std::string(row.name) + "=" + shown);
  }
  for (const auto& w : s.Warnings) out.push_back("warning: " + redactText(w, secrets));
  return out;
}

}  // namespace tw
