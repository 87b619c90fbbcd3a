// The headless host: the shell's App without a window, for tests. Command calls go straight to
// the builder's handler (or to a plugin, after the plugin grant), replies are awaited with a
// time limit, and every emitted event is recorded in order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_writer.hpp"
#include "shell/shell.hpp"

namespace quarrin::shell {

class HeadlessHost : public App {
 public:
  // `data_dir` is what app_data_dir() answers (not created here).
  HeadlessHost(Builder builder, std::filesystem::path data_dir);
  ~HeadlessHost() override;

  // Runs the setup hook (once); its error is returned as the hook gave it.
  Result<void> start();

  // Runs one command call as the page would make it from window "main" and waits for its
  // reply: the result as JSON text, or the error text. A reply that does not come within the
  // time limit is an error "no reply to {command} within {N} ms".
  // Plugin commands ("plugin:<name>|<command>") pass the plugin grant first; an admitted
  // "plugin:resources|close" closes from resources(), as in the window.
  Result<std::string> invoke(std::string command, Json args);
  void set_reply_timeout(std::chrono::milliseconds timeout) { reply_timeout_ = timeout; }

  // Which plugin commands ("plugin:<name>|<command>") are admitted; none unless set.
  void set_plugin_grant(std::function<bool(std::string_view command)> allowed) {
    plugin_allowed_ = std::move(allowed);
  }

  // The recorded (event, payload JSON text) pairs, in emission order.
  std::vector<std::pair<std::string, std::string>> events() const;
  // Waits until an event named `event` was recorded (counting from the start); its payload.
  std::optional<std::string> wait_for_event(std::string_view event, std::chrono::milliseconds timeout);
  void clear_events();

  // What pick_folder() answers: a folder, none (cancelled) or an error.
  void set_pick_folder_answer(Result<std::optional<std::filesystem::path>> answer);
  // The titles that pick_folder() was called with.
  std::vector<std::string> pick_folder_titles() const;

  // What context() answers (none unless set).
  void set_context(std::shared_ptr<const AppContext> context) { context_ = std::move(context); }
  // The recorded (channel id, message JSON text) pairs, in order.
  std::vector<std::pair<std::uint64_t, std::string>> channel_messages() const;

  // App
  Result<void> emit(std::string_view event, std::string payload_json) override;
  Result<void> send_channel_message(const nlohmann::json& channel, std::string message_json) override;
  const AppContext* context() const override { return context_.get(); }
  Result<std::filesystem::path> app_data_dir() override;
  // Work runs on the calling thread, serialised with every other piece of "main thread" work
  // (command handlers included), as on the window's single main thread.
  void run_on_main_thread(std::function<void()> work) override;
  Result<std::optional<std::filesystem::path>> pick_folder(std::string_view title) override;

 private:
  Builder builder_;
  std::filesystem::path data_dir_;
  std::chrono::milliseconds reply_timeout_{10000};
  std::function<bool(std::string_view)> plugin_allowed_;
  bool started_ = false;

  std::recursive_mutex main_thread_;

  mutable std::mutex events_mutex_;
  std::condition_variable events_changed_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<std::pair<std::uint64_t, std::string>> channel_messages_;
  std::shared_ptr<const AppContext> context_;

  mutable std::mutex picker_mutex_;
  Result<std::optional<std::filesystem::path>> pick_answer_{std::nullopt};
  std::vector<std::string> pick_titles_;
};

}  // namespace quarrin::shell
