// Peak memory of an MCP listing and of an MCP call, each in a process of its own (the
// mcp_memory_bench program): a listing of 16 MiB in pages, a listing that its pages' parsed size
// refuses, and 8 MiB answers to tools/call stay well below 200 MB.
#include <gtest/gtest.h>

#include <string>

#include "tools/process.hpp"

namespace quarrin {
namespace {

TEST(McpMemory, listings_and_calls_of_many_megabytes_peak_below_200_mb) {
  struct Case {
    std::vector<std::string> args;
    std::string outcome;  // the start of the bench's line
  } cases[] = {
      {{"listing", "listing-16mib"}, "ok 15520 tools "},
      {{"listing", "wide-listing"}, "ok 4 tools "},
      {{"listing", "dense-listing-16mib"}, "error MCP server 'scripted' sent a tool listing that takes more than 128 MiB"},
      {{"listing", "dense-listing"}, "error MCP server 'scripted' sent a tool listing that takes more than 128 MiB"},
      {{"call", "calls", "text-8mib"}, "ok "},
      {{"call", "calls", "structured-8mib"}, "ok "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + (c.args.size() > 2 ? " " + c.args[2] : ""));
    auto child = spawn_process(ProcessOptions{QUARRIN_MEMORY_BENCH, c.args});
    ASSERT_TRUE(child) << child.error().message;
    auto out = capture_output(*child, 1 << 16);
    ASSERT_TRUE(out) << out.error().message;
    ASSERT_EQ(out->exit_code, 0) << out->stderr_bytes;
    const std::string& line = out->stdout_bytes;
    EXPECT_TRUE(line.starts_with(c.outcome)) << line;
    auto peak = line.rfind(" peak ");
    ASSERT_NE(peak, std::string::npos) << line;
    long long kb = std::stoll(line.substr(peak + 6));
    std::cout << "[ figure ] " << c.args[1] << (c.args.size() > 2 ? " " + c.args[2] : "") << ": peak " << kb / 1024
              << " MB\n";
    EXPECT_LT(kb, 200 * 1000) << line;
  }
}

}  // namespace
}  // namespace quarrin
