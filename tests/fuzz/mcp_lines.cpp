// The MCP server's input: the bytes are served as standard input (newline-framed JSON-RPC, one
// tool registered). Serving must succeed, and every line written back must be a JSON-RPC 2.0
// answer: an object with "jsonrpc" "2.0", or a batch array of them.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "mcp/stdio_server.hpp"

using namespace vantro::mcp;
using nlohmann::json;

namespace {

StdioServer& Server() {
  static StdioServer* server = [] {
    // Short lines, so that the over-long line path is reached by small inputs.
    auto* s = new StdioServer(ServerInfo{"vantro", "0.0.0"}, ServerLimits{.MaxLineBytes = 512});
    s->AddTool(Tool{.Name = "echo",
                    .Description = "Echoes its text.",
                    .Params = {{"text", "string", "Text to echo", true},
                               {"times", "number", "Repeat count", false},
                               {"loud", "boolean", "Upper case", false}},
                    .Hints = {.ReadOnly = true},
                    .Handler = [](const auto&, const CallToolRequest& call) {
                      return ToolResult{call.Arguments.value("text", std::string()), false};
                    }});
    return s;
  }();
  return *server;
}

bool IsAnswer(const json& j) {
  return j.is_object() && j.value("jsonrpc", json()) == "2.0" && j.contains("id") &&
         (j.contains("result") != j.contains("error"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int in = memfd_create("mcp-in", 0);
  const int out = memfd_create("mcp-out", 0);
  FUZZ_CHECK(in >= 0 && out >= 0);
  FUZZ_CHECK(size == 0 || write(in, data, size) == static_cast<ssize_t>(size));
  FUZZ_CHECK(lseek(in, 0, SEEK_SET) == 0);

  FUZZ_CHECK(Server().Serve(in, out, nullptr));

  std::string written(static_cast<std::size_t>(lseek(out, 0, SEEK_END)), '\0');
  FUZZ_CHECK(pread(out, written.data(), written.size(), 0) == static_cast<ssize_t>(written.size()));
  close(in);
  close(out);

  std::string_view rest = written;
  while (!rest.empty()) {
    const auto newline = rest.find('\n');
    FUZZ_CHECK(newline != std::string_view::npos);
    const json answer = json::parse(rest.substr(0, newline), nullptr, false);
    FUZZ_CHECK(!answer.is_discarded());
    if (answer.is_array()) {
      FUZZ_CHECK(!answer.empty());
      for (const auto& element : answer) FUZZ_CHECK(IsAnswer(element));
    } else {
      FUZZ_CHECK(IsAnswer(answer));
    }
    rest.remove_prefix(newline + 1);
  }
  return 0;
}
