#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The agent's settings: every value the program takes from its environment
// ("TW_" variables, and Ollama's own OLLAMA_HOST), read once by app/'s
// reader into this record and handed down. Nothing else reads the
// environment for a setting. An empty value counts as unset; values are
// used as they are, without trimming.
namespace tw {

inline constexpr const char* kDefaultBrokerURL = "wss://tunnel.corvane.com/agent";
inline constexpr const char* kDefaultAgentID = "00000000-0000-0000-0000-000000000000";
inline constexpr const char* kDefaultGPUName = "unknown";
inline constexpr const char* kDefaultAuthURL = "https://accounts.corvane.com";
inline constexpr auto kDefaultResumeAfter = std::chrono::seconds(60);
inline constexpr std::uint64_t kDefaultLogMaxBytes = 10 * 1024 * 1024;

struct Settings {
  // The broker's WebSocket address (TW_BROKER_URL).
  std::string BrokerURL = kDefaultBrokerURL;
  // This machine's identity towards the broker and the secret store
  // (TW_AGENT_ID); not generated.
  std::string AgentID = kDefaultAgentID;
  // The GPU name the hello advertises (TW_GPU); empty: the one found on
  // this machine, else kDefaultGPUName.
  std::string GPUName;
  // The GPU's memory in MiB the hello advertises (TW_VRAM_MB); none: the
  // detected GPU's.
  std::optional<std::int64_t> VRAMMb;
  // A static access token (TW_ACCESS_TOKEN): a value means dev mode, no
  // enrollment and no refresh.
  std::string AccessToken;
  // The account service's base URL (TW_AUTH_URL).
  std::string AuthURL = kDefaultAuthURL;
  // The encrypted secret file (TW_SECRET_FILE; secret.json in the data
  // folder by default).
  std::string SecretFile;
  // "file" or "keyring" force a secret store; anything else means automatic
  // (TW_SECRET_BACKEND).
  std::string SecretBackend;
  // The release manifest's address (TW_UPDATE_URL); empty turns updates off.
  std::string UpdateURL;
  // Where verified builds are staged (TW_UPDATE_STAGE_DIR; "staged" in the
  // data folder by default).
  std::string UpdateStageDir;
  // The control pipe's name (fixed on Windows) or the control socket's path
  // (TW_CONTROL_SOCKET on POSIX).
  std::string ControlAddress;
  // The owner's programs during which the agent steps aside
  // (TW_PAUSE_WHILE: "game.exe, obs64.exe"), and how long none of them
  // must have run before it serves again (TW_RESUME_AFTER, seconds).
  std::string PauseWhile;
  std::chrono::seconds ResumeAfter = kDefaultResumeAfter;
  // A PEM file of certificates every connection (the broker, the account
  // service, the updater) trusts besides the system's roots (TW_CA_FILE): a
  // company's CA that inspects TLS.
  std::string CAFile;
  // What the reader found wrong and set aside (a value it cannot use gives
  // way to the default): for the agent to log at start.
  std::vector<std::string> Warnings;
  // Where Ollama listens, as Ollama's own tools read it (OLLAMA_HOST); empty
  // means its default address. ollamaBaseFor (agent/ollama) reads the value
  // and refuses what the agent will not talk to.
  std::string OllamaHost;
  // The size past which the service's log file is moved aside; only tests
  // change it (TW_LOG_MAX_BYTES, not documented for users).
  std::uint64_t LogMaxBytes = kDefaultLogMaxBytes;
};

}  // namespace tw
