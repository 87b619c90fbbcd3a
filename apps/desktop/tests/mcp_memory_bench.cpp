// Peak memory of one MCP discovery or call, in a process of its own: ./mcp_memory_bench listing
// <mode> | call <mode> <tool>, with a mode of the scripted server (testing/mcp). A listing is
// taken as a task's start takes it (the definitions moved into the catalogue, which is then
// written as text); a call's answer is written as text once, as its record is. Prints one line:
// "ok <tools or bytes> peak <kB>" or "error <message> peak <kB>", the peak being VmHWM.
#include <fstream>
#include <iostream>
#include <string>

#include "agent_client/tool_catalogue.hpp"
#include "mcp/mcp_client.hpp"

namespace {

std::string peak_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::to_string(std::stoll(line.substr(6)));
  }
  return "unknown";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quarrin;
  if (argc < 3 || (std::string(argv[1]) == "call" && argc < 4)) {
    std::cerr << "usage: mcp_memory_bench listing <mode> | call <mode> <tool>\n";
    return 2;
  }
  const std::string what = argv[1];
  McpServer server;
  server.name = "scripted";
  server.command = "node";
  server.args = {std::string(QUARRIN_SOURCE_DIR) + "/apps/desktop/testing/mcp/scripted_server.mjs", argv[2]};
  std::string outcome;
  if (what == "listing") {
    auto discovered = discover_mcp_tools(server, "/");
    if (!discovered) {
      outcome = "error " + discovered.error().message;
    } else {
      Json tools = Json::array();
      for (auto& tool : *discovered) tools.push_back(tool_definition_to_value(std::move(tool)));
      discovered->clear();
      std::string text = to_json_text(tools);
      outcome = "ok " + std::to_string(tools.size()) + " tools " + std::to_string(text.size()) + " bytes";
    }
  } else {
    CancellationToken token;
    auto result = call_mcp_tool(server, "/", argv[3], Json::object(),
                                std::chrono::steady_clock::now() + std::chrono::seconds(120), token);
    outcome = result ? "ok " + std::to_string(to_json_text(*result).size()) + " bytes"
                     : "error " + result.error().message;
  }
  std::cout << outcome << " peak " << peak_kb() << std::endl;
  return 0;
}
