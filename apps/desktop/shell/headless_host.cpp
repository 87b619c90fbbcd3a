// The headless host of the tests: direct calls, recorded events, a scripted folder picker.
#include "shell/headless_host.hpp"

#include <memory>

#include "shell/command_route.hpp"
#include "shell/page_script.hpp"

namespace quarrin::shell {
namespace {

// The reply slot one call waits on: filled once, by whichever thread replies.
struct ReplySlot {
  std::mutex mutex;
  std::condition_variable filled;
  std::optional<Result<std::string>> value;
};

// The returned Reply holds its own shared_ptr to the slot, so a reply that arrives after invoke()
// has timed out and returned still writes into a live slot, where nobody reads it.
Reply reply_into(std::shared_ptr<ReplySlot> slot) {
  return [slot](Result<std::string> value) {
    {
      std::lock_guard lock(slot->mutex);
      // Only the first reply counts. An exception thrown after a handler already replied therefore
      // changes nothing, and the slot's contents stay whatever that first reply gave.
      if (slot->value) return;  // a second reply is ignored, as in the window
      slot->value = std::move(value);
    }
    // Notifying after the lock is released cannot lose the wake-up, because invoke() rechecks
    // `value` under the same mutex before it sleeps.
    slot->filled.notify_all();
  };
}

}  // namespace

HeadlessHost::HeadlessHost(Builder builder, std::filesystem::path data_dir)
    : builder_(std::move(builder)), data_dir_(std::move(data_dir)) {}

HeadlessHost::~HeadlessHost() = default;

Result<void> HeadlessHost::start() {
  if (started_) return {};
  // Set before the hook runs, so a second start() returns success and does not rerun a hook that
  // failed the first time.
  started_ = true;
  if (!builder_.setup_hook) return {};
  // The hook runs as main-thread work, serialised with command handlers. The mutex is recursive,
  // so the hook may itself call run_on_main_thread() or pick_folder().
  std::lock_guard lock(main_thread_);
  return builder_.setup_hook(*this);
}

Result<std::string> HeadlessHost::invoke(std::string command, Json args) {
  auto slot = std::make_shared<ReplySlot>();
  Reply reply = reply_into(slot);
  {
    // Only the routing holds the main-thread lock. It is released before the wait below, so other
    // threads' main-thread work can run while this call waits for its reply.
    std::lock_guard lock(main_thread_);
    try {
      route_command(*this, builder_, plugin_allowed_, CommandCall{command, std::move(args), "main"}, reply);
    } catch (const std::exception& e) {
      // A throwing handler becomes a failure reply instead of leaving invoke() to wait out the
      // whole time limit.
      reply(fail(std::string("command handler failed: ") + e.what()));
    } catch (...) {
      reply(fail("command handler failed"));
    }
  }
  std::unique_lock lock(slot->mutex);
  // The predicate catches a reply given synchronously inside route_command before the wait began.
  // With a 50 ms limit and no reply, the error reads "no reply to never within 50 ms".
  if (!slot->filled.wait_for(lock, reply_timeout_, [&] { return slot->value.has_value(); })) {
    return fail("no reply to " + command + " within " + std::to_string(reply_timeout_.count()) + " ms");
  }
  // Moving out leaves the optional engaged, so any later reply is still ignored by the check in
  // reply_into.
  return std::move(*slot->value);
}

std::vector<std::pair<std::string, std::string>> HeadlessHost::events() const {
  std::lock_guard lock(events_mutex_);
  // Returns a copy, so the caller can read it while other threads keep emitting.
  return events_;
}

std::optional<std::string> HeadlessHost::wait_for_event(std::string_view event,
                                                        std::chrono::milliseconds timeout) {
  std::unique_lock lock(events_mutex_);
  std::optional<std::string> found;
  // Every wake rescans from the first recorded event and returns the first payload with that name.
  // An event emitted before the call is found without waiting, and a timeout leaves `found` empty.
  events_changed_.wait_for(lock, timeout, [&] {
    for (const auto& [name, payload] : events_) {
      if (name == event) {
        found = payload;
        return true;
      }
    }
    return false;
  });
  return found;
}

void HeadlessHost::clear_events() {
  std::lock_guard lock(events_mutex_);
  events_.clear();
}

void HeadlessHost::set_pick_folder_answer(Result<std::optional<std::filesystem::path>> answer) {
  std::lock_guard lock(picker_mutex_);
  pick_answer_ = std::move(answer);
}

std::vector<std::string> HeadlessHost::pick_folder_titles() const {
  std::lock_guard lock(picker_mutex_);
  return pick_titles_;
}

Result<void> HeadlessHost::emit(std::string_view event, std::string payload_json) {
  {
    std::lock_guard lock(events_mutex_);
    // Recorded under the lock, but notified after it is released, so woken waiters do not block on
    // it.
    events_.emplace_back(std::string(event), std::move(payload_json));
  }
  events_changed_.notify_all();
  return {};
}

Result<void> HeadlessHost::send_channel_message(const nlohmann::json& channel, std::string message_json) {
  // Three checks in order: channel id, JSON text, page tag. Nothing is recorded unless all three
  // pass.
  auto id = parse_channel_argument(channel);
  if (!id) return fail("not a channel");
  if (!is_json_text(message_json)) return fail("the channel message is not valid JSON");
  // As in the window: without its page, the channel could be one of a page loaded since.
  if (!channel_page(channel)) return fail("the channel is not tagged with the page of its call");
  std::lock_guard lock(events_mutex_);
  // Shares the events mutex but does not notify events_changed_, so channel messages never wake
  // wait_for_event.
  channel_messages_.emplace_back(*id, std::move(message_json));
  return {};
}

std::vector<std::pair<std::uint64_t, std::string>> HeadlessHost::channel_messages() const {
  std::lock_guard lock(events_mutex_);
  return channel_messages_;
}

Result<std::filesystem::path> HeadlessHost::app_data_dir() { return data_dir_; }

void HeadlessHost::run_on_main_thread(std::function<void()> work) {
  // Because the mutex is recursive, work posted from within a command handler on the same thread
  // runs inline instead of deadlocking.
  std::lock_guard lock(main_thread_);
  work();
}

Result<std::optional<std::filesystem::path>> HeadlessHost::pick_folder(std::string_view title) {
  // Locks the main thread, then the picker. set_pick_folder_answer takes only the picker mutex, so
  // a test can change the answer while a handler runs.
  std::lock_guard main(main_thread_);
  std::lock_guard lock(picker_mutex_);
  // The title is recorded even when the stored answer is an error or none.
  pick_titles_.emplace_back(title);
  return pick_answer_;
}

}  // namespace quarrin::shell
