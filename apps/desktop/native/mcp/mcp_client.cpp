// The MCP client over a child's stdin and stdout, and the two operations built on it: tool
// discovery and one tool call. One request is in flight at a time, so the reader is the waiting
// request itself: it reads lines until its answer comes, answering the server's pings meanwhile.
#include "mcp/mcp_client.hpp"

#include <poll.h>
#include <unistd.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "base/utf8.hpp"
#include "tools/process.hpp"

namespace quarrin {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kCloseGrace{3};
// One message of the server may not grow past this without its line end (memory stays bounded
// whatever a server writes).
constexpr std::size_t kMaxMessageBytes = std::size_t{256} << 20;

// Why a session stopped waiting before its answer came.
enum class Abandon { none, deadline, cancelled };

bool is_blank(std::string_view text) {
  int32_t i = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  auto length = static_cast<int32_t>(text.size());
  while (i < length) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) return false;
  }
  return true;
}

// The text of a JSON-RPC error object.
std::string rpc_error_text(const Json& error) {
  std::string text = "MCP error";
  if (error.is_object()) {
    auto code = error.find("code");
    if (code != error.end() && code->is_number_integer()) text += " " + std::to_string(code->get<long long>());
    auto message = error.find("message");
    if (message != error.end() && message->is_string()) text += ": " + message->get<std::string>();
  }
  return text;
}

class Session {
 public:
  Session(ChildProcess child, Clock::time_point deadline, std::optional<CancellationToken> cancel)
      : child_(std::move(child)), deadline_(deadline), cancel_(std::move(cancel)) {
    if (cancel_) waker_.emplace(*cancel_);
  }
  Session(const Session&) = delete;
  ~Session() = default;  // the child's handle ends the server's whole tree

  Abandon abandoned() const { return abandon_; }

  // Sends a request and waits for its answer: the result value, or the error answer's text.
  Result<Json> request(std::string_view method, Json params) {
    long long id = ++next_id_;
    Json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", std::string(method)}};
    if (!params.is_null()) message["params"] = std::move(params);
    if (auto sent = send(message); !sent) return fail(sent.error());
    while (true) {
      auto line = read_message();
      if (!line) return fail(line.error());
      const Json& incoming = *line;
      auto method_it = incoming.find("method");
      auto id_it = incoming.find("id");
      if (method_it != incoming.end()) {
        if (id_it != incoming.end()) answer_server_request(incoming);
        continue;  // a notification: nothing to do
      }
      if (id_it == incoming.end() || *id_it != Json(id)) continue;  // an answer to nothing we asked
      if (auto error = incoming.find("error"); error != incoming.end() && !error->is_null()) {
        return fail(rpc_error_text(*error));
      }
      auto result = incoming.find("result");
      if (result == incoming.end()) return fail("MCP answer has neither result nor error");
      return *result;
    }
  }

  Result<void> notify(std::string_view method) {
    return send(Json{{"jsonrpc", "2.0"}, {"method", std::string(method)}});
  }

  // The normal end: stdin closed, up to three seconds for the server to leave (never past the
  // session's deadline), then the kill. False when the deadline cut the wait short.
  bool close() {
    child_.close_stdin();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    auto grace = std::chrono::duration_cast<std::chrono::milliseconds>(kCloseGrace);
    bool deadline_first = left < grace;
    if (child_.wait_for(std::max(std::chrono::milliseconds(0), std::min(left, grace)))) return true;
    child_.kill_tree();
    (void)child_.wait();
    return !deadline_first;
  }

  // Gives the session up without waiting: the same end as close(), in the background.
  void give_up() {
    child_.close_stdin();
    std::thread([child = std::move(child_)]() mutable {
      try {
        if (!child.wait_for(kCloseGrace)) child.kill_tree();
        (void)child.wait();
      } catch (...) {
      }
    }).detach();
  }

  // Ends the server at once (a failed handshake, an abandoned call).
  void kill_now() {
    child_.kill_tree();
    (void)child_.wait();
  }

 private:
  Result<void> send(const Json& message) {
    std::string line = to_json_text(message);
    line += '\n';
    auto written = write_to_pipe(child_.stdin_fd(), line, deadline_, waker_ ? waker_->fd() : -1);
    if (!written) {
      if (note_abandon()) return fail(abandon_text());
      return fail(written.error().wrap("failed to write to the MCP server"));
    }
    return {};
  }

  // The next JSON object that the server writes; lines that are not JSON objects are skipped.
  Result<Json> read_message() {
    while (true) {
      auto newline = pending_.find('\n', scanned_);
      if (newline == std::string::npos) scanned_ = pending_.size();
      if (newline != std::string::npos) {
        std::string line = pending_.substr(0, newline);
        pending_.erase(0, newline + 1);
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!is_valid_utf8(line)) continue;
        Json value = Json::parse(line, nullptr, false);
        if (value.is_discarded() || !value.is_object()) continue;
        return value;
      }
      if (note_abandon()) return fail(abandon_text());
      int fd = child_.stdout_fd();
      if (fd < 0) return fail("MCP server closed its output");
      pollfd entries[2] = {{fd, POLLIN, 0}, {waker_ ? waker_->fd() : -1, POLLIN, 0}};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      int timeout = static_cast<int>(std::clamp<long long>(left + 1, 0, 1 << 30));
      int ready = ::poll(entries, 2, timeout);
      if (ready < 0 && errno != EINTR) return fail(os_error(errno));
      if (ready <= 0 || !entries[0].revents) continue;
      char buffer[8192];
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        child_.close_stdout();
        return fail("MCP server closed its output");
      }
      pending_.append(buffer, static_cast<std::size_t>(n));
      if (pending_.size() > kMaxMessageBytes && pending_.find('\n', scanned_) == std::string::npos) {
        return fail("MCP server message is too large");
      }
    }
  }

  // Requests of the server: a ping is answered; anything else is a method this client lacks.
  void answer_server_request(const Json& incoming) {
    Json reply = {{"jsonrpc", "2.0"}, {"id", incoming["id"]}};
    if (incoming["method"] == "ping") {
      reply["result"] = Json::object();
    } else {
      reply["error"] = {{"code", -32601}, {"message", "Method not found"}};
    }
    (void)send(reply);
  }

  bool note_abandon() {
    if (abandon_ != Abandon::none) return true;
    if (cancel_ && cancel_->is_cancelled()) {
      abandon_ = Abandon::cancelled;
    } else if (Clock::now() >= deadline_) {
      abandon_ = Abandon::deadline;
    }
    return abandon_ != Abandon::none;
  }
  std::string abandon_text() const {
    return std::string(abandon_ == Abandon::cancelled ? kMcpToolCancelled : kMcpToolTimedOut);
  }

  ChildProcess child_;
  Clock::time_point deadline_;
  std::optional<CancellationToken> cancel_;
  std::optional<CancelWaker> waker_;
  std::string pending_;
  std::size_t scanned_ = 0;  // bytes at the front of pending_ known to hold no line end
  long long next_id_ = 0;
  Abandon abandon_ = Abandon::none;
};


// Starts the server and performs the handshake. On an abandoned wait the error is the session's
// abandon text, and `abandon` tells why.
Result<std::unique_ptr<Session>> connect_mcp_server(const McpServer& server, std::string_view project_root,
                                                    Clock::time_point deadline,
                                                    std::optional<CancellationToken> cancel, Abandon& abandon) {
  if (is_blank(server.command)) return fail("MCP server command cannot be empty");
  ProcessOptions options;
  options.program = server.command;
  options.args = server.args;
  options.cwd = std::string(project_root);
  options.stdin_mode = StdinMode::pipe;
  options.stdout_mode = OutputMode::pipe;
  options.stderr_mode = OutputMode::null_device;
  auto child = spawn_process(options);
  if (!child) return fail(child.error().wrap("failed to start MCP stdio server"));
  auto session = std::make_unique<Session>(std::move(*child), deadline, std::move(cancel));

  Json params = {{"protocolVersion", std::string(kMcpProtocolVersion)},
                 {"capabilities", Json::object()},
                 {"clientInfo", {{"name", "quarrin"}, {"version", "0.1.0"}}}};
  auto result = session->request("initialize", std::move(params));
  Result<void> handshake;
  if (!result) {
    handshake = fail(result.error());
  } else if (!result->is_object() || !result->contains("protocolVersion") || !(*result)["protocolVersion"].is_string() ||
             !result->contains("capabilities") || !result->contains("serverInfo")) {
    handshake = fail("MCP server did not answer with an initialize result");
  } else {
    handshake = session->notify("notifications/initialized");
  }
  if (!handshake) {
    abandon = session->abandoned();
    session->kill_now();
    if (abandon != Abandon::none) return fail(handshake.error());
    return fail(handshake.error().wrap("failed to initialize MCP server '" + server.name + "'"));
  }
  return session;
}

// One page of "tools/list": its tools (each checked for a name and an inputSchema object) and the
// next cursor, if any.
Result<std::optional<Json>> collect_page(const Json& result, std::vector<Json>& tools) {
  if (!result.is_object()) return fail("invalid tools/list result: not an object");
  auto list = result.find("tools");
  if (list == result.end() || !list->is_array()) return fail("invalid tools/list result: missing `tools`");
  for (const auto& tool : *list) {
    if (!tool.is_object() || !tool.contains("name") || !tool["name"].is_string()) {
      return fail("invalid tools/list result: a tool has no name");
    }
    if (!tool.contains("inputSchema") || !tool["inputSchema"].is_object()) {
      return fail("invalid tools/list result: tool '" + tool["name"].get<std::string>() + "' has no inputSchema");
    }
    tools.push_back(tool);
  }
  auto cursor = result.find("nextCursor");
  if (cursor == result.end() || cursor->is_null()) return std::optional<Json>();
  return std::optional<Json>(*cursor);
}

// The fields that MCP defines for each kind of content item; an unknown kind is refused.
Result<Json> content_item(const Json& item) {
  if (!item.is_object() || !item.contains("type") || !item["type"].is_string()) {
    return fail("invalid tool result: a content item has no type");
  }
  const std::string type = item["type"];
  struct Kind {
    const char* type;
    std::vector<const char*> required_texts;
    std::vector<const char*> fields;
  };
  static const Kind kinds[] = {
      {"text", {"text"}, {"type", "text", "annotations", "_meta"}},
      {"image", {"data", "mimeType"}, {"type", "data", "mimeType", "annotations", "_meta"}},
      {"audio", {"data", "mimeType"}, {"type", "data", "mimeType", "annotations", "_meta"}},
      {"resource", {}, {"type", "resource", "annotations", "_meta"}},
      {"resource_link",
       {"uri", "name"},
       {"type", "uri", "name", "title", "description", "mimeType", "size", "annotations", "icons", "_meta"}},
  };
  for (const auto& kind : kinds) {
    if (type != kind.type) continue;
    for (const char* field : kind.required_texts) {
      if (!item.contains(field) || !item[field].is_string()) {
        return fail("invalid tool result: " + type + " content without `" + field + "`");
      }
    }
    if (type == "resource" && (!item.contains("resource") || !item["resource"].is_object())) {
      return fail("invalid tool result: resource content without `resource`");
    }
    Json out = Json::object();
    for (const char* field : kind.fields) {
      auto it = item.find(field);
      if (it != item.end() && !it->is_null()) out[field] = *it;
    }
    return out;
  }
  return fail("invalid tool result: unknown content type '" + type + "'");
}

Result<Json> tool_call_result(const Json& answer) {
  if (!answer.is_object()) return fail("invalid tool result: not an object");
  Json result = Json::object();
  Json content = Json::array();
  if (auto list = answer.find("content"); list != answer.end() && !list->is_null()) {
    if (!list->is_array()) return fail("invalid tool result: `content` is not a list");
    for (const auto& item : *list) {
      auto converted = content_item(item);
      if (!converted) return fail(converted.error());
      content.push_back(std::move(*converted));
    }
  }
  auto structured = answer.find("structuredContent");
  bool has_structured = structured != answer.end() && !structured->is_null();
  if (content.empty() && !has_structured) return fail("invalid tool result: no content");
  result["content"] = std::move(content);
  if (has_structured) result["structuredContent"] = *structured;
  if (auto meta = answer.find("_meta"); meta != answer.end() && !meta->is_null()) result["_meta"] = *meta;
  if (auto is_error = answer.find("isError"); is_error != answer.end() && !is_error->is_null()) {
    if (!is_error->is_boolean()) return fail("invalid tool result: `isError` is not a boolean");
    result["isError"] = *is_error;
  }
  return result;
}

}  // namespace

Result<std::vector<ToolDefinition>> discover_mcp_tools(const McpServer& server, std::string_view project_root,
                                                       std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  Abandon abandon = Abandon::none;
  auto timed_out = [&] {
    return fail("MCP server '" + server.name + "' did not list its tools within " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " seconds");
  };
  auto session = connect_mcp_server(server, project_root, deadline, std::nullopt, abandon);
  if (!session) {
    if (abandon != Abandon::none) return timed_out();
    return fail(session.error());
  }

  std::vector<Json> tools;
  std::optional<Json> cursor;
  do {
    Json params = Json::object();
    if (cursor) params["cursor"] = *cursor;
    auto page = (*session)->request("tools/list", cursor ? params : Json());
    Result<std::optional<Json>> next = page ? collect_page(*page, tools) : fail(page.error());
    if (!next) {
      if ((*session)->abandoned() != Abandon::none) {
        (*session)->kill_now();
        return timed_out();
      }
      (*session)->give_up();
      return fail(next.error());
    }
    cursor = *next;
  } while (cursor);
  (void)(*session)->close();  // the tools are in hand: a slow exit only shortens to the kill

  std::vector<ToolDefinition> definitions;
  definitions.reserve(tools.size());
  for (const auto& tool : tools) {
    ToolDefinition definition;
    definition.name = "mcp." + server.name + "." + tool["name"].get<std::string>();
    auto description = tool.find("description");
    definition.description = description != tool.end() && description->is_string()
                                 ? description->get<std::string>()
                                 : std::string("Local MCP tool");
    definition.input_schema = tool["inputSchema"];
    definitions.push_back(std::move(definition));
  }
  return definitions;
}

Result<Json> call_mcp_tool(const McpServer& server, std::string_view project_root, std::string_view tool_name,
                           const Json& arguments, Clock::time_point deadline, const CancellationToken& cancel) {
  // A call that is already abandoned starts nothing.
  if (cancel.is_cancelled()) return fail(std::string(kMcpToolCancelled));
  if (Clock::now() >= deadline) return fail(std::string(kMcpToolTimedOut));
  Abandon abandon = Abandon::none;
  auto session = connect_mcp_server(server, project_root, deadline, cancel, abandon);
  if (!session) return fail(session.error());
  if (!arguments.is_object()) {
    (*session)->give_up();
    return fail("MCP tool arguments must be a JSON object");
  }
  std::string name(tool_name);
  auto answer = (*session)->request("tools/call", Json{{"name", name}, {"arguments", arguments}});
  Result<Json> result = answer ? tool_call_result(*answer) : fail(answer.error());
  if (!result) {
    if ((*session)->abandoned() != Abandon::none) {
      (*session)->kill_now();
      return fail(result.error());
    }
    (*session)->give_up();
    return fail(result.error().wrap("MCP tool '" + name + "' failed"));
  }
  if (!(*session)->close()) return fail(std::string(kMcpToolTimedOut));
  return result;
}

}  // namespace quarrin
