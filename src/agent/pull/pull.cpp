/*
 * Walks a user through one model pull on the console. runPull prepares the streams, interrupt
 * handling and Ollama client; pullSession then settles the name from the arguments or a prompt,
 * checks that Ollama answers, pulls with a redrawn progress line and asks the running agent to
 * refresh. Failures in a session are printed, not returned. A session waits for Enter before it
 * returns, unless the name prompt finds the input ended.
 */
#include "agent/pull/pull.hpp"

#include <fmt/format.h>

#include "agent/core/logging.hpp"
#include "base/console.hpp"
#include "base/linereader.hpp"
#include "base/signals.hpp"
#include "base/text.hpp"

namespace tw {

namespace {

// Typed input is a few words; a longer line is nobody typing.
constexpr std::size_t kMaxInputLine = 64 * 1024;
constexpr std::size_t kInitialInputBuffer = 4096;

void print(Writer& out, std::string_view text) { (void)out.write(text); }

void waitForEnter(Writer& out, ConsoleInput& in) {
  print(out, "\nPress Enter to close. ");
  (void)in.readLine();
}

void waitForEnter(PullConsole& c) { waitForEnter(c.out, c.in); }

}  // namespace

void ProgressLine::printProgressLine(std::string_view text) {
  std::string line = "\r";
  line.append(text);
  // With widest at 40, a 25-byte text gets 15 spaces. The padding must be worked out before widest
  // is raised.
  if (widest > text.size()) line.append(widest - text.size(), ' ');
  widest = std::max(widest, text.size());
  print(out, line);
}

ConsoleInput::ConsoleInput(Reader& in)
    : lines(in, kInitialInputBuffer, kMaxInputLine, LineReader::LastLine::drop) {}

std::optional<std::string> ConsoleInput::readLine() {
  auto line = lines.next();
  // A read error and the end of input both become nullopt, while a bare Enter gives an empty
  // string; pullSession treats the two differently.
  if (!line || !*line) return std::nullopt;
  return std::string(**line);
}

Error errFromAgent(std::string text) { return Error(std::move(text)); }

Error notifyServiceRefresh(const Context& ctx, const DialFunc& dial) {
  auto answer = dial(ctx, "refresh");
  if (!answer) return answer.error();
  if (answer->State == kStateError && !answer->Error.empty()) return errFromAgent(answer->Error);
  return {};
}

void pullSession(const Context& ctx, const std::vector<std::string>& args, PullConsole& c) {
  // All arguments form one name: "a" and "b" become "a b", not two pulls. Blank arguments lead to
  // the prompt.
  std::string name(trimSpace(join(args, " ")));
  if (name.empty()) {
    print(c.out, fmt::format("=== Add a model to this machine's Ollama ===\n"
                             "\n"
                             "Browse names at {} \xe2\x80\x94 for example:\n"
                             "  llama3.1:8b     ~5 GB, needs ~6 GB VRAM\n"
                             "  qwen2.5:14b     ~9 GB, needs ~10 GB VRAM\n"
                             "  nomic-embed-text  small, for embeddings\n"
                             "\n"
                             "Model to pull (blank to cancel): ",
                             kOllamaLibraryURL));
    auto typed = c.in.readLine();
    // No wait for Enter here: the input has just failed to deliver a line. The newline ends the
    // prompt's own line.
    if (!typed) {
      print(c.out, "\n");
      return;
    }
    name = trimSpace(*typed);
    if (name.empty()) {
      print(c.out, "Nothing to do.\n");
      waitForEnter(c);
      return;
    }
  }

  // Only reachability matters, so the list itself is dropped. Checking first keeps an unreachable
  // Ollama apart from a failed pull, whose message suggests a mistyped name.
  if (auto listed = c.ollama.listModels(ctx); !listed) {
    print(c.out, fmt::format("\nCannot reach Ollama at {}: {}\n"
                             "Start Ollama (or install it from {}) and try again.\n",
                             c.ollama.address(), listed.error().message(), kOllamaDownloadURL));
    waitForEnter(c);
    return;
  }

  print(c.out,
        fmt::format("\nPulling {} \xe2\x80\x94 this can take several minutes. Ctrl-C to stop.\n\n",
                    name));
  ProgressLine progress(c.out);
  Error err =
      c.ollama.pullModel(ctx, name, [&](std::string text) { progress.printProgressLine(text); });
  if (err) {
    print(c.out, fmt::format("\n\nPull failed: {}\n"
                             "Check the name against {} \xe2\x80\x94 a typo looks like this.\n",
                             err.message(), kOllamaLibraryURL));
    waitForEnter(c);
    return;
  }
  // Overwrites the progress line with spaces up to its widest text; the "\r" below then returns to
  // the first column, so a shorter "Pulled" line has no leftovers behind it.
  progress.printProgressLine("");
  print(c.out, fmt::format("\rPulled {}.\n", name));

  // The model is already in Ollama by now, so a failure here changes only the closing message.
  if (Error e = notifyServiceRefresh(ctx, c.dial)) {
    print(c.out,
          fmt::format("\nThe model is installed, but the agent could not be told to re-detect "
                      "it: {}\n"
                      "Use the tray's Models > Refresh list, or restart the Hearthlink service.\n",
                      e.message()));
  } else {
    print(c.out, "The agent is re-detecting its models; it will be available in a moment.\n");
  }
  waitForEnter(c);
}

int runPull(const std::vector<std::string>& args, const Result<std::string>& ollamaBase,
            const DialFunc& dial) {
  // Keeps log lines out of standard output, where the progress line is being redrawn.
  setLogOutput(stderrWriter());
  InterruptWatch interrupt(Context::background());
  ConsoleInput in(*stdinReader());
  if (!ollamaBase) {
    print(*stdoutWriter(), fmt::format("Cannot use Ollama: {}\n", ollamaBase.error().message()));
    waitForEnter(*stdoutWriter(), in);
    return 1;
  }
  auto ollama = newOllamaClient(*ollamaBase);
  PullConsole console{in, *stdoutWriter(), *ollama, dial};
  // Returns no result, so a failed or cancelled pull also exits with 0.
  pullSession(interrupt.context(), args, console);
  return 0;
}

}  // namespace tw
