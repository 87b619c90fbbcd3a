// The local tool catalogue, the bounded tool result and the service URL.
#include <string>

#include <gtest/gtest.h>

#include "agent_client/agent_url.hpp"
#include "agent_client/tool_catalogue.hpp"
#include "agent_client/tool_output.hpp"
#include "agent_client/ws_client.hpp"

namespace quarrin {
namespace {

// Builds the catalogue as a JSON array in the order tool_definitions() returns it and compares the
// whole text byte for byte. Changing any description, property, required list, enum value or the
// order of the tools fails this test. Within each object the expected members are in byte order
// ("description", "inputSchema", "name").
TEST(ToolCatalogue, is_the_ten_local_tools_in_their_exact_json) {
  Json list = Json::array();
  for (const auto& tool : tool_definitions()) list.push_back(tool_definition_to_value(tool));
  const std::string expected =
      R"([{"description":"List entries in a project directory.","inputSchema":{"properties":{"maxEntries":{"type":"integer"},"path":{"type":"string"}},"type":"object"},"name":"list_directory"},)"
      R"({"description":"Search project file names.","inputSchema":{"properties":{"limit":{"type":"integer"},"query":{"type":"string"}},"required":["query"],"type":"object"},"name":"search_files"},)"
      R"({"description":"Search text content with a string or regular expression.","inputSchema":{"properties":{"limit":{"type":"integer"},"query":{"type":"string"}},"required":["query"],"type":"object"},"name":"search_text"},)"
      R"({"description":"Read a UTF-8 file segment relative to the project root.","inputSchema":{"properties":{"limit":{"type":"integer"},"offset":{"type":"integer"},"path":{"type":"string"}},"required":["path"],"type":"object"},"name":"read_file"},)"
      R"({"description":"Create or replace a UTF-8 project file after local approval.","inputSchema":{"properties":{"content":{"type":"string"},"path":{"type":"string"}},"required":["path","content"],"type":"object"},"name":"write_file"},)"
      R"({"description":"Apply an exact unified diff to one project file after local approval.","inputSchema":{"properties":{"patch":{"type":"string"},"path":{"type":"string"}},"required":["path","patch"],"type":"object"},"name":"apply_patch"},)"
      R"({"description":"Read concise Git repository status.","inputSchema":{"properties":{},"type":"object"},"name":"git_status"},)"
      R"({"description":"Read unstaged Git diff.","inputSchema":{"properties":{},"type":"object"},"name":"git_diff"},)"
      R"({"description":"Run a command inside the project after local risk approval.","inputSchema":{"properties":{"command":{"type":"string"},"cwd":{"type":"string"},"shell":{"enum":["powershell","cmd","bash"],"type":"string"},"timeoutSeconds":{"type":"integer"}},"required":["command"],"type":"object"},"name":"shell"},)"
      R"({"description":"Read an enabled SKILL.md file inside the project.","inputSchema":{"properties":{"path":{"type":"string"}},"required":["path"],"type":"object"},"name":"read_skill"}])";
  EXPECT_EQ(to_json_text(list), expected);
}

// The limit applies to the result's compact JSON text, quotes included, not to the raw string.
// Case one: 65534 letters plus two quotes is 65536 bytes, exactly 64 KiB, so the value comes back
// as it was. Case two: 65537 bytes, so the first 65536 are kept (the opening quote and 65535
// letters). Case three: the quote, 65534 letters and a two-byte character make 65538 bytes. A cut
// at 65536 would fall inside that character, so the cut moves back to 65535.
TEST(ShapeToolOutput, sends_up_to_64_kib_unchanged_and_cuts_longer_text_at_a_character) {
  struct Case {
    const char* name;
    std::string value;        // a string result
    bool truncated;
    std::size_t kept_bytes;   // of the JSON text, before the note
  };
  const Case cases[] = {
      {"exactly 65536 bytes of text", std::string(65534, 'a'), false, 0},
      {"one byte more", std::string(65535, 'a'), true, 65536},
      {"cut would split a character", std::string(65534, 'a') + "\xc3\xa9", true, 65535},
  };
  for (const auto& c : cases) {
    Json result = c.value;
    Json shaped = shape_tool_output(result);
    // An untruncated result comes back as the same value and is not wrapped in an object.
    if (!c.truncated) {
      EXPECT_EQ(shaped, result) << c.name;
      continue;
    }
    std::string text = to_json_text(result);
    ASSERT_TRUE(shaped.is_object()) << c.name;
    EXPECT_EQ(shaped["truncated"], true) << c.name;
    // The kept bytes are a prefix of the serialized text, opening quote included, followed by a
    // fixed note.
    EXPECT_EQ(shaped["content"].get<std::string>(),
              text.substr(0, c.kept_bytes) + "\n...[truncated at 64 KiB; full output remains in local SQLite]")
        << c.name;
    // Only "content" and "truncated" may be present.
    EXPECT_EQ(shaped.size(), 2u) << c.name;
  }
}

// An http base gives ws and an https base gives wss, with port 80 or 443 unless a port is given.
// The base path loses its trailing slashes, query and fragment, and "/api/v1/agent/ws" is appended
// to it. Scheme and host are lower-cased, user info is dropped and IPv6 brackets are removed. Any
// other scheme, or a malformed URL, yields the error text instead.
TEST(AgentWsRequest, derives_the_socket_request_from_the_base_url) {
  struct Case {
    const char* base;
    const char* expected;  // "scheme host port target" or the error text
  };
  const Case cases[] = {
      {"https://agent.example/agent-api", "wss agent.example 443 /agent-api/api/v1/agent/ws"},
      {"http://127.0.0.1:8000/", "ws 127.0.0.1 8000 /api/v1/agent/ws"},
      {"http://127.0.0.1:8000", "ws 127.0.0.1 8000 /api/v1/agent/ws"},
      {"http://h/a?x=1#frag", "ws h 80 /a/api/v1/agent/ws"},
      {"http://h/a//", "ws h 80 /a/api/v1/agent/ws"},
      {"HTTP://Host.Example:80/x", "ws host.example 80 /x/api/v1/agent/ws"},
      {"https://h:443", "wss h 443 /api/v1/agent/ws"},
      {"http://user:pw@h:81/", "ws h 81 /api/v1/agent/ws"},
      {"http://[::1]:9000/p", "ws ::1 9000 /p/api/v1/agent/ws"},
      {"ftp://h/", "server URL must use http or https"},
      {"mailto:someone@example.com", "server URL must use http or https"},
      {"not a url", "invalid URL: no scheme"},
      {"http://", "invalid URL: empty host"},
      {"http://h:99999/", "invalid URL: invalid port number"},
      {"http://h o/", "invalid URL: invalid character in host"},
  };
  for (const auto& c : cases) {
    auto request = agent_ws_request(c.base);
    // Success and failure are flattened into one string so that a single table can hold both.
    std::string out = request ? std::string(request->tls ? "wss " : "ws ") + request->host + " " +
                                    std::to_string(request->port) + " " + request->target
                              : request.error().message;
    EXPECT_EQ(out, c.expected) << c.base;
    // The base URL alone sets no headers; authorization is added separately.
    if (request) EXPECT_TRUE(request->headers.empty()) << c.base;
  }
  // The bearer value is only the token prefixed with "Bearer ".
  EXPECT_EQ(bearer_header_value("abc"), "Bearer abc");
}

// Header values may hold tab and any byte of 128 or above, but not line feed, carriage return, NUL
// or DEL. Every refusal carries the same message.
TEST(WsRequest, checks_header_values) {
  struct Case {
    const char* name;
    std::string value;
    bool valid;
  };
  const Case cases[] = {
      {"plain token", "Bearer abc.def", true},
      {"tab", "Bearer a\tb", true},
      {"bytes of 128 and more", "Bearer \xc3\xa9\xff", true},
      {"line feed", "Bearer a\nb", false},
      {"carriage return", "Bearer a\rb", false},
      {"NUL", std::string("Bearer a\0b", 10), false},
      {"DEL", "Bearer a\x7f", false},
  };
  for (const auto& c : cases) {
    WsRequest request;
    auto set = set_request_header(request, "Authorization", c.value);
    EXPECT_EQ(bool(set), c.valid) << c.name;
    if (!c.valid) {
      EXPECT_EQ(set.error().message, "failed to parse header value") << c.name;
    }
  }
  WsRequest request;
  ASSERT_TRUE(set_request_header(request, "Authorization", "one"));
  // A second header whose name differs only in case replaces the earlier value instead of adding
  // another entry.
  ASSERT_TRUE(set_request_header(request, "authorization", "two"));
  ASSERT_EQ(request.headers.size(), 1u);
  EXPECT_EQ(request.headers[0].second, "two");
}

}  // namespace
}  // namespace quarrin
