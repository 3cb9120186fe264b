// What a local client sends down the control pipe: the whole connection as
// the agent serves it (line splitting, the line limit, CR dropped, one
// answer per line), against a stand-in agent.
#include "agent/control/ipc.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "agent/core/status.hpp"

namespace {

// The client's bytes in small uneven pieces; what the agent answers is kept.
class Conn final : public tw::IpcConn {
 public:
  explicit Conn(std::string_view data) : data_(data) {}
  tw::Result<std::size_t> read(std::span<char> buf) override {
    std::size_t n = std::min({buf.size(), data_.size(), std::size_t{1} + (data_.size() % 251)});
    std::copy_n(data_.data(), n, buf.data());
    data_.remove_prefix(n);
    return n;
  }
  tw::Error write(std::string_view data) override {
    written.append(data);
    return {};
  }
  std::string written;

 private:
  std::string_view data_;
};

class Agent final : public tw::agentStatus {
 public:
  void Pause() override {}
  void Reconnect() override {}
  void Resume() override {}
  tw::Result<tw::EnrollStart> StartEnroll() override {
    return tw::Unexpected(tw::Error("no enrollment here"));
  }
  tw::ipcResponse Status() const override {
    tw::ipcResponse r;
    r.State = "connected";
    r.GPU = "gpu <&>";
    r.Models = {"a:1b"};
    return r;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Conn conn(input);
  Agent agent;
  tw::serveIPCConn(conn, agent);
  // Every answer is one line of a response the client can read, and no
  // line of the client's gets more than one.
  std::string_view out = conn.written;
  std::size_t answers = 0;
  while (!out.empty()) {
    std::size_t end = out.find('\n');
    if (end == std::string_view::npos) __builtin_trap();
    if (!tw::decodeIpcResponse(out.substr(0, end))) __builtin_trap();
    out.remove_prefix(end + 1);
    ++answers;
  }
  if (answers > static_cast<std::size_t>(std::count(input.begin(), input.end(), '\n')) + 1) {
    __builtin_trap();
  }
  return 0;
}
