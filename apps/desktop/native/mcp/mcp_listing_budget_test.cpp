// A server's tool listing is bounded as a whole, across its pages: in bytes read and in what its
// values take once parsed. Past either bound the discovery fails with a text naming the server and
// the server is ended; a listing just under them (16 MiB of ordinary tools in four pages, or
// pages of wide schemas) is taken whole, in page order.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "mcp/mcp_client.hpp"
#include "tools/test_processes.hpp"

namespace quarrin {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kScripted = fs::path(QUARRIN_SOURCE_DIR) / "apps/desktop/testing/mcp/scripted_server.mjs";

class McpListingBudget : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quarrin-mcp-budget-XXXXXX").string();
    root_ = fs::path(::mkdtemp(pattern.data()));
  }
  void TearDown() override { fs::remove_all(root_); }

  McpServer scripted(const std::string& mode) {
    McpServer server;
    server.name = "scripted";
    server.command = "node";
    server.args = {kScripted.string(), mode, (root_ / "server.pid").string()};
    return server;
  }
  // Whether the server whose pid it wrote is gone (or a zombie) within `limit`: no process working
  // in the project folder knows itself by that pid (the pid of its own namespace) any more.
  bool server_ends_within(std::chrono::milliseconds limit) const {
    pid_t pid = 0;
    std::ifstream(root_ / "server.pid") >> pid;
    if (pid <= 0) return false;
    return quarrin::testing::ends_within_in(root_, pid, limit);
  }

  fs::path root_;
};

TEST_F(McpListingBudget, a_listing_whose_pages_together_take_too_much_once_parsed_fails_naming_the_server) {
  // Eight pages of about a megabyte, each well within the bound for one message.
  auto listed = discover_mcp_tools(scripted("dense-listing"), root_.string(), 120s);
  ASSERT_FALSE(listed) << listed->size() << " tools";
  EXPECT_EQ(listed.error().message, "MCP server 'scripted' sent a tool listing that takes more than 128 MiB to read");
  EXPECT_TRUE(server_ends_within(30s));
}

TEST_F(McpListingBudget, listings_just_within_the_bounds_are_taken_whole_in_page_order) {
  struct Case {
    const char* mode;
    std::size_t tools;
    const char* first;
    const char* last;
  } cases[] = {
      {"listing-16mib", 15520, "mcp.scripted.tool-0-0", "mcp.scripted.tool-3-3879"},
      {"wide-listing", 4, "mcp.scripted.wide-0", "mcp.scripted.wide-3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto listed = discover_mcp_tools(scripted(c.mode), root_.string(), 120s);
    ASSERT_TRUE(listed) << listed.error().message;
    ASSERT_EQ(listed->size(), c.tools);
    EXPECT_EQ(listed->front().name, c.first);
    EXPECT_EQ(listed->back().name, c.last);
    EXPECT_TRUE(listed->back().input_schema.is_object());
  }
}

}  // namespace
}  // namespace quarrin
