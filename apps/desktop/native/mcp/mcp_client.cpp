// The MCP client over a child's stdin and stdout, and the two operations built on it: tool
// discovery and one tool call. One request is in flight at a time, so the reader is the waiting
// request itself: it reads lines until its answer comes, answering the server's pings meanwhile.
// Every line is read within a byte budget, an estimate of what its parsed value takes and the
// shared reader's nesting limit, and a line may hold a JSON-RPC batch of messages. The server's
// stderr is passed on, line by line, to the application's own stderr.
#include "mcp/mcp_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "base/json_reader.hpp"
#include "base/utf8.hpp"
#include "tools/call_threads.hpp"
#include "tools/process.hpp"

namespace quarrin {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kCloseGrace{3};
// One message of the server (handshake, listing page or call answer) may not be longer than this,
// which still holds a screenshot; and the value read from it may not take more than the second
// (a parsed value takes up to some 60 times its text), so memory stays bounded whatever a server
// writes.
constexpr std::size_t kMaxMessageBytes = std::size_t{32} << 20;
constexpr std::size_t kMaxParsedBytes = std::size_t{256} << 20;
// A listing ends with an error past any of these bounds, well before its time limit: its pages, the
// bytes read for them all, and what the values read from them all take once parsed (estimated as
// for one message). The definitions are the one copy kept of what was read.
constexpr int kMaxListingPages = 1000;
constexpr std::size_t kMaxListingBytes = std::size_t{16} << 20;
constexpr std::size_t kMaxListingParsedBytes = std::size_t{128} << 20;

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

// Passes the error output of every server on to the application's stderr, each line as
// "[name] line", from one thread for all of them. A line that the application's stderr has no
// room for at once is dropped, so no server is ever blocked. A server's pipe is let go at its end
// of file (when the server's whole tree has ended); the thread goes when no pipe is left, and the
// next server starts it again.
class StderrForwarder {
 public:
  static void add(int fd, std::string name) {
    auto& self = instance();
    std::lock_guard guard(self.lock_);
    self.added_.push_back(std::make_unique<Source>(fd, "[" + name + "] "));
    if (self.running_) {
      std::uint64_t one = 1;
      (void)!::write(self.wake_fd_, &one, sizeof one);
      return;
    }
    try {
      std::thread([&self] { self.run(); }).detach();
      self.running_ = true;
    } catch (...) {
      // No thread to be had: this server's error output is not passed on.
      ::close(fd);
      self.added_.pop_back();
    }
  }

 private:
  struct Source {
    Source(int fd, std::string prefix) : fd(fd), prefix(std::move(prefix)) {}
    int fd;
    std::string prefix;
    LineSplitter splitter{PIPE_BUF};
  };

  // Never destroyed: the thread may still run while static objects go.
  static StderrForwarder& instance() {
    static auto* forwarder = new StderrForwarder;
    return *forwarder;
  }

  StderrForwarder() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  static void pass_on(const Source& source, std::string&& line) {
    std::string text = source.prefix + to_utf8_lossy(line);
    if (text.size() >= PIPE_BUF) text = std::string(cut_at_char_boundary(text, PIPE_BUF - 1));
    text += '\n';
    pollfd entry{2, POLLOUT, 0};
    if (::poll(&entry, 1, 0) == 1 && (entry.revents & POLLOUT)) (void)!::write(2, text.data(), text.size());
  }

  void run() {
    std::vector<std::unique_ptr<Source>> sources;
    std::vector<pollfd> entries;
    char buffer[8192];
    while (true) {
      {
        std::lock_guard guard(lock_);
        for (auto& source : added_) sources.push_back(std::move(source));
        added_.clear();
        if (sources.empty()) {
          running_ = false;
          return;
        }
      }
      entries.assign(1, pollfd{wake_fd_, POLLIN, 0});
      for (const auto& source : sources) entries.push_back(pollfd{source->fd, POLLIN, 0});
      // Without a wake-up descriptor, a server added meanwhile is seen at the next look.
      if (::poll(entries.data(), entries.size(), wake_fd_ >= 0 ? -1 : 100) < 0 && errno != EINTR) continue;
      if (entries[0].revents) {
        std::uint64_t count = 0;
        (void)!::read(wake_fd_, &count, sizeof count);
      }
      for (std::size_t i = sources.size(); i-- > 0;) {
        if (!entries[i + 1].revents) continue;
        Source& source = *sources[i];
        auto on_line = [&](std::string&& line) { pass_on(source, std::move(line)); };
        ssize_t n = ::read(source.fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n > 0) {
          try {
            source.splitter.feed(std::string_view(buffer, static_cast<std::size_t>(n)), on_line);
            continue;
          } catch (...) {
          }
        } else {
          try {
            source.splitter.finish(on_line);
          } catch (...) {
          }
        }
        ::close(source.fd);
        sources.erase(sources.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }

  std::mutex lock_;
  std::vector<std::unique_ptr<Source>> added_;
  bool running_ = false;
  int wake_fd_;
};

class Session {
 public:
  Session(ChildProcess child, std::string name, Clock::time_point deadline, std::optional<CancellationToken> cancel)
      : child_(std::move(child)), name_(std::move(name)), deadline_(deadline), cancel_(std::move(cancel)) {
    if (cancel_) waker_.emplace(*cancel_);
    if (child_.stderr_fd() >= 0) {
      int fd = ::fcntl(child_.stderr_fd(), F_DUPFD_CLOEXEC, 3);
      child_.close_stderr();
      if (fd >= 0) StderrForwarder::add(fd, name_);
    }
  }
  Session(const Session&) = delete;
  ~Session() = default;  // the child's handle ends the server's whole tree

  Abandon abandoned() const { return abandon_; }

  // From now on, reading more than `bytes` in all fails the request (see over_budget()), and so
  // does reading messages that take more than `parsed_bytes` in all once parsed (refused(), with
  // `what` named in the error: "a tool listing").
  void limit_reading(std::size_t bytes, std::size_t parsed_bytes, std::string what) {
    budget_ = bytes_read_ + bytes;
    parsed_budget_ = parsed_bytes;
    parsed_read_ = 0;
    budget_what_ = std::move(what);
  }
  bool over_budget() const { return over_budget_; }
  // A message that the session refused to read (too long, too large once parsed, nested too
  // deep) failed the request; its error names the server and is the caller's error as it is.
  bool refused() const { return refused_; }

  // Sends a request and waits for its answer: the result value, or the error answer's text.
  Result<Json> request(std::string_view method, Json params) {
    long long id = ++next_id_;
    Json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", std::string(method)}};
    if (!params.is_null()) message["params"] = std::move(params);
    if (auto sent = send(message); !sent) return fail(sent.error());
    while (true) {
      auto line = read_message();
      if (!line) return fail(line.error());
      Json& incoming = *line;
      auto id_it = incoming.find("id");
      if (id_it == incoming.end() || *id_it != Json(id)) continue;  // an answer to nothing we asked
      if (auto error = incoming.find("error"); error != incoming.end() && !error->is_null()) {
        return fail(rpc_error_text(*error));
      }
      auto result = incoming.find("result");
      if (result == incoming.end()) return fail("MCP answer has neither result nor error");
      return std::move(*result);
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

  // Gives the session up without waiting: the same end as close(), in the background. With no
  // thread to be had, the server is ended at once, as the handle does when it goes.
  void give_up() {
    child_.close_stdin();
    start_call_thread([child = std::move(child_)]() mutable {
      if (!child.wait_for(kCloseGrace)) child.kill_tree();
      (void)child.wait();
    });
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

  // The next message (a JSON object) that the server writes: a line holds one message or a batch
  // (an array) of them; lines that are neither are skipped. A message nested deeper than the
  // shared reader's limit fails the read.
  Result<Json> read_message() {
    while (true) {
      if (!queued_.empty()) {
        Json message = std::move(queued_.front());
        queued_.pop_front();
        return message;
      }
      auto newline = pending_.find('\n', scanned_);
      if (newline == std::string::npos) scanned_ = pending_.size();
      if (newline != std::string::npos) {
        if (newline > kMaxMessageBytes) return refuse(too_long_text());
        std::string_view line(pending_.data(), newline);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto taken = take_line(line);
        pending_.erase(0, newline + 1);
        scanned_ = 0;
        if (!taken) return fail(taken.error());
        continue;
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
      bytes_read_ += static_cast<std::size_t>(n);
      if (budget_ && bytes_read_ > *budget_) {
        over_budget_ = true;
        return fail("MCP server '" + name_ + "' sent more than its reading limit");
      }
      // What is pending is one line that has not ended yet.
      if (pending_.size() > kMaxMessageBytes && pending_.find('\n', scanned_) == std::string::npos) {
        return refuse(too_long_text());
      }
    }
  }

  // Takes the messages of one line: answers are queued for the waiting request, the server's
  // requests answered (those of a batch with one batch), notifications dropped.
  Result<void> take_line(std::string_view line) {
    if (!is_valid_utf8(line)) return {};
    const std::size_t estimate = parsed_size_estimate(line);
    if (estimate > kMaxParsedBytes) {
      return refuse("MCP server '" + name_ + "' sent a message that takes more than " +
                    std::to_string(kMaxParsedBytes >> 20) + " MiB to read");
    }
    if (parsed_budget_ && (parsed_read_ += estimate) > *parsed_budget_) {
      return refuse("MCP server '" + name_ + "' sent " + budget_what_ + " that takes more than " +
                    std::to_string(*parsed_budget_ >> 20) + " MiB to read");
    }
    JsonReader reader(line);
    auto value = reader.read_value();
    if (!value) {
      if (reader.nesting_exceeded()) {
        return refuse("MCP server '" + name_ + "' sent a message nested deeper than " +
                      std::to_string(JsonReader::kMaxNesting) + " levels");
      }
      return {};
    }
    if (!reader.finish()) return {};
    Json replies = Json::array();
    auto take = [&](Json& message) {
      if (!message.is_object()) return;
      if (!message.contains("method")) {
        queued_.push_back(std::move(message));
      } else if (message.contains("id")) {
        replies.push_back(reply_to_server_request(message));
      }
    };
    if (value->is_array()) {
      for (auto& message : *value) take(message);
      if (!replies.empty()) (void)send(replies);
    } else {
      take(*value);
      if (!replies.empty()) (void)send(replies[0]);
    }
    return {};
  }

  // Requests of the server: a ping is answered; anything else is a method this client lacks.
  static Json reply_to_server_request(const Json& incoming) {
    Json reply = {{"jsonrpc", "2.0"}, {"id", incoming["id"]}};
    if (incoming["method"] == "ping") {
      reply["result"] = Json::object();
    } else {
      reply["error"] = {{"code", -32601}, {"message", "Method not found"}};
    }
    return reply;
  }

  std::unexpected<Error> refuse(std::string text) {
    refused_ = true;
    return fail(std::move(text));
  }
  std::string too_long_text() const {
    return "MCP server '" + name_ + "' sent a message larger than " + std::to_string(kMaxMessageBytes >> 20) + " MiB";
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
  std::string name_;
  Clock::time_point deadline_;
  std::optional<CancellationToken> cancel_;
  std::optional<CancelWaker> waker_;
  std::string pending_;
  std::size_t scanned_ = 0;  // bytes at the front of pending_ known to hold no line end
  std::deque<Json> queued_;  // messages of a batch not yet taken
  std::size_t bytes_read_ = 0;
  std::optional<std::size_t> budget_;
  std::optional<std::size_t> parsed_budget_;
  std::size_t parsed_read_ = 0;
  std::string budget_what_;
  bool over_budget_ = false;
  bool refused_ = false;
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
  options.stderr_mode = OutputMode::pipe;
  auto child = spawn_process(options);
  if (!child) return fail(child.error().wrap("failed to start MCP stdio server"));
  auto session = std::make_unique<Session>(std::move(*child), server.name, deadline, std::move(cancel));

  Json params = {{"protocolVersion", std::string(kMcpProtocolVersion)},
                 {"capabilities", Json::object()},
                 {"clientInfo", {{"name", "quarrin"}, {"version", QUARRIN_APP_VERSION}}}};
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
    if (abandon != Abandon::none || session->refused()) return fail(handshake.error());
    return fail(handshake.error().wrap("failed to initialize MCP server '" + server.name + "'"));
  }
  return session;
}

// One page of "tools/list": its tools (each checked for a name and an inputSchema object) moved
// into catalogue entries of `server`, and the next cursor, if any.
Result<std::optional<Json>> collect_page(Json&& result, const std::string& server,
                                         std::vector<ToolDefinition>& definitions) {
  if (!result.is_object()) return fail("invalid tools/list result: not an object");
  auto list = result.find("tools");
  if (list == result.end() || !list->is_array()) return fail("invalid tools/list result: missing `tools`");
  for (auto& tool : *list) {
    if (!tool.is_object() || !tool.contains("name") || !tool["name"].is_string()) {
      return fail("invalid tools/list result: a tool has no name");
    }
    auto schema = tool.find("inputSchema");
    if (schema == tool.end() || !schema->is_object()) {
      return fail("invalid tools/list result: tool '" + tool["name"].get<std::string>() + "' has no inputSchema");
    }
    ToolDefinition definition;
    definition.name = "mcp." + server + "." + tool["name"].get<std::string>();
    auto description = tool.find("description");
    definition.description = description != tool.end() && description->is_string()
                                 ? std::move(description->get_ref<std::string&>())
                                 : std::string("Local MCP tool");
    definition.input_schema = std::move(*schema);
    definitions.push_back(std::move(definition));
  }
  auto cursor = result.find("nextCursor");
  if (cursor == result.end() || cursor->is_null()) return std::optional<Json>();
  return std::optional<Json>(std::move(*cursor));
}

// The fields that MCP defines for each kind of content item; an unknown kind is refused.
Result<Json> content_item(Json&& item) {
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
      if (it != item.end() && !it->is_null()) out[field] = std::move(*it);
    }
    return out;
  }
  return fail("invalid tool result: unknown content type '" + type + "'");
}

// Moves what it keeps out of `answer`.
Result<Json> tool_call_result(Json&& answer) {
  if (!answer.is_object()) return fail("invalid tool result: not an object");
  Json result = Json::object();
  Json content = Json::array();
  if (auto list = answer.find("content"); list != answer.end() && !list->is_null()) {
    if (!list->is_array()) return fail("invalid tool result: `content` is not a list");
    for (auto& item : *list) {
      auto converted = content_item(std::move(item));
      if (!converted) return fail(converted.error());
      content.push_back(std::move(*converted));
    }
  }
  auto structured = answer.find("structuredContent");
  bool has_structured = structured != answer.end() && !structured->is_null();
  if (content.empty() && !has_structured) return fail("invalid tool result: no content");
  result["content"] = std::move(content);
  if (has_structured) result["structuredContent"] = std::move(*structured);
  if (auto meta = answer.find("_meta"); meta != answer.end() && !meta->is_null()) result["_meta"] = std::move(*meta);
  if (auto is_error = answer.find("isError"); is_error != answer.end() && !is_error->is_null()) {
    if (!is_error->is_boolean()) return fail("invalid tool result: `isError` is not a boolean");
    result["isError"] = *is_error;
  }
  return result;
}

}  // namespace

Result<std::vector<ToolDefinition>> discover_mcp_tools(const McpServer& server, std::string_view project_root,
                                                       std::chrono::milliseconds limit,
                                                       std::optional<CancellationToken> cancel) {
  auto deadline = Clock::now() + limit;
  Abandon abandon = Abandon::none;
  auto abandoned = [&](Abandon why) {
    if (why == Abandon::cancelled) {
      return fail("MCP server '" + server.name + "' stopped listing its tools: the task was stopped");
    }
    return fail("MCP server '" + server.name + "' did not list its tools within " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " seconds");
  };
  // A listing for a task that is already stopped starts nothing.
  if (cancel && cancel->is_cancelled()) return abandoned(Abandon::cancelled);
  auto session = connect_mcp_server(server, project_root, deadline, std::move(cancel), abandon);
  if (!session) {
    if (abandon != Abandon::none) return abandoned(abandon);
    return fail(session.error());
  }

  std::vector<ToolDefinition> definitions;
  std::optional<Json> cursor;
  (*session)->limit_reading(kMaxListingBytes, kMaxListingParsedBytes, "a tool listing");
  int pages = 0;
  do {
    if (++pages > kMaxListingPages) {
      (*session)->kill_now();
      return fail("MCP server '" + server.name + "' listed more than " + std::to_string(kMaxListingPages) +
                  " pages of tools");
    }
    Json params = Json::object();
    if (cursor) params["cursor"] = *cursor;
    auto page = (*session)->request("tools/list", cursor ? params : Json());
    Result<std::optional<Json>> next = page ? collect_page(std::move(*page), server.name, definitions)
                                            : fail(page.error());
    if (!next) {
      if (const Abandon why = (*session)->abandoned(); why != Abandon::none) {
        (*session)->kill_now();
        return abandoned(why);
      }
      if ((*session)->over_budget()) {
        (*session)->kill_now();
        return fail("MCP server '" + server.name + "' sent more than " + std::to_string(kMaxListingBytes >> 20) +
                    " MiB while listing its tools");
      }
      if ((*session)->refused()) {
        (*session)->kill_now();
        return fail(next.error());
      }
      (*session)->give_up();
      return fail(next.error());
    }
    cursor = *next;
  } while (cursor);
  (void)(*session)->close();  // the tools are in hand: a slow exit only shortens to the kill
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
  Result<Json> result = answer ? tool_call_result(std::move(*answer)) : fail(answer.error());
  if (!result) {
    if ((*session)->abandoned() != Abandon::none || (*session)->refused()) {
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
