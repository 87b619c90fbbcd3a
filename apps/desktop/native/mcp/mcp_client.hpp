// The MCP servers of a project: each discovery and each call starts the server's command as a
// child process in the project folder, speaks MCP (newline-delimited JSON-RPC 2.0, protocol
// "2025-03-26") over its stdin and stdout, and ends the process, with everything it started,
// afterwards. The server's stderr is passed on to the application's stderr, each line prefixed
// with the server's name, and never blocks the server. Every message from a server (the
// handshake's answer, a listing page, a call's answer) is refused past 32 MiB of text or 256 MiB
// of estimated parsed size, with an error that names the server, and the server is killed. Both
// calls block; run them on the blocking pool.
#pragma once

#include <chrono>
#include <string_view>
#include <vector>

#include "base/async.hpp"
#include "base/error.hpp"
#include "base/json_writer.hpp"
#include "db/records.hpp"
#include "tools/tool_context.hpp"

namespace quarrin {

inline constexpr std::string_view kMcpProtocolVersion = "2025-03-26";
// The whole discovery of one server (start, handshake, every page of the listing) must end within
// this, and within 1000 pages, 16 MiB of listing and 128 MiB of estimated parsed size over all its
// pages; otherwise it fails with a text naming the server and the server is killed. What a listing
// gives is kept once: as the definitions returned.
inline constexpr std::chrono::milliseconds kMcpListingLimit{30000};
// The errors of a call that its caller's deadline or the task's token ended; the server is killed.
inline constexpr std::string_view kMcpToolTimedOut = "MCP tool timed out";
inline constexpr std::string_view kMcpToolCancelled = "MCP tool cancelled by user";

// The server's tools in its order, as catalogue entries named "mcp.{server}.{tool}" with the
// tool's description ("Local MCP tool" when it has none) and its inputSchema as received. A
// cancelled `cancel` (the task was stopped) ends the listing at once and kills the server.
Result<std::vector<ToolDefinition>> discover_mcp_tools(const McpServer& server, std::string_view project_root,
                                                       std::chrono::milliseconds limit = kMcpListingLimit,
                                                       std::optional<CancellationToken> cancel = std::nullopt);

// Runs one tool (`tool_name` is the server's own name for it) with `arguments`, which must be a JSON
// object. The result object has "content" (always) and "_meta", "isError", "structuredContent"
// when the answer carries them; a result with isError true is a value, not an error. Past
// `deadline` the call fails with kMcpToolTimedOut, on a cancelled `cancel` with kMcpToolCancelled;
// in both cases the server process is killed at once.
Result<Json> call_mcp_tool(const McpServer& server, std::string_view project_root, std::string_view tool_name,
                           const Json& arguments, std::chrono::steady_clock::time_point deadline,
                           const CancellationToken& cancel);

}  // namespace quarrin
