// The GTK 3 / WebKitGTK 4.1 window host: shell::run. GTK's main thread owns the window and the
// web view; other threads reach it only through one FIFO bounded in bytes (post_main, MainQueue).
// The page is served from the asset table under quarrin://localhost/, calls arrive as JSON
// strings on a script message handler and are served one at a time, and replies and events go
// back as deliveries that carry the JSON text the command or the event wrote, checked but never
// rewritten. They reach the page in batches, each the string arguments of one function call (the
// deliveries, and the long texts that go beside them), a few batches in flight at a time, so that
// a flood of events cannot pile up anywhere.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "base/json_writer.hpp"
#include "base/utf8.hpp"
#include "config/app_context.hpp"
#include "shell/app_paths.hpp"
#include "shell/asset_server.hpp"
#include "shell/command_route.hpp"
#include "shell/context_menu.hpp"
#include "shell/engine_switch.hpp"
#include "shell/event_hub.hpp"
#include "shell/font_families.hpp"
#include "shell/main_queue.hpp"
#include "shell/page_restarts.hpp"
#include "shell/page_script.hpp"
#include "shell/plugins.hpp"
#include "shell/shell.hpp"
#include "shell/single_instance.hpp"

namespace quarrin::shell {
namespace {

constexpr std::string_view kScheme = "quarrin";
constexpr std::string_view kOrigin = "quarrin://localhost";

// The text that other threads may queue ahead of the main thread before they wait for it to
// take some: a few long lines of output, or thousands of short ones. Whatever the page is doing,
// no more waits in the program (beside the batches below). A reply waits behind all of it, so
// this also bounds how long a call takes to be answered while the page works through long lines.
constexpr std::size_t kMaxQueuedBytes = std::size_t{4} << 20;
// Script batches handed to the web view and not yet run; the queue's work pauses beyond them.
constexpr int kMaxScriptsInFlight = 2;
// Above this much script text waiting for the web view, the queue's work pauses.
constexpr std::size_t kMaxPendingScript = 1 << 18;
// After its web process ended, the page is loaded again at most this many times within this span;
// a process that ends more often than that is not started again, and the window says so.
constexpr std::size_t kPageRestarts = 4;
constexpr auto kPageRestartSpan = std::chrono::minutes(5);
// What the window shows in place of the page then (the interface's language).
constexpr const char* kPageLostText =
    "界面进程在短时间内多次意外结束，窗口已停止重新加载界面。\n"
    "重新启动程序可以恢复界面（正在运行的任务会因此暂停）。";

// True for quarrin://localhost and everything under quarrin://localhost/ (and ?query, #hash).
bool is_own_origin(std::string_view uri) {
  if (!uri.starts_with(kOrigin)) return false;
  auto rest = uri.substr(kOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

// Under automation, when QUARRIN_AUTOMATION_NAVIGATION_LOG names a file, appends to it one JSON
// line {"uri","used"} for each decision on a navigation of the view: the window tests wait for
// it before they look at the page that stayed.
void record_navigation(bool automation, const char* uri, bool used) {
  auto log = automation ? process_env("QUARRIN_AUTOMATION_NAVIGATION_LOG") : std::nullopt;
  if (!log || log->empty()) return;
  std::string text = uri ? uri : "";
  if (!is_valid_utf8(text)) text = "(not UTF-8)";
  std::string line;
  ObjectWriter(line).text("uri", text).boolean("used", used).finish();
  std::ofstream(*log, std::ios::app) << line << '\n';
}

class WindowHost final : public App {
 public:
  WindowHost(Builder builder, AppContext context, bool automation)
      : builder_(std::move(builder)), context_(std::move(context)), automation_(automation) {}

  Result<void> create_window();
  void run_setup_hook();
  // Brings the window to the front (a later start of the program asked for it).
  void present() {
    if (window_) gtk_window_present(GTK_WINDOW(window_));
  }

  // App
  Result<void> emit(std::string_view event, std::string payload_json) override {
    return emit_within(event, std::move(payload_json), EmitLimits{});
  }
  Result<void> emit_within(std::string_view event, std::string payload_json, const EmitLimits& limits) override;
  // Refuses every later hand-over to the main thread and ends the waits (the loop has ended).
  void close_queue() { queue_.close(); }
  Result<std::filesystem::path> app_data_dir() override { return resolve_app_data_dir(context_.identifier); }
  void run_on_main_thread(std::function<void()> work) override;
  Result<std::optional<std::filesystem::path>> pick_folder(std::string_view title) override;
  Result<void> send_channel_message(const nlohmann::json& channel, std::string message_json) override;
  const AppContext* context() const override { return &context_; }

 private:
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
  // Drops what was meant for the page that is gone: its listeners, its channels, its deliveries
  // not yet handed over, and (by the page count) the replies to its calls.
  void forget_page();
  // The window shows kPageLostText in place of the view, and nothing is delivered any more.
  void show_page_lost();
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self);
  static gboolean pump(gpointer self);

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  // Queues `work`, which carries `bytes` of text, for the main thread, after everything queued
  // before it. Another thread waits while the queue holds kMaxQueuedBytes, however long the page
  // takes, unless `limits` end its wait first (then nothing is queued and it fails); the main
  // thread itself never waits.
  Result<void> post_main(std::function<void()> work, std::size_t bytes = 0, const EmitLimits& limits = {});
  void schedule_pump();
  // Queues one delivery (page_script.hpp) for the page; they are carried out in the order given.
  void deliver(std::string_view delivery);
  void flush_scripts();
  static void on_scripts_done(GObject* view, GAsyncResult* result, gpointer self);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                  gpointer self) {
    return trim_context_menu_recorded(menu, static_cast<WindowHost*>(self)->automation_) ? TRUE : FALSE;
  }
  bool is_start_page(std::string_view uri) const;
  std::optional<std::filesystem::path> automation_pick(const std::string& answer);
  void receive(std::string message);
  // Serves a call of page load `page` (the one loaded when the call arrived); a call of a page
  // that has gone is dropped unanswered, as nobody waits for it any more.
  void serve_call(PageCall call, std::uint64_t page);
  void flush_waiting_calls();
  bool builtin(const PluginCommand& command, nlohmann::json& args, Reply& reply);
  void deliver_event(const std::string& event, std::string_view payload_text);

  Builder builder_;
  AppContext context_;
  bool automation_;
  std::thread::id main_thread_ = std::this_thread::get_id();

  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool automation_view_taken_ = false;

  std::string start_page_;  // quarrin://localhost/<the window's url>
  bool ready_ = false;      // the setup hook has returned
  PageRestarts page_restarts_{kPageRestarts, kPageRestartSpan};
  bool page_lost_ = false;  // the web process kept ending: the view is out of the window for good
  // Counts committed page loads: a reply to a call of an earlier page, or a channel message for
  // one, is dropped, so it cannot settle a callback of the new page that has the same id.
  // Changed on the main thread alone, under channel_mutex_.
  std::atomic<std::uint64_t> page_generation_ = 0;
  // A call is being served (its command's synchronous part runs, which may spin a nested main
  // loop, as the folder picker does): calls that arrive meanwhile wait in waiting_calls_, each
  // with the page load it came from.
  int serving_ = 0;
  struct WaitingCall {
    PageCall call;
    std::uint64_t page;
  };
  std::deque<WaitingCall> waiting_calls_;

  EventHub events_;

  MainQueue queue_{kMaxQueuedBytes};  // drained by the pump; the pump is scheduled, running or
                                      // paused for the web view while the queue counts it busy

  DeliveryBatch pending_;        // deliveries not yet handed to the web view, in order
  int scripts_in_flight_ = 0;
  bool pump_paused_ = false;     // the pump waits for the web view to run its scripts

  std::mutex channel_mutex_;
  // The next message index of each channel of the current page, by (page, channel id); the
  // entries of a page go with it.
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> channel_next_index_;
};

Result<void> WindowHost::post_main(std::function<void()> work, std::size_t bytes, const EmitLimits& limits) {
  auto wake = queue_.push(std::move(work), bytes, !on_main_thread(), limits);
  if (!wake) return fail(wake.error());
  if (*wake) g_main_context_invoke(nullptr, &WindowHost::pump, this);
  return {};
}

void WindowHost::schedule_pump() { g_idle_add_full(G_PRIORITY_DEFAULT, &WindowHost::pump, this, nullptr); }

gboolean WindowHost::pump(gpointer self_ptr) {
  auto* self = static_cast<WindowHost*>(self_ptr);
  self->pump_paused_ = false;
  for (;;) {
    if (self->scripts_in_flight_ >= kMaxScriptsInFlight && self->pending_.size() >= kMaxPendingScript) {
      // The page is behind: resume when the web view has run a batch (on_scripts_done).
      self->pump_paused_ = true;
      return G_SOURCE_REMOVE;
    }
    auto work = self->queue_.take();
    if (!work) return G_SOURCE_REMOVE;  // the next push schedules the pump again
    try {
      (*work)();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "shell: main-thread work failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "shell: main-thread work failed\n");
    }
  }
}

void WindowHost::run_on_main_thread(std::function<void()> work) {
  if (on_main_thread()) {
    work();
    return;
  }
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  auto posted = post_main([work = std::move(work), done] {
    try {
      work();
    } catch (...) {
    }
    std::lock_guard lock(done->mutex);
    done->done = true;
    done->cv.notify_all();
  });
  if (!posted) return;  // the loop has ended: nothing runs on the main thread any more
  std::unique_lock lock(done->mutex);
  done->cv.wait(lock, [&] { return done->done; });
}

void WindowHost::deliver(std::string_view delivery) {
  if (!view_ || page_lost_) return;
  pending_.add(delivery);
  flush_scripts();
}

void WindowHost::flush_scripts() {
  if (!view_ || pending_.empty() || scripts_in_flight_ >= kMaxScriptsInFlight) return;
  DeliveryBatch::Handover batch = pending_.take();
  ++scripts_in_flight_;
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&arguments, "{sv}", "deliveries", g_variant_new_string(batch.deliveries.c_str()));
  // Each text is an argument of its own (the call takes strings, not lists of them).
  std::string body = "window.__QUARRIN_SHELL__&&window.__QUARRIN_SHELL__.__deliver(deliveries,[";
  for (std::size_t i = 0; i < batch.texts.size(); ++i) {
    const std::string name = "t" + std::to_string(i);
    g_variant_builder_add(&arguments, "{sv}", name.c_str(), g_variant_new_string(batch.texts[i].c_str()));
    body += (i > 0 ? "," : "") + name;
  }
  body += "]);";
  GVariant* packed = g_variant_ref_sink(g_variant_builder_end(&arguments));
  webkit_web_view_call_async_javascript_function(view_, body.data(), static_cast<gssize>(body.size()), packed,
                                                 nullptr, nullptr, nullptr, &WindowHost::on_scripts_done, this);
  g_variant_unref(packed);
}

void WindowHost::on_scripts_done(GObject* view, GAsyncResult* result, gpointer self_ptr) {
  auto* self = static_cast<WindowHost*>(self_ptr);
  GError* error = nullptr;
  if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error)) {
    g_object_unref(value);
  }
  if (error) g_error_free(error);
  --self->scripts_in_flight_;
  self->flush_scripts();
  if (self->pump_paused_) {
    self->pump_paused_ = false;
    self->schedule_pump();
  }
}

Result<void> WindowHost::create_window() {
  // The page keeps nothing in the engine's storage, so the engine needs no folders of its own:
  // an ephemeral context writes none (a persistent one makes folders outside ours, at 0755).
  WebKitWebContext* web_context = webkit_web_context_new_ephemeral();
  if (automation_) {
    webkit_web_context_set_automation_allowed(web_context, TRUE);
    g_signal_connect(web_context, "automation-started", G_CALLBACK(&WindowHost::on_automation_started), this);
  }
  // Everything the view shows is embedded: no page or resource cache to keep in memory.
  webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(web_context, std::string(kScheme).c_str(), &WindowHost::on_scheme_request,
                                         this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kScheme).c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The families that the interface's style sheets name, for the look-up of those that a rule of
  // the user's font configuration binds to an installed font.
  std::vector<std::string> named_families;
  for (const auto& file : context_.assets->files()) {
    if (!file.key.ends_with(".css")) continue;
    if (auto sheet = context_.assets->get(file.key)) {
      for (auto& family : named_font_families(*sheet)) named_families.push_back(std::move(family));
    }
  }
  std::string script = page_script(installed_font_families(named_families));
  for (const auto& plugin : builder_.plugins) {
    if (!plugin.page_script.empty()) script += "\n" + plugin.page_script;
  }
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  std::string signal = std::string("script-message-received::") + kMessageHandlerName;
  g_signal_connect(content, signal.c_str(), G_CALLBACK(&WindowHost::on_script_message), this);
  if (!webkit_user_content_manager_register_script_message_handler(content, kMessageHandlerName)) {
    return fail("cannot register the page's message handler");
  }

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                       content, "is-controlled-by-automation", automation_ ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  if (!composites(automation_)) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&WindowHost::on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(&WindowHost::on_create), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&WindowHost::on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&WindowHost::on_web_process_terminated), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(&WindowHost::on_context_menu), this);
  // The page's alert, confirm and prompt open nothing: the dialog plugin's commands are not
  // granted to the page, so such a prompt simply answers (confirm with false).
  g_signal_connect(view_, "script-dialog", G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog* dialog, gpointer) -> gboolean {
                     if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM ||
                         webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
                       webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
                     }
                     return TRUE;
                   }),
                   nullptr);
  if (automation_) {
    // The driver ends its session by closing the browsing context: the program ends with it.
    g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self_ptr) {
                       auto* self = static_cast<WindowHost*>(self_ptr);
                       if (self->window_) gtk_widget_destroy(self->window_);
                     }),
                     this);
  }

  if (context_.windows.empty()) return fail("the configuration has no window");
  const WindowConfig& config = context_.windows.front();
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(config.width), static_cast<int>(config.height));
  GdkGeometry hints{};
  hints.min_width = static_cast<int>(config.min_width);
  hints.min_height = static_cast<int>(config.min_height);
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window_), config.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window_), config.decorations);
  gtk_window_set_deletable(GTK_WINDOW(window_), config.closable);
  gtk_window_set_role(GTK_WINDOW(window_), config.label.c_str());
  const WindowIcon& icon = context_.default_icon;
  if (icon.width > 0 && icon.rgba.size() == static_cast<std::size_t>(icon.width * icon.height * 4)) {
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
    gtk_window_set_icon(GTK_WINDOW(window_), pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(bytes);
  }
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self_ptr) {
                     auto* self = static_cast<WindowHost*>(self_ptr);
                     self->view_ = nullptr;
                     self->window_ = nullptr;
                     gtk_main_quit();
                   }),
                   this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  if (config.visible) gtk_widget_show_all(window_);

  start_page_ = std::string(kOrigin) + "/" + config.url;
  webkit_web_view_load_uri(view_, start_page_.c_str());
  return {};
}

void WindowHost::run_setup_hook() {
  if (builder_.setup_hook) {
    Result<void> result = fail("setup hook failed");
    try {
      result = builder_.setup_hook(*this);
    } catch (const std::exception& e) {
      result = fail(e.what());
    } catch (...) {
      result = fail("unknown failure");
    }
    if (!result) fatal("Failed to setup app: error encountered during setup hook: " + result.error().message);
  }
  ready_ = true;
  flush_waiting_calls();
}

void WindowHost::on_scheme_request(WebKitURISchemeRequest* request, gpointer self_ptr) {
  auto* self = static_cast<WindowHost*>(self_ptr);
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  if (!is_own_origin(uri)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  std::string_view path = uri.substr(kOrigin.size());
  path = path.substr(0, path.find_first_of("?#"));
  ServedAsset served = serve_asset(*self->context_.assets, self->context_.content_security_policy, path);

  auto* body = new std::string(std::move(served.body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer data) { delete static_cast<std::string*>(data); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(served.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, served.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The headers given here replace the response's own, so the type goes in them too: without it,
  // "nosniff" makes the engine drop the style sheet.
  soup_message_headers_replace(headers, "Content-Type", served.content_type.c_str());
  if (served.policy) soup_message_headers_append(headers, "Content-Security-Policy", served.policy->c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

bool WindowHost::is_start_page(std::string_view uri) const {
  return uri.substr(0, uri.find('#')) == start_page_;
}

gboolean WindowHost::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer self_ptr) {
  auto* self = static_cast<WindowHost*>(self_ptr);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      // Only the start page loads (again, on a reload): the interface is one page, and any other
      // address, of our origin or not, would replace it and lose its state.
      auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      const bool used = uri && self->is_start_page(uri);
      record_navigation(self->automation_, uri, used);
      if (used) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
        webkit_policy_decision_ignore(decision);  // no downloads
        return TRUE;
      }
      return FALSE;
    }
    default:
      return FALSE;
  }
}

void WindowHost::forget_page() {
  {
    std::lock_guard lock(channel_mutex_);
    ++page_generation_;
    channel_next_index_.clear();  // every entry was of a page that is gone
  }
  events_.clear();
  pending_.clear();  // written for the page that is gone
}

void WindowHost::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self_ptr) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  static_cast<WindowHost*>(self_ptr)->forget_page();
}

// The page's web process ended without being asked to (the system killed it for its memory, or it
// crashed): the program and its tasks run on, so the page is loaded again in a new process, and on
// its start it learns the program's state as on any start (the running tasks, the requests that
// wait). A process that keeps ending is given up on after the restart budget.
void WindowHost::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                           gpointer self_ptr) {
  auto* self = static_cast<WindowHost*>(self_ptr);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || !self->view_ || self->page_lost_) return;
  self->forget_page();
  const char* how = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "went over its memory limit" : "ended";
  if (self->page_restarts_.allow(PageRestarts::Clock::now())) {
    std::fprintf(stderr, "shell: the page's web process %s; loading the page again\n", how);
    webkit_web_view_load_uri(self->view_, self->start_page_.c_str());
    return;
  }
  std::fprintf(stderr, "shell: the page's web process %s %zu times within %lld s; the window no longer loads the page\n",
               how, self->page_restarts_.limit() + 1,
               static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(self->page_restarts_.span()).count()));
  self->show_page_lost();
}

void WindowHost::show_page_lost() {
  page_lost_ = true;
  if (!window_) return;
  // The view stays alive (the driver's session and the bridge still name it), out of the window.
  if (gtk_bin_get_child(GTK_BIN(window_)) == GTK_WIDGET(view_)) {
    g_object_ref(view_);
    gtk_container_remove(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  }
  GtkWidget* label = gtk_label_new(kPageLostText);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
  gtk_container_add(GTK_CONTAINER(window_), label);
  gtk_widget_show(label);
}

void WindowHost::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self_ptr) {
  auto* self = static_cast<WindowHost*>(self_ptr);
  // One session at a time: a new one comes after the last has ended (the driver ends a session
  // whose page's web process ended), and it drives the same window.
  self->automation_view_taken_ = false;
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Quarrin");
  webkit_application_info_set_version(info, 0, 2, 1);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(&WindowHost::on_automation_create_view), self_ptr);
}

WebKitWebView* WindowHost::on_automation_create_view(WebKitAutomationSession*, gpointer self_ptr) {
  auto* self = static_cast<WindowHost*>(self_ptr);
  // The one window is handed to the driver's session once; it opens no others.
  if (self->automation_view_taken_ || !self->view_) return nullptr;
  self->automation_view_taken_ = true;
  return self->view_;
}

void WindowHost::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self_ptr) {
  auto* self = static_cast<WindowHost*>(self_ptr);
  // Calls are admitted only while our own page is loaded in the window; the bridge is put into
  // the top frame alone and the policy allows no frames.
  const char* uri = self->view_ ? webkit_web_view_get_uri(self->view_) : nullptr;
  if (!uri || !is_own_origin(uri)) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  std::string message = text ? text : "";
  g_free(text);
  self->receive(std::move(message));
}

void WindowHost::receive(std::string message) {
  auto call = parse_page_call(message);
  if (!call) return;  // names no callback of our bridge: nobody to answer
  const std::uint64_t page = page_generation_;
  if (!ready_ || serving_ > 0 || !waiting_calls_.empty()) {
    waiting_calls_.push_back(WaitingCall{std::move(*call), page});
    return;
  }
  serve_call(std::move(*call), page);
}

void WindowHost::flush_waiting_calls() {
  while (ready_ && serving_ == 0 && !waiting_calls_.empty()) {
    WaitingCall waiting = std::move(waiting_calls_.front());
    waiting_calls_.pop_front();
    serve_call(std::move(waiting.call), waiting.page);
  }
}

void WindowHost::serve_call(PageCall call, std::uint64_t generation) {
  if (generation != page_generation_) return;  // the calling page is gone
  auto settled = std::make_shared<std::atomic<bool>>(false);
  Reply reply = [this, settled, generation, ok = call.ok_callback,
                 err = call.error_callback](Result<std::string> outcome) {
    if (settled->exchange(true)) return;  // a second reply is dropped
    const std::size_t bytes = outcome ? outcome->size() : outcome.error().message.size();
    (void)post_main([this, generation, ok, err, outcome = std::move(outcome)] {
      if (generation != page_generation_) return;  // the calling page is gone
      if (!outcome) {
        deliver(callback_delivery(err, Json(outcome.error().message)));
      } else if (!is_json_text(*outcome)) {
        deliver(callback_delivery(err, Json("the command's result is not valid JSON")));
      } else {
        deliver(callback_delivery(ok, std::string_view(*outcome)));  // as the command wrote it
      }
    }, bytes);
  };
  if (call.unreadable) {
    reply(fail(std::move(*call.unreadable)));
    return;
  }
  CallOrigin origin;  // window "main", our own page
  auto allowed = [this, &origin](std::string_view command) {
    return plugin_command_admitted(context_.permissions, command, origin);
  };
  BuiltinCommands builtins = [this](App&, const PluginCommand& command, nlohmann::json& args, Reply& reply) {
    return builtin(command, args, reply);
  };
  ++serving_;
  try {
    route_command(*this, builder_, allowed, CommandCall{call.command, std::move(call.args), "main", generation},
                  reply, builtins);
  } catch (const std::exception& e) {
    reply(fail(std::string("command failed: ") + e.what()));
  } catch (...) {
    reply(fail("command failed"));
  }
  --serving_;
  // Calls that came meanwhile run next, in their order, each after the one before has returned.
  if (serving_ == 0 && !waiting_calls_.empty()) (void)post_main([this] { flush_waiting_calls(); });
}

bool WindowHost::builtin(const PluginCommand& command, nlohmann::json& args, Reply& reply) {
  if (command.plugin == "event") {
    if (command.command == "listen") {
      reply(events_.listen(args));
    } else if (command.command == "unlisten") {
      reply(events_.unlisten(args));
    } else if (command.command == "emit" || command.command == "emit_to") {
      auto event = args.is_object() ? args.find("event") : args.end();
      if (!args.is_object() || event == args.end() || !event->is_string() ||
          !is_valid_event_name(event->get_ref<const std::string&>())) {
        reply(fail("invalid args `event` for command `" + command.command + "`: expected an event name"));
      } else {
        auto payload = args.find("payload");
        // Queued behind the main thread's work like every other delivery: a reply given before
        // (a listen's, say) still waits there, and must reach the page first.
        std::string text = to_json_text(payload == args.end() ? Json() : *payload);
        const std::size_t bytes = text.size();
        (void)post_main([this, generation = page_generation_.load(), event = event->get<std::string>(),
                         text = std::move(text)] {
          if (generation == page_generation_) deliver_event(event, text);  // else the emitting page is gone
        }, bytes);
        reply(std::string("null"));
      }
    } else {
      return false;
    }
    return true;
  }
  return false;
}

void WindowHost::deliver_event(const std::string& event, std::string_view payload_text) {
  if (!view_) return;
  std::vector<EventTarget> targets;
  for (const auto& listener : events_.listeners_of(event)) targets.push_back({listener.event_id, listener.handler});
  pending_.add_event(event, targets, payload_text);
  flush_scripts();
}

Result<void> WindowHost::emit_within(std::string_view event, std::string payload_json, const EmitLimits& limits) {
  if (!is_valid_event_name(event)) return fail("invalid event name " + std::string(event));
  if (!is_json_text(payload_json)) return fail("the payload of event " + std::string(event) + " is not valid JSON");
  const std::size_t bytes = event.size() + payload_json.size();
  return post_main([this, event = std::string(event), payload = std::move(payload_json)] { deliver_event(event, payload); },
                   bytes, limits);
}

Result<void> WindowHost::send_channel_message(const nlohmann::json& channel, std::string message_json) {
  auto id = parse_channel_argument(channel);
  if (!id) return fail("not a channel");
  if (!is_json_text(message_json)) return fail("the channel message is not valid JSON");
  // Without its page, the channel could be one of a page loaded since, with the same id.
  auto page = channel_page(channel);
  if (!page) return fail("the channel is not tagged with the page of its call");
  std::uint64_t index;
  {
    std::lock_guard lock(channel_mutex_);
    if (*page != page_generation_) return {};  // that page is gone: nobody listens any more
    index = channel_next_index_[{*page, *id}]++;
  }
  std::string packet = "{\"index\":" + std::to_string(index) + ",\"message\":" + message_json + "}";
  const std::size_t bytes = packet.size();
  return post_main([this, id = *id, page = *page, packet = std::move(packet)] {
    if (page != page_generation_) return;  // the page reloaded while the message was queued
    deliver(callback_delivery(id, std::string_view(packet)));
  }, bytes);
}

Result<std::optional<std::filesystem::path>> WindowHost::pick_folder(std::string_view title) {
  if (!on_main_thread()) {
    Result<std::optional<std::filesystem::path>> result = std::optional<std::filesystem::path>();
    run_on_main_thread([&] { result = pick_folder(title); });
    return result;
  }
  if (automation_) {
    if (auto answer = process_env("QUARRIN_AUTOMATION_PICK_FOLDER")) return automation_pick(*answer);
  }
  std::string title_text(title);
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title_text.c_str(), GTK_WINDOW(window_), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser));
  std::optional<std::filesystem::path> picked;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
      picked = std::filesystem::path(name);
      g_free(name);
    } else if (char* uri = gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(chooser))) {
      picked = std::filesystem::path(uri);  // no local path: the caller decides what the URI means
      g_free(uri);
    }
  }
  g_object_unref(chooser);
  return picked;
}

// The driver's stand-in for the picker: the answer comes from the environment ("" is a cancel)
// after QUARRIN_AUTOMATION_PICK_DELAY_MS milliseconds of a nested main loop, as the real
// picker spins one while it is open.
std::optional<std::filesystem::path> WindowHost::automation_pick(const std::string& answer) {
  if (auto delay = process_env("QUARRIN_AUTOMATION_PICK_DELAY_MS")) {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_timeout_add(static_cast<guint>(std::strtoul(delay->c_str(), nullptr, 10)), +[](gpointer loop_ptr) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop_ptr));
      return G_SOURCE_REMOVE;
    }, loop);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
  }
  if (answer.empty()) return std::nullopt;
  return std::filesystem::path(answer);
}

}  // namespace

Result<void> run(Builder builder, AppContext context, int argc, char** argv) {
  bool automation = has_automation_flag(argc, argv);
  remember_command_line(argc, argv);
  if (!context.assets) context.assets = std::make_shared<const AssetTable>();
  // The window's class (and its application id) is the identifier, as the desktop file's
  // StartupWMClass says, so that desktops match the window with its entry and icon.
  // (GTK's start-up sets the class from the program name, so the class is set after it.)
  if (!context.identifier.empty()) g_set_prgname(context.identifier.c_str());
  // Without compositing the view has no use for the engine's DMA-BUF renderer, which it would
  // still set up in this process (about 5 MB, the same pixels without it).
  if (!composites(automation)) set_engine_switch("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
  // One program per data folder: a later start shows the running program's window and ends here,
  // before it opens a display, a window or the store. (The host is made before it can be asked.)
  std::string identifier = context.identifier;
  // The host lives as long as the process: worker threads may still reply after the window closed.
  auto* host = new WindowHost(std::move(builder), std::move(context), automation);
  if (auto data_dir = resolve_app_data_dir(identifier)) {
    if (claim_single_instance(identifier, *data_dir, [host] { host->present(); }) == InstanceRole::already_running) {
      return {};
    }
  }
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
  if (!identifier.empty()) gdk_set_program_class(identifier.c_str());
  struct Start {
    WindowHost* host;
    std::optional<Error> error;
  };
  Start start{host, std::nullopt};
  // When the loop is ready: the window first, then the setup hook, then the calls.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      +[](gpointer data) -> gboolean {
        auto* start = static_cast<Start*>(data);
        auto created = start->host->create_window();
        if (!created) {
          start->error = created.error();
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        }
        start->host->run_setup_hook();
        return G_SOURCE_REMOVE;
      },
      &start, nullptr);
  gtk_main();
  // Threads that still hand work to the main thread wait for nobody from now on.
  host->close_queue();
  if (start.error) return fail(*start.error);
  return {};
}

}  // namespace quarrin::shell
