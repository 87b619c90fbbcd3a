// The MCP client reading what a server writes: the input is the server's whole standard output,
// and the tool discovery (for an input of even length) or a tool call (odd) runs against it. Never a crash or a hang, and what
// they return is well-formed: catalogue entries named "mcp.{server}.{tool}", a call's result an
// object with "content".
//
// Starting a process per input would be far too slow, so this target brings its own
// spawn_process (the one in process.cpp is made weak for it in the fuzz build): the "child" is a
// pipe already holding the input and then closed, a stdin that swallows every request, and an
// exit already reported. Everything above it, the framing, the reader and the protocol, is the
// client's own code.
#include <fcntl.h>
#include <unistd.h>

#include "fuzz_support.hpp"
#include "mcp/mcp_client.hpp"
#include "tools/process.hpp"

namespace {
std::string_view script;  // what the next started server writes
}  // namespace

namespace quarrin {

Result<ChildProcess> spawn_process(const ProcessOptions&) {
  ChildProcess child;
  int out[2], report[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) fuzz::property_failed("no pipe");
  if (script.size() > 60000) ::fcntl(out[1], F_SETPIPE_SZ, 1 << 20);
  std::string_view rest = script.substr(0, 1 << 20);
  while (!rest.empty()) {
    ssize_t n = ::write(out[1], rest.data(), rest.size());
    if (n <= 0) fuzz::property_failed("the scripted output does not fit its pipe");
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(out[1]);
  int code = 0;
  if (::write(report[1], &code, sizeof code) != sizeof code) fuzz::property_failed("no exit report");
  ::close(report[1]);
  child.stdout_fd_ = out[0];
  child.report_fd_ = report[0];
  child.stdin_fd_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return child;
}

}  // namespace quarrin

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  script = fuzz::as_text(data, size);
  quarrin::McpServer server{"id", "project", "srv", "server", {}, true};
  if (size % 2 == 0) {
    auto tools = quarrin::discover_mcp_tools(server, "/", std::chrono::seconds(20));
    if (!tools) return 0;
    for (const auto& tool : *tools) {
      if (!tool.name.starts_with("mcp.srv.")) fuzz::property_failed("tool named " + fuzz::escaped(tool.name));
    }
    return 0;
  }
  quarrin::CancellationToken cancel;
  auto result = quarrin::call_mcp_tool(server, "/", "t", quarrin::Json::object(),
                                       std::chrono::steady_clock::now() + std::chrono::seconds(20), cancel);
  if (result && (!result->is_object() || !result->contains("content")))
    fuzz::property_failed("call result without content: " + fuzz::shown(*result));
  return 0;
}
