#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tw {

// Where Ollama listens unless OLLAMA_HOST says otherwise.
inline constexpr const char* kOllamaBase = "http://127.0.0.1:11434";

// The base URL of Ollama for a value of OLLAMA_HOST, read the way Ollama's
// own command line reads it: "host", "host:port" or "http://host[:port]";
// blanks and quotes around the value are dropped; the port is 11434 without
// a scheme and 80 with "http://", as there; an empty host, or an address
// that binds every interface (0.0.0.0, ::), means this machine. Empty means
// kOllamaBase.
//
// Stricter than Ollama's reading: the agent sends its requests in plain
// http, so only http, and only to this machine or the local network (the
// loopback, private IPv4, link-local and unique local IPv6 addresses, or
// "localhost"). A host name is refused: where it leads is up to whoever
// answers for it, at every request. A path (a proxy's prefix), user
// information or a port that is not a number from 1 to 65535 is refused
// too. The error names the value and the reason.
Result<std::string> ollamaBaseFor(std::string_view ollamaHost);

}  // namespace tw
