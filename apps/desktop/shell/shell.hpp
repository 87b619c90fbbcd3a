// The desktop shell's interface towards the program: a builder that takes plugins, one setup
// hook and one command handler; the running application with its managed state, its path
// resolver and its event emitter. The shell knows nothing of the program's commands.
// Two hosts implement it: the GTK/WebKitGTK window (window.cpp and friends) and the headless
// host of the tests (headless_host.hpp).
#pragma once

#include <any>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/app_handle.hpp"
#include "base/error.hpp"
#include "shell/event_hub.hpp"

namespace quarrin::shell {

struct AppContext;  // config/app_context.hpp: the compiled-in configuration and assets

// One command call from the page, after admission (our own page, window "main").
struct CommandCall {
  std::string command;   // e.g. "list_projects"
  nlohmann::json args;   // the call's argument object as the page sent it
  std::string window;    // the label of the calling window
  // The page load that made the call. A command that sends on a channel of its arguments tags
  // its copy of the channel with it (tag_channels in command_route.hpp), so that its messages
  // reach that page alone, never a page loaded since whose channels reuse the same ids.
  std::uint64_t page = 0;
};

// Settles one command call: the result as JSON text, or the error text that rejects the page's
// promise. Call exactly once, from any thread; the shell brings it to the main thread.
using Reply = std::function<void(Result<std::string> json_or_error)>;

// The running application as the program sees it.
class App {
 public:
  virtual ~App() = default;

  // Emits an event to every listener of the page (payload is JSON text). Thread-safe. A thread
  // other than the main one may wait here while what waits for the page is over its bound.
  virtual Result<void> emit(std::string_view event, std::string payload_json) = 0;
  // The same, the wait also ended by `limits` (the event is then dropped and the emit fails).
  // A host whose emit never waits emits at once.
  virtual Result<void> emit_within(std::string_view event, std::string payload_json, const EmitLimits& limits) {
    (void)limits;
    return emit(event, std::move(payload_json));
  }
  // The handle that lower modules take.
  AppHandle handle() {
    return AppHandle{[this](std::string_view event, std::string payload) { return emit(event, std::move(payload)); },
                     [this](std::string_view event, std::string payload, const EmitLimits& limits) {
                       return emit_within(event, std::move(payload), limits);
                     }};
  }

  // The per-user application data folder (created by the caller, not here), or the shell's
  // "unknown path" error when it cannot be resolved.
  virtual Result<std::filesystem::path> app_data_dir() = 0;

  // Runs `work` on the main thread and waits for it (directly when called on it).
  virtual void run_on_main_thread(std::function<void()> work) = 0;

  // Native folder picker (modal, main thread). The chosen folder's absolute local path, or its
  // URI (such as "sftp://host/dir") when the item has no local path; none when cancelled.
  virtual Result<std::optional<std::filesystem::path>> pick_folder(std::string_view title) = 0;

  // Sends one message (JSON text) to a page channel, given as the argument value by which the page
  // passed it, tagged with the page that passed it ("__CHANNEL__:<id>@<page>"; plugins get their
  // channels tagged, a program command tags its own). A message for a page that is gone is
  // dropped. Messages of one channel arrive in the order sent. Thread-safe.
  virtual Result<void> send_channel_message(const nlohmann::json& channel, std::string message_json) {
    (void)channel;
    (void)message_json;
    return fail("this host has no page channels");
  }

  // The compiled-in context the host runs with (null where there is none, as in tests).
  virtual const AppContext* context() const { return nullptr; }

  // The shell's resources that the page holds by id, one table for the whole application:
  // plugins add to it (the updater's handles), "plugin:resources|close" closes from it.
  ResourceTable& resources() { return resources_; }

  // Managed state, one value per type: a second value of the same type is dropped.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mutex_);
    return state_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  template <class T>
  std::shared_ptr<T> state() {
    std::lock_guard lock(state_mutex_);
    auto it = state_.find(std::type_index(typeid(T)));
    if (it == state_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

 private:
  std::mutex state_mutex_;
  std::unordered_map<std::type_index, std::any> state_;
  ResourceTable resources_;
};

using SetupHook = std::function<Result<void>(App& app)>;
using CommandHandler = std::function<void(App& app, CommandCall call, Reply reply)>;

// A plugin: a name ("dialog", "opener", "process", "updater"), its page script (may be empty)
// and its commands ("plugin:<name>|<command>"), each checked against the compiled-in grant
// before it runs.
struct Plugin {
  std::string name;
  std::string page_script;
  std::function<void(App& app, std::string command, nlohmann::json args, Reply reply)> invoke;
};

class Builder {
 public:
  Builder& plugin(Plugin plugin) {
    plugins.push_back(std::move(plugin));
    return *this;
  }
  Builder& setup(SetupHook hook) {
    setup_hook = std::move(hook);
    return *this;
  }
  Builder& invoke_handler(CommandHandler handler) {
    command_handler = std::move(handler);
    return *this;
  }

  std::vector<Plugin> plugins;
  SetupHook setup_hook;
  CommandHandler command_handler;
};

// Runs the GTK window host until the window closes. When its event loop is ready it creates the
// window "main", loads the embedded interface, then runs the setup hook on the main thread;
// a failing hook ends the program with "Failed to setup app: error encountered during setup
// hook: {error}". Command calls are served only after the hook returned.
Result<void> run(Builder builder, AppContext context, int argc, char** argv);

}  // namespace quarrin::shell
