// One task's session with the agent service, as coroutines that read like the protocol: set-up
// (project, prompt, task row, registration, connect, "task.start"), the event loop over
// cancellation, steering and frames, the tool calls with their approvals, and the teardown.
// Every coroutine here runs on the task's own strand; blocking work (tools, MCP servers, the skill
// walk) goes to the runtime's blocking pool and is awaited. Every wait and every send that the
// service or an MCP server could hold for good is bounded or given up at the stop.
#include "agent_client/agent_session.hpp"

#include <cstdio>
#include <exception>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include <malloc.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_client/agent_url.hpp"
#include "agent_client/client_envelope.hpp"
#include "agent_client/envelope.hpp"
#include "agent_client/forwarded_event.hpp"
#include "agent_client/project_skills.hpp"
#include "agent_client/tool_catalogue.hpp"
#include "agent_client/tool_output.hpp"
#include "agent_client/ws_client.hpp"
#include "auth/service_state.hpp"
#include "base/async.hpp"
#include "base/json_writer.hpp"
#include "base/runtime.hpp"
#include "base/time.hpp"
#include "db/database.hpp"
#include "db/records.hpp"
#include "mcp/mcp_client.hpp"
#include "task_registry/task_registry.hpp"
#include "tools/executor.hpp"
#include "tools/risk.hpp"
#include "tools/tool_context.hpp"

namespace quarrin {
namespace {

namespace asio = boost::asio;
template <class T>
using awaitable = asio::awaitable<T>;

constexpr std::size_t kRecentMessages = 12;
constexpr const char* kConnectionClosed = "Agent connection closed";
// Envelopes already received when the loop takes one are stored with it in one commit: at most
// this many, or this many bytes of their messages (a longer first message goes alone).
constexpr std::size_t kBurstEnvelopes = 64;
constexpr std::size_t kBurstBytes = 1 << 20;
constexpr const char* kRejected = "Rejected by user";
constexpr const char* kOtherAccount = "the account that started the task is no longer signed in";

// ---- Small helpers ---------------------------------------------------------------------------

// The member `key` of `payload` when the payload is an object holding it.
const Json* payload_member(const Json& payload, const char* key) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(key);
  return it == payload.end() ? nullptr : &*it;
}

Result<void> emit(const AppHandle& app, std::string_view event, std::string payload) {
  if (!app.emit) return fail("no application handle to emit events");
  return app.emit(event, std::move(payload));
}

std::string runtime_error_payload(std::string_view error, std::string_view task_id) {
  std::string out;
  ObjectWriter(out).text("error", error).text("taskId", task_id).finish();
  return out;
}

// The access token that the task connects with: that of the account whose sign-in started the
// task, read with the signed-in user under one lock. "not authenticated" when nobody is signed in
// or nobody was at the task's start; a task whose account signed out since never takes the token
// of another account.
Result<std::string> task_access_token(const ServiceState& service, TaskRegistry& registry, std::string_view task_id) {
  auto owner = registry_task_account(registry, task_id);
  std::shared_lock lock(service.session_mutex);
  if (!owner || !service.session.access_token) return fail("not authenticated");
  if (!service.session.user || service.session.user->id != *owner) return fail(kOtherAccount);
  return *service.session.access_token;
}

// Payloads, built outside the coroutines: a braced list in a coroutine frame trips g++ 12.
Json permission_changed_payload(const std::string& project_id) {
  return Json{{"projectId", project_id}, {"granted", true}};
}
Json tool_result_success(const std::string& call_id, Json output) {
  return Json{{"callId", call_id}, {"ok", true}, {"output", std::move(output)}};
}
Json tool_result_failure(const std::string& call_id, std::string_view error) {
  return Json{{"callId", call_id}, {"ok", false}, {"error", std::string(error)}};
}
std::string call_id_taken(const std::string& call_id) {
  return "call id " + call_id + " is already used by another call";
}
Json steer_payload(std::string text) { return Json{{"text", std::move(text)}}; }
Json task_limits() { return Json{{"maxSteps", 30}, {"taskTimeoutSeconds", 1800}, {"toolTimeoutSeconds", 120}}; }

// A branch of a multi-wait on a cancellation token (level-triggered).
WaitBranch cancellation_branch(CancellationToken& token, std::uint64_t& subscription) {
  return WaitBranch{
      [&token] { return token.is_cancelled() ? BranchState::ready : BranchState::pending; },
      [&token, &subscription](std::function<void()> waker) { subscription = token.subscribe(std::move(waker)); },
      [&token, &subscription] { token.unsubscribe(subscription); }};
}

// A slot that a blocking call fills from another thread, with a waker for the waiting branch.
template <class T>
struct Slot {
  std::mutex mutex;
  std::optional<T> value;
  std::function<void()> waker;

  void fill(T v) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex);
      value = std::move(v);
      wake = std::exchange(waker, nullptr);
    }
    if (wake) wake();
  }
  bool ready() {
    std::lock_guard lock(mutex);
    return value.has_value();
  }
  void arm(std::function<void()> w) {
    std::unique_lock lock(mutex);
    if (value) {
      lock.unlock();
      w();
      return;
    }
    waker = std::move(w);
  }
  void disarm() {
    std::lock_guard lock(mutex);
    waker = nullptr;
  }
};

// Starts `work` (which returns a Result) on the blocking pool and fills `slot` with its result;
// a throwing `work` gives an error instead of a lost wake-up. The slot is shared with the work,
// which may outlive a wait that the stop ended.
template <class R, class F>
void start_blocking(const std::shared_ptr<Slot<R>>& slot, F work) {
  runtime::spawn_blocking([slot, work = std::move(work)]() mutable {
    std::optional<R> value;
    try {
      value.emplace(work());
    } catch (const std::exception& e) {
      value.emplace(fail(std::string("internal error: ") + e.what()));
    } catch (...) {
      value.emplace(fail("internal error"));
    }
    slot->fill(std::move(*value));
  });
}

// A branch of a multi-wait on a slot.
template <class T>
WaitBranch slot_branch(Slot<T>& slot) {
  return WaitBranch{[&slot] { return slot.ready() ? BranchState::ready : BranchState::pending; },
                    [&slot](std::function<void()> waker) { slot.arm(std::move(waker)); },
                    [&slot] { slot.disarm(); }};
}

template <class T>
T take(Slot<T>& slot) {
  std::lock_guard lock(slot.mutex);
  return std::move(*slot.value);
}

// ---- The session's state ---------------------------------------------------------------------

void teardown(struct TaskSession& s);

struct TaskSession {
  TaskSession() = default;
  TaskSession(const TaskSession&) = delete;
  TaskSession& operator=(const TaskSession&) = delete;
  // The registry entry goes on every way out of the session, an escaping exception included.
  ~TaskSession() { teardown(*this); }

  AgentRunParams params;
  const AgentRunOptions* options = nullptr;
  TaskIds ids;
  Project project;
  std::string project_root;
  CancellationToken cancellation;
  std::optional<ChannelReceiver<std::string>> steering;
  std::unique_ptr<WsConnection> connection;
  // A frame taken from the connection behind a burst of envelopes (see gather_burst) and not yet
  // handled: the event loop's next frame.
  std::optional<WsFrame> held_frame;
  bool registered = false;
  bool start_sent = false;
  // A send was abandoned because the stop came first; the session ends as stopped.
  bool send_stopped = false;
  bool stop_sent = false;  // "task.stop" went out (or could not)
};

// Removes the task's registry entry and its task approval; once, and only when it registered.
void teardown(TaskSession& s) {
  if (!s.registered) return;
  s.registered = false;
  { auto removed = registry_remove_running(*s.params.registry, s.ids.task_id); }
  registry_forget_task_approval(*s.params.registry, s.ids.task_id);
}

enum class LoopEnd { final_message, cancelled, stream_ended };

// An announcement of the running session to the interface. It may wait for room towards a page
// that is behind; the stop ends that wait (nothing is delivered and the emit fails), so that a
// stopped task ends however far behind the page is.
Result<void> announce(TaskSession& s, std::string_view event, std::string payload) {
  return emit_within(s.params.app, event, std::move(payload), EmitLimits{s.cancellation, std::nullopt});
}

// Sends one client message, bounded in time and raced against the stop. A send past its bound
// fails (and ends the session). After a stop a send has the "task.stop" send's limit left; one
// that does not finish in it is abandoned, marked in `s.send_stopped`, and counts as done here:
// the caller ends the session as stopped. A message that the closing connection no longer takes
// counts as done too: the end of the stream, next in line for the event loop, ends the session.
// Arguments of coroutines are always named values here, never temporaries: g++ 12 destroys a
// temporary that is passed by value into a coroutine twice.
awaitable<Result<void>> send_message(TaskSession& s, std::string_view type, Json payload) {
  std::string text = client_message_text(type, std::move(payload), s.ids);
  const auto rate = std::max<std::size_t>(1, s.options->slowest_send_bytes_per_second);
  const auto limit = s.options->send_limit + std::chrono::milliseconds(text.size() * 1000 / rate);
  auto sent = co_await s.connection->send_text(std::move(text), limit, &s.cancellation, s.options->stop_send_limit);
  if (!sent) co_return fail(sent.error());
  if (*sent == WsConnection::SendEnd::stopped) s.send_stopped = true;
  co_return Result<void>{};
}

// The end after a stop: "task.stop" is sent once and not answered (a failed send changes
// nothing, and after an abandoned send the connection is closed already), then "cancelled".
// Whatever else failed or ended once the stop was given, the stop decides: the task is
// "cancelled" every time.
awaitable<Result<LoopEnd>> end_stopped(TaskSession& s) {
  if (!std::exchange(s.stop_sent, true)) {
    std::string stop = client_message_text("task.stop", Json::object(), s.ids);
    (void)co_await s.connection->send_text(std::move(stop), s.options->stop_send_limit);
  }
  if (auto ok = s.params.database->update_task_status(s.ids.task_id, "cancelled", std::nullopt); !ok) {
    co_return fail(ok.error());
  }
  co_return LoopEnd::cancelled;
}

// ---- Tool calls and approvals ----------------------------------------------------------------

enum class Approval { approved, rejected };

// Asks the user through "approval-request" and waits for the decision or the stop.
awaitable<Result<ApprovalDecision>> ask_user(TaskSession& s, const std::string& call_id, const std::string& name,
                                             const Json& arguments, const RiskAssessment& risk) {
  auto& registry = *s.params.registry;
  // No structured bindings in coroutines: g++ 12 keeps their hidden object off the frame.
  auto channel = make_oneshot<ApprovalDecision>();
  // Shared with the stop's callback, which may run on another thread after the wait is over.
  auto shared_receiver = std::make_shared<ApprovalReceiver>(std::move(channel.second));
  auto& receiver = *shared_receiver;
  // The stop closes the receiving end at once (on the stopping thread), so that an answer that
  // comes after it is refused; a decision that came before it is kept and followed.
  const std::uint64_t closer = s.cancellation.subscribe([shared_receiver] { (void)shared_receiver->close_if_empty(); });
  ApprovalRequest request{call_id, s.ids.task_id, name, arguments, std::string(risk_level_text(risk.level)),
                          risk.reason, s.project.path};
  std::string payload;
  serialize_approval_request(payload, request);
  // The registry keeps the request as announced: a page that starts while it waits (after its
  // web process ended, say) is shown it again.
  registry_insert_approval(registry, call_id, s.ids.task_id, std::move(channel.first), payload);

  if (auto sent = announce(s, "approval-request", std::move(payload)); !sent) {
    s.cancellation.unsubscribe(closer);
    registry_remove_approval(registry, call_id, s.ids.task_id);
    co_return fail(sent.error());
  }

  std::optional<ApprovalDecision> decision;
  std::uint64_t subscription = 0;
  // Branches are pushed one by one: an array or a braced list in a coroutine frame trips g++ 12.
  std::vector<WaitBranch> branches;
  branches.push_back(WaitBranch{[&] {
                   if (auto value = receiver.try_receive()) {
                     decision = *value;
                     return BranchState::ready;
                   }
                   return receiver.is_closed() ? BranchState::ready : BranchState::pending;
                 },
                 [&](std::function<void()> waker) { receiver.set_waker(std::move(waker)); },
                 [&] { receiver.clear_waker(); }});
  branches.push_back(cancellation_branch(s.cancellation, subscription));
  co_await wait_any(branches, s.options->random);
  s.cancellation.unsubscribe(closer);
  // From here on every answer is refused, except one that is in the channel already: it was
  // accepted (the user was told true), so it is followed.
  if (!decision && !receiver.close_if_empty()) decision = receiver.try_receive();
  registry_remove_approval(registry, call_id, s.ids.task_id);
  co_return decision.value_or(ApprovalDecision::reject);
}

awaitable<Result<Approval>> resolve_tool_approval(TaskSession& s, const std::string& call_id, const std::string& name,
                                                  const Json& arguments, const RiskAssessment& risk) {
  auto& db = *s.params.database;
  auto& registry = *s.params.registry;
  if (risk.level == RiskLevel::Low) co_return Approval::approved;
  if (risk.level == RiskLevel::Medium) {
    if (registry_is_task_approved(registry, s.ids.task_id)) co_return Approval::approved;
    auto permitted = db.has_project_permission_db(s.params.project_id);
    if (!permitted) co_return fail(permitted.error());
    if (*permitted) co_return Approval::approved;
  }
  auto decision = co_await ask_user(s, call_id, name, arguments, risk);
  if (!decision) co_return fail(decision.error());
  switch (*decision) {
    case ApprovalDecision::reject:
      co_return Approval::rejected;
    case ApprovalDecision::once:
      co_return Approval::approved;
    case ApprovalDecision::task:
      if (risk.level == RiskLevel::Medium) registry_approve_task(registry, s.ids.task_id);
      co_return Approval::approved;
    case ApprovalDecision::project: {
      if (risk.level != RiskLevel::Medium) co_return Approval::approved;
      if (auto granted = db.grant_project_permission_db(s.params.project_id); !granted) co_return fail(granted.error());
      Json payload = permission_changed_payload(s.params.project_id);
      if (auto sent = announce(s, "project-permission-changed", to_json_text(payload)); !sent) {
        co_return fail(sent.error());
      }
      co_return Approval::approved;
    }
  }
  co_return Approval::rejected;
}

// A tool's own outcome (reported to the service), or the error that ends the session.
using ToolOutcome = Result<Json>;

awaitable<Result<ToolOutcome>> run_mcp_tool_call(TaskSession& s, const std::string& name, const Json& arguments) {
  std::string_view rest = std::string_view(name).substr(4);
  auto dot = rest.find('.');
  if (dot == std::string_view::npos) co_return fail("invalid MCP tool name");
  std::string server_name(rest.substr(0, dot));
  std::string tool_name(rest.substr(dot + 1));
  auto server = s.params.database->find_mcp_server(s.params.project_id, server_name);
  if (!server) co_return fail(server.error());
  if (!*server) co_return fail("MCP server is disabled or missing");

  const auto deadline = std::chrono::steady_clock::now() + s.options->mcp_call_deadline;
  auto slot = std::make_shared<Slot<ToolOutcome>>();
  runtime::spawn_blocking([slot, server = **server, root = s.project_root, tool_name, arguments, deadline,
                           token = s.cancellation] {
    ToolOutcome outcome = fail("MCP tool '" + tool_name + "' failed");
    try {
      outcome = call_mcp_tool(server, root, tool_name, arguments, deadline, token);
    } catch (...) {
    }
    slot->fill(std::move(outcome));
  });

  auto executor = co_await asio::this_coro::executor;
  auto deadline_passed = std::make_shared<Slot<bool>>();
  asio::steady_timer timer(executor, deadline);
  timer.async_wait([deadline_passed](boost::system::error_code ec) {
    if (!ec) deadline_passed->fill(true);
  });

  std::uint64_t subscription = 0;
  std::vector<WaitBranch> branches;
  // The call under its deadline.
  branches.push_back(WaitBranch{[&] { return slot->ready() || deadline_passed->ready() ? BranchState::ready : BranchState::pending; },
                 [&](std::function<void()> waker) {
                   auto shared = std::make_shared<std::function<void()>>(std::move(waker));
                   auto once = std::make_shared<std::once_flag>();
                   auto wake = [shared, once] { std::call_once(*once, [&] { (*shared)(); }); };
                   slot->arm(wake);
                   deadline_passed->arm(wake);
                 },
                 [&] {
                   slot->disarm();
                   deadline_passed->disarm();
                 }});
  branches.push_back(cancellation_branch(s.cancellation, subscription));
  auto winner = co_await wait_any(branches, s.options->random);
  timer.cancel();
  if (winner == 1) co_return ToolOutcome(fail(std::string(kMcpToolCancelled)));
  if (slot->ready()) {
    std::lock_guard lock(slot->mutex);
    auto outcome = std::move(*slot->value);
    if (!outcome && outcome.error().message == kMcpToolTimedOut) co_return fail(std::string(kMcpToolTimedOut));
    co_return ToolOutcome(std::move(outcome));
  }
  co_return fail(std::string(kMcpToolTimedOut));
}

awaitable<Result<void>> handle_tool_request(TaskSession& s, const Json& payload) {
  auto& db = *s.params.database;
  const Json* call_id_value = payload_member(payload, "callId");
  if (!call_id_value || !call_id_value->is_string()) co_return fail("tool call is missing callId");
  const Json* name_value = payload_member(payload, "name");
  if (!name_value || !name_value->is_string()) co_return fail("tool call is missing name");
  const std::string call_id = call_id_value->get<std::string>();
  const std::string name = name_value->get<std::string>();
  const Json* arguments_value = payload_member(payload, "arguments");
  const Json arguments = arguments_value ? *arguments_value : Json::object();

  const auto risk = classify_tool_risk(name, arguments);
  const std::string risk_text(risk_level_text(risk.level));
  auto record = [&](std::string_view status, std::optional<std::string> output) {
    return db.upsert_tool_call(call_id, s.ids.task_id, name, arguments, risk_text, status, output);
  };
  // A call id that the record holds for another call (another task, another tool or other
  // arguments) is refused before anything is asked or run: its record stays that call's.
  auto claimed = db.claim_tool_call(call_id, s.ids.task_id, name, arguments, risk_text);
  if (!claimed) co_return fail(claimed.error());
  if (!*claimed) {
    co_return co_await send_message(s, "tool.result", tool_result_failure(call_id, call_id_taken(call_id)));
  }

  auto approval = co_await resolve_tool_approval(s, call_id, name, arguments, risk);
  if (!approval) co_return fail(approval.error());

  Json answer;
  if (*approval == Approval::rejected) {
    if (auto ok = record("rejected", std::string(kRejected)); !ok) co_return fail(ok.error());
    answer = tool_result_failure(call_id, kRejected);
  } else {
    if (auto ok = record("running", std::nullopt); !ok) co_return fail(ok.error());
    ToolOutcome outcome;
    if (name.size() >= 4 && name.compare(0, 4, "mcp.") == 0) {
      auto ran = co_await run_mcp_tool_call(s, name, arguments);
      if (!ran) co_return fail(ran.error());
      outcome = std::move(*ran);
    } else {
      ToolCallContext context{s.params.database, s.params.app, s.project_root, s.ids.task_id,
                              name,              arguments,    s.cancellation};
      // The tool sees the stop through its context; the call ends before the stop is taken up.
      auto call = std::make_shared<Slot<ToolOutcome>>();
      start_blocking(call, [context = std::move(context)]() -> ToolOutcome { return execute_tool(context); });
      std::vector<WaitBranch> branches;
      branches.push_back(slot_branch(*call));
      co_await wait_any(branches, s.options->random);
      outcome = take(*call);
    }
    // The record keeps the whole result; the service gets its bounded form.
    if (outcome) {
      if (auto ok = record("succeeded", to_json_text(*outcome)); !ok) co_return fail(ok.error());
      answer = tool_result_success(call_id, shape_tool_output(*outcome));
    } else {
      const std::string message = outcome.error().message;
      if (auto ok = record("failed", message); !ok) co_return fail(ok.error());
      answer = tool_result_failure(call_id, message);
    }
  }
  co_return co_await send_message(s, "tool.result", std::move(answer));
}

// ---- The event loop --------------------------------------------------------------------------

// Whether act_on_envelope reads the payload of an envelope of `type`; the others' payloads are
// only stored and forwarded.
bool action_reads_payload(const std::string& type) {
  return type == "task.failed" || type == "assistant.final" || type == "tool.requested";
}

// The types of envelope that act_on_envelope acts on; every other one is only stored and forwarded.
bool acts_on(const std::string& type) {
  return type == "task.completed" || type == "task.failed" || type == "task.stopped" || type == "assistant.final" ||
         type == "tool.requested";
}

// False, with a line on standard error, for an envelope that the loop drops: the connection is
// this task's alone, so a message that names another task or session is the service's fault (or
// its attack on that task) and is neither stored, forwarded nor acted on. The line names this
// task only; nothing the message holds goes to the log.
bool addressed_here(const TaskSession& s, const EventEnvelope& envelope) {
  if (envelope.task_id == s.ids.task_id && envelope.session_id == s.ids.session_id) return true;
  std::fprintf(stderr, "agent session: task %s dropped a message addressed to another task or session\n",
               s.ids.task_id.c_str());
  return false;
}

// Adds to `burst` (one envelope so far, from a message of `bytes`) the envelopes of the text
// frames that the connection holds already, in order, within the burst's bounds. It stops at an
// envelope that is acted on (the last of the burst, so that nothing after it is stored before the
// loop has acted on it), at the stop of the task, and before a frame that is not a text frame, is
// a long message or does not hold an envelope: that frame is kept in `s.held_frame` for the
// loop's next turn.
void gather_burst(TaskSession& s, std::vector<EventEnvelope>& burst, std::size_t bytes) {
  while (burst.size() < kBurstEnvelopes && bytes < kBurstBytes && !acts_on(burst.back().type) &&
         !s.cancellation.is_cancelled()) {
    auto next = s.connection->take_frame();
    if (!next) return;
    if (next->kind == WsFrame::Kind::Binary) continue;
    // A long message is handled alone, so that its copies are held one after another.
    if (next->data.size() >= kForwardedEventLimit) {
      s.held_frame = std::move(next);
      return;
    }
    std::optional<EventEnvelope> envelope;
    if (next->kind == WsFrame::Kind::Text) {
      if (auto decoded = decode_event_envelope(next->data)) envelope = std::move(*decoded);
    }
    if (!envelope) {
      s.held_frame = std::move(next);
      return;
    }
    if (s.options->on_text_frame) s.options->on_text_frame(next->data);
    bytes += next->data.size();
    if (addressed_here(s, *envelope)) burst.push_back(std::move(*envelope));
  }
}

// Acts on one received envelope after it was stored and forwarded. Returns true when the task ended.
awaitable<Result<bool>> act_on_envelope(TaskSession& s, const EventEnvelope& envelope) {
  auto& db = *s.params.database;
  const std::string& task_id = s.ids.task_id;
  const std::string& type = envelope.type;
  if (type == "task.completed") {
    if (auto ok = db.update_task_status(task_id, "succeeded", std::nullopt); !ok) co_return fail(ok.error());
    co_return true;
  }
  if (type == "task.failed") {
    const Json* error = payload_member(envelope.payload, "error");
    std::string text = error && error->is_string() ? error->get<std::string>() : "Agent failed";
    if (auto ok = db.update_task_status(task_id, "failed", text); !ok) co_return fail(ok.error());
    co_return true;
  }
  if (type == "task.stopped") {
    if (auto ok = db.update_task_status(task_id, "cancelled", std::nullopt); !ok) co_return fail(ok.error());
    co_return true;
  }
  if (type == "assistant.final") {
    const Json* text = payload_member(envelope.payload, "text");
    if (text && text->is_string()) {
      if (auto ok = db.insert_message(s.params.session_id, "assistant", text->get_ref<const std::string&>()); !ok) {
        co_return fail(ok.error());
      }
    }
    co_return false;
  }
  if (type == "tool.requested") {
    if (auto ok = co_await handle_tool_request(s, envelope.payload); !ok) co_return fail(ok.error());
    co_return false;
  }
  co_return false;
}

awaitable<Result<LoopEnd>> agent_event_loop(TaskSession& s) {
  auto& db = *s.params.database;
  auto& connection = *s.connection;
  auto& steering = *s.steering;
  for (;;) {
    std::optional<std::string> instruction;
    std::optional<WsFrame> frame;
    std::uint64_t subscription = 0;
    std::vector<WaitBranch> branches;
    branches.push_back(cancellation_branch(s.cancellation, subscription));
    branches.push_back(WaitBranch{[&] {
                     if (auto value = steering.try_receive()) {
                       instruction = std::move(*value);
                       return BranchState::ready;
                     }
                     return steering.is_closed() ? BranchState::disabled : BranchState::pending;
                   },
                   [&](std::function<void()> waker) { steering.set_waker(std::move(waker)); },
                   [&] { steering.clear_waker(); }});
    // The read, once started, stays outstanding across waits until its frame is taken.
    branches.push_back(WaitBranch{[&] {
                     if (s.held_frame) {
                       frame = std::move(s.held_frame);
                       s.held_frame.reset();
                       return BranchState::ready;
                     }
                     connection.start_read();
                     frame = connection.take_frame();
                     return frame ? BranchState::ready : BranchState::pending;
                   },
                   [&](std::function<void()> waker) { connection.set_frame_waker(std::move(waker)); },
                   [&] { connection.clear_frame_waker(); }});
    const auto winner = co_await wait_any(branches, s.options->random);

    if (winner == 0) co_return co_await end_stopped(s);
    if (winner == 1) {
      Json steer = steer_payload(std::move(*instruction));
      if (auto sent = co_await send_message(s, "user.steer", std::move(steer)); !sent) {
        co_return fail(sent.error());
      }
      if (s.send_stopped) co_return co_await end_stopped(s);
      continue;
    }
    if (winner != 2) co_return fail("the event loop has nothing left to wait for");

    // A connection that ended or failed after the stop (a send that the stop cut short closes
    // it) ends the task as stopped.
    const bool stream_over = frame->kind == WsFrame::Kind::End || frame->kind == WsFrame::Kind::Error;
    if (stream_over && s.cancellation.is_cancelled()) co_return co_await end_stopped(s);
    switch (frame->kind) {
      case WsFrame::Kind::End:
        if (auto ok = db.update_task_status(s.ids.task_id, "paused", std::string(kConnectionClosed)); !ok) {
          co_return fail(ok.error());
        }
        co_return LoopEnd::stream_ended;
      case WsFrame::Kind::Error:
        co_return fail(frame->data);
      case WsFrame::Kind::Binary:
        continue;
      case WsFrame::Kind::Text:
        break;
    }
    if (s.options->on_text_frame) s.options->on_text_frame(frame->data);
    const std::size_t bytes = frame->data.size();
    const bool large = bytes >= kForwardedEventLimit;
    auto envelope = decode_event_envelope(frame->data);
    // The frame's text (up to 64 MiB) is not needed beside its envelope while it is stored.
    frame.reset();
    if (!envelope) co_return fail(envelope.error());
    if (!addressed_here(s, *envelope)) continue;
    std::vector<EventEnvelope> burst;
    burst.push_back(std::move(*envelope));
    // A long message is a burst of its own: its bytes pass the burst's bound.
    gather_burst(s, burst, bytes);
    // Each envelope is stored before it is forwarded. A burst that cannot be stored together
    // (nothing of it is then stored) is stored one envelope at a time, so the first one that fails
    // ends the task after the ones before it were forwarded and acted on, as it would alone.
    const bool stored = burst.size() > 1 && db.insert_events(burst).has_value();
    for (EventEnvelope& envelope : burst) {
      // The page gets the envelope within its byte budget; the store has it whole. Both texts are
      // written before the row is made, and a payload that the action on its type does not read
      // goes before SQLite builds its own copy of the row: of a message of many MiB, at most its
      // parsed value and one written text are held at once, then one text and the row.
      std::string event = forwarded_event_text(envelope);
      if (!stored) {
        std::string payload_json = to_json_text(envelope.payload);
        if (!action_reads_payload(envelope.type)) envelope.payload = Json();
        if (auto ok = db.insert_event(envelope, payload_json); !ok) co_return fail(ok.error());
      }
      // The event may wait for room towards the interface (a page that is behind): a stop ends
      // that wait, and the task ends as stopped.
      if (auto sent = announce(s, "agent-event", std::move(event)); !sent) {
        if (s.cancellation.is_cancelled()) co_return co_await end_stopped(s);
        co_return fail(sent.error());
      }
      auto ended = co_await act_on_envelope(s, envelope);
      if (large) {
        // What the copies of a long message took goes back to the system now, not at some later
        // allocation: its texts of a few MiB were served from the threads' heaps, which keep freed
        // room (tens of MB after a few such messages) until they are trimmed.
        envelope = EventEnvelope{};
        malloc_trim(0);
      }
      if (!ended) co_return fail(ended.error());
      if (s.send_stopped) co_return co_await end_stopped(s);
      if (*ended) co_return LoopEnd::final_message;
    }
  }
}

// ---- Set-up ----------------------------------------------------------------------------------

// Waits for a blocking call of the set-up or for the stop: false when the stop came first (the
// call then runs to its own end unobserved).
template <class T>
awaitable<bool> slot_or_stop(TaskSession& s, Slot<T>& slot) {
  std::uint64_t subscription = 0;
  std::vector<WaitBranch> branches;
  branches.push_back(slot_branch(slot));
  branches.push_back(cancellation_branch(s.cancellation, subscription));
  co_return co_await wait_any(branches, s.options->random) == 0;
}

// Gathers and sends "task.start" (then `s.start_sent`). Returns success without it when the stop
// came first.
awaitable<Result<void>> build_task_start(TaskSession& s) {
  auto& db = *s.params.database;
  auto messages = db.list_messages_db(s.params.session_id);
  if (!messages) co_return fail(messages.error());
  Json recent = Json::array();
  for (auto it = messages->rbegin(); it != messages->rend() && recent.size() < kRecentMessages; ++it) {
    recent.push_back(message_to_value(*it));
  }

  Json tools = Json::array();
  for (const auto& tool : tool_definitions()) tools.push_back(tool_definition_to_value(tool));

  auto servers = db.list_mcp_servers_db(s.params.project_id);
  if (!servers) co_return fail(servers.error());
  for (const auto& server : *servers) {
    auto call = std::make_shared<Slot<Result<std::vector<ToolDefinition>>>>();
    start_blocking(call, [server, root = s.project_root, token = s.cancellation]() -> Result<std::vector<ToolDefinition>> {
      return discover_mcp_tools(server, root, kMcpListingLimit, token);
    });
    if (!co_await slot_or_stop(s, *call)) co_return Result<void>{};
    auto discovered = take(*call);
    if (!discovered) {
      std::string payload;
      ObjectWriter(payload).text("error", discovered.error().message).text("server", server.name).finish();
      if (auto sent = announce(s, "mcp-runtime-error", std::move(payload)); !sent) co_return fail(sent.error());
      continue;
    }
    for (auto& tool : *discovered) tools.push_back(tool_definition_to_value(std::move(tool)));
  }

  auto skill_call = std::make_shared<Slot<Result<std::vector<ProjectSkill>>>>();
  start_blocking(skill_call, [root = s.project_root] { return collect_project_skills(root); });
  if (!co_await slot_or_stop(s, *skill_call)) co_return Result<void>{};
  auto skills = take(*skill_call);
  if (!skills) co_return fail(skills.error());
  Json skill_list = Json::array();
  for (const auto& skill : *skills) skill_list.push_back(project_skill_to_value(skill));

  Json payload = Json::object();
  payload["modelName"] = s.params.model_name;
  payload["userInput"] = s.params.prompt;
  payload["projectName"] = s.project.name;
  payload["projectSummary"] = "type=" + s.project.project_type + ", gitBranch=" + s.project.git_branch.value_or("");
  payload["recentMessages"] = std::move(recent);
  payload["tools"] = std::move(tools);
  payload["skills"] = std::move(skill_list);
  payload["limits"] = task_limits();
  auto sent = co_await send_message(s, "task.start", std::move(payload));
  if (!sent) co_return fail(sent.error());
  s.start_sent = !s.send_stopped;
  co_return Result<void>{};
}

// The end of a set-up that the stop interrupted: nothing more is sent, the task is "cancelled".
Result<LoopEnd> end_set_up_stopped(TaskSession& s) {
  if (auto ok = s.params.database->update_task_status(s.ids.task_id, "cancelled", std::nullopt); !ok) {
    return fail(ok.error());
  }
  return LoopEnd::cancelled;
}

awaitable<Result<LoopEnd>> run_task_session(AgentRunParams params, const AgentRunOptions& options) {
  TaskSession s;
  s.params = std::move(params);
  s.options = &options;
  s.ids = TaskIds{s.params.task_id, s.params.session_id, s.params.request_id};
  auto& db = *s.params.database;

  auto project = db.get_project(s.params.project_id);
  if (!project) co_return fail(project.error());
  if (!*project) co_return fail("project not found");
  s.project = std::move(**project);
  s.project_root = s.project.path;

  if (auto ok = db.insert_message(s.params.session_id, "user", s.params.prompt); !ok) co_return fail(ok.error());
  if (auto ok = db.insert_task(s.ids.task_id, s.ids.session_id, s.ids.request_id); !ok) co_return fail(ok.error());

  // Registered from here on, so that a stop reaches the set-up too (a connect, an MCP server's
  // listing or a "task.start" send that does not finish); the session's end takes it out again.
  // Until "task.start" is out the entry steers nowhere (steer_task answers false), so that no
  // instruction reaches the service both in the start's history and as "user.steer".
  auto steering_channel = make_unbounded_channel<std::string>();
  s.steering.emplace(std::move(steering_channel.second));
  {
    auto no_steering = make_unbounded_channel<std::string>();
    auto replaced = registry_insert_running(*s.params.registry, s.ids.task_id,
                                            RunningTask{s.cancellation, std::move(no_steering.first)});
  }
  s.registered = true;

  auto base_url = server_base_url(*s.params.service);
  if (!base_url) co_return fail(base_url.error());
  auto request = agent_ws_request(*base_url);
  if (!request) co_return fail(request.error());
  auto token = task_access_token(*s.params.service, *s.params.registry, s.ids.task_id);
  if (!token) co_return fail(token.error());
  if (auto ok = set_request_header(*request, "Authorization", bearer_header_value(*token)); !ok) {
    co_return fail(ok.error());
  }

  auto connection = co_await ws_connect(std::move(*request), options.connect_limit, &s.cancellation);
  if (s.cancellation.is_cancelled()) co_return end_set_up_stopped(s);
  if (!connection) co_return fail(connection.error());
  s.connection = std::move(*connection);

  // A stop after "task.start" went out is taken up by the loop's first wait ("task.stop").
  auto sent = co_await build_task_start(s);
  if (!sent && s.cancellation.is_cancelled()) co_return end_set_up_stopped(s);
  if (!sent) co_return fail(sent.error());
  if (!s.start_sent) co_return end_set_up_stopped(s);
  { auto replaced = registry_insert_running(*s.params.registry, s.ids.task_id,
                                            RunningTask{s.cancellation, std::move(steering_channel.first)}); }

  if (auto ok = db.update_task_status(s.ids.task_id, "analyzing", std::nullopt); !ok) co_return fail(ok.error());
  auto ended = co_await agent_event_loop(s);
  // A failure after the stop (a send that failed at once, before the stop reached it) is the
  // stop's end all the same.
  if (!ended && s.cancellation.is_cancelled()) ended = co_await end_stopped(s);
  teardown(s);
  co_return ended;
}

awaitable<void> run_agent_task(AgentRunParams params, std::shared_ptr<const AgentRunOptions> options) {
  const std::string task_id = params.task_id;
  const std::string session_id = params.session_id;
  const std::string request_id = params.request_id;
  auto database = params.database;
  auto app = params.app;
  Result<LoopEnd> ended = fail("agent run failed");
  try {
    ended = co_await run_task_session(std::move(params), *options);
  } catch (const std::exception& e) {
    ended = fail(std::string("internal error: ") + e.what());
  } catch (...) {
    ended = fail("internal error");
  }
  try {
    if (!ended) {
      const std::string message = ended.error().message;
      (void)database->update_task_status(task_id, "failed", message);
      (void)emit(app, "agent-runtime-error", runtime_error_payload(message, task_id));
    } else if (*ended == LoopEnd::cancelled) {
      // The service's own "task.stopped" is never read after a stop: announce the end ourselves
      // (forwarded only, not stored).
      EventEnvelope stopped;
      stopped.version = 1;
      stopped.type = "task.stopped";
      stopped.task_id = task_id;
      stopped.session_id = session_id;
      stopped.request_id = request_id;
      stopped.timestamp = UtcDateTime::now();
      stopped.payload = Json::object();
      std::string event;
      serialize_event_envelope(event, stopped);
      (void)emit(app, "agent-event", std::move(event));
    } else if (*ended == LoopEnd::stream_ended) {
      (void)emit(app, "agent-runtime-error", runtime_error_payload(kConnectionClosed, task_id));
    }
  } catch (...) {
  }
  if (options->on_finished) {
    try {
      options->on_finished();
    } catch (...) {
    }
  }
}

}  // namespace

void spawn_agent_task_with(AgentRunParams params, AgentRunOptions options) {
  try {
    auto shared_options = std::make_shared<const AgentRunOptions>(std::move(options));
    asio::co_spawn(asio::make_strand(runtime::io()), run_agent_task(std::move(params), std::move(shared_options)),
                   asio::detached);
  } catch (...) {
  }
}

}  // namespace quarrin
