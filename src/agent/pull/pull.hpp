#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/control/ipc.hpp"
#include "agent/core/status.hpp"
#include "agent/ollama/ollama.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/io.hpp"
#include "base/linereader.hpp"

// The -pull mode: a small console program that adds a model to this
// machine's Ollama with a live progress line, then asks the running agent to
// re-detect its models.
namespace tw {

inline constexpr const char* kOllamaLibraryURL = "https://ollama.com/library";
inline constexpr const char* kOllamaDownloadURL = "https://ollama.com/download";

// The live progress line. Each text is drawn over the one before, after a
// carriage return, and padded with spaces to the widest text drawn so far,
// so that nothing of a longer earlier text is left standing.
class ProgressLine {
 public:
  explicit ProgressLine(Writer& out) : out(out) {}
  void printProgressLine(std::string_view text);

 private:
  Writer& out;
  std::size_t widest = 0;  // bytes; only grows
};

// Lines typed at the console. A line is complete only with its line feed.
class ConsoleInput {
 public:
  explicit ConsoleInput(Reader& in);
  // The next line without its line end, or nullopt when the input ends
  // before a line feed (what was typed of it is dropped), cannot be read or
  // runs longer than anyone types.
  std::optional<std::string> readLine();

 private:
  LineReader lines;
};

// An error the agent answered over the control pipe; its message is the
// agent's text, unchanged.
Error errFromAgent(std::string text);

// Sends "refresh" to the running agent: its error, if the exchange fails or
// the agent answers "error" with a message; otherwise none.
Error notifyServiceRefresh(const Context& ctx, const DialFunc& dial);

// What the mode talks to.
struct PullConsole {
  ConsoleInput& in;
  Writer& out;
  ollamaClient& ollama;
  DialFunc dial;
};

// The mode from its arguments (those after -pull) to its end, on ctx.
void pullSession(const Context& ctx, const std::vector<std::string>& args, PullConsole& console);

// The -pull mode on the process's console, with Ollama at ollamaBase: log to
// standard error, Ctrl-C and termination cancel the pull. Exit status 0,
// or 1 when OLLAMA_HOST was refused (ollamaBase holds why; it is shown).
int runPull(const std::vector<std::string>& args, const Result<std::string>& ollamaBase,
            const DialFunc& dial);

}  // namespace tw
