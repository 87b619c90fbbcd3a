// Project-wide permission and MCP server entry commands through the headless host.
#include "app/permission_commands.hpp"

#include <gtest/gtest.h>

#include "app/app_test_support.hpp"

namespace quarrin {
namespace {

using testing::AppHarness;

// Two grants in a row both reply "null" and both emit, so exactly two events are expected, each
// compared with the payload byte for byte.
TEST(ProjectPermission, grant_emits_the_exact_payload_and_revoke_clears_it) {
  AppHarness app;
  auto project = app.add_project(app.temp() / "p");
  Json id = {{"projectId", project.id}};
  EXPECT_EQ(app.call("has_project_permission", id), "false");
  EXPECT_EQ(app.call("grant_project_permission", id), "null");
  EXPECT_EQ(app.call("grant_project_permission", id), "null");
  EXPECT_EQ(app.call("has_project_permission", id), "true");

  const std::string payload = "{\"granted\":true,\"projectId\":\"" + project.id + "\"}";
  auto events = app.host().events();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& [name, text] : events) {
    EXPECT_EQ(name, "project-permission-changed");
    EXPECT_EQ(text, payload);
  }

  EXPECT_EQ(app.call("revoke_project_permission", id), "null");
  EXPECT_EQ(app.call("has_project_permission", id), "false");
  EXPECT_EQ(app.call("revoke_project_permission", id), "null");
  // The count stays at two across both revokes, the second of which has nothing left to remove.
  EXPECT_EQ(app.host().events().size(), 2u);  // revoking emits nothing
}

// For a project the store does not know, reading and revoking still succeed, but the grant breaks
// the store's foreign key; because the emit follows the store, no event is sent.
TEST(ProjectPermission, an_unknown_project) {
  AppHarness app;
  Json id = {{"projectId", "nobody"}};
  EXPECT_EQ(app.call("has_project_permission", id), "false");
  EXPECT_EQ(app.call("revoke_project_permission", id), "null");
  EXPECT_EQ(app.call("grant_project_permission", id), "error: FOREIGN KEY constraint failed");
  EXPECT_TRUE(app.host().events().empty());
}

// The handle's emit callback always fails, and grant_project_permission is called directly with it
// rather than through the harness's host, so the emit error becomes the command's result while the
// stored grant remains.
TEST(ProjectPermission, an_emit_failure_fails_the_command_after_the_grant_is_stored) {
  AppHarness app;
  auto project = app.add_project(app.temp() / "p");
  AppHandle refusing{[](std::string_view, std::string) -> Result<void> { return fail("window is gone"); }};
  auto result = grant_project_permission(refusing, app.state(), project.id);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "window is gone");
  EXPECT_EQ(app.call("has_project_permission", {{"projectId", project.id}}), "true");
}

// Each case goes through the save command; a refused name must reply with the exact error text,
// and each accepted one is counted so the final listing can be checked against that count.
TEST(McpServerName, the_rule_counts_bytes_and_allows_ascii_letters_digits_dash_underscore) {
  AppHarness app;
  auto project = app.add_project(app.temp() / "p");
  const std::string refused = "error: MCP server name may contain only letters, numbers, '-' and '_'";
  struct Case {
    const char* label;
    std::string name;
    bool accepted;
  };
  // "50 letters" is the longest name allowed and "51 letters" the shortest refused by length; the
  // two-byte letter after 48 'x' makes 50 bytes, within the size limit but refused for its bytes.
  const Case cases[] = {
      {"empty", "", false},
      {"50 letters", std::string(50, 'a'), true},
      {"51 letters", std::string(51, 'a'), false},
      {"letters, digits, dash, underscore", "Files-2_x", true},
      {"only a dash", "-", true},
      {"blank inside", "my server", false},
      {"dot", "fs.local", false},
      {"non-ASCII letter", "caf\u00e9", false},
      {"50 bytes with one non-ASCII letter", std::string(48, 'x') + "\u00e9", false},
      {"slash", "a/b", false},
  };
  int saved = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string reply = app.call("save_mcp_server", {{"projectId", project.id}, {"name", c.name},
                                                     {"command", "npx"}, {"args", Json::array()}});
    if (c.accepted) {
      ++saved;
      EXPECT_EQ(Json::parse(reply)["name"], c.name);
    } else {
      EXPECT_EQ(reply, refused);
    }
  }
  // All accepted names differ, so each accepted save adds one row and the listing's length must
  // equal the count.
  EXPECT_EQ(app.call_json("list_mcp_servers", {{"projectId", project.id}}).size(), static_cast<std::size_t>(saved));
}

// The second save under the same name replaces the command and the arguments with a blank command
// and an empty argument, which are stored exactly as given, while the id is kept and enabled stays
// true.
TEST(McpServer, saving_a_name_again_replaces_command_and_args_and_keeps_the_id) {
  AppHarness app;
  auto project = app.add_project(app.temp() / "p");
  Json first = app.call_json("save_mcp_server", {{"projectId", project.id}, {"name", "files"},
                                                 {"command", "npx"}, {"args", {"-y", "server"}}});
  Json second = app.call_json("save_mcp_server", {{"projectId", project.id}, {"name", "files"},
                                                  {"command", "  "}, {"args", {"", "b"}}});
  EXPECT_EQ(second["id"], first["id"]);
  EXPECT_EQ(second["command"], "  ");
  EXPECT_EQ(second["args"], Json::array({"", "b"}));
  EXPECT_EQ(second["enabled"], true);
  Json listed = app.call_json("list_mcp_servers", {{"projectId", project.id}});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], second);
  // Saving for an unknown project passes the name check, then fails on the store's foreign key
  // with its text.
  EXPECT_EQ(app.call("save_mcp_server", {{"projectId", "nobody"}, {"name", "x"}, {"command", "c"}, {"args", Json::array()}}),
            "error: FOREIGN KEY constraint failed");
}

}  // namespace
}  // namespace quarrin
