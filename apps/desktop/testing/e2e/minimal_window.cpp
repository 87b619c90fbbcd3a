// The comparison for the start benchmark: the smallest WebKitGTK 4.1 window that shows a small
// static page (1440 x 900, a persistent default web context), measured the same way as the
// program: process start to the first frame after the page's load, then the idle memory. With
// --interface it shows the program's built interface instead (its dist folder, served under the
// program's scheme and origin) without the program's shell: its calls find no bridge and fail at
// once, so it stays on the sign-in screen, as the program's does without a sign-in.
// Usage (needs a display):
//   quarrin_minimal_window [idle seconds, default 3] [--no-compositing] [--interface <dist folder>]
// (BENCH_VERBOSE set: the stages on the way and each process's memory, on standard error).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_measure.hpp"

namespace {

constexpr const char* kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Minimal</title>"
    "<style>body{font-family:sans-serif;margin:40px;background:#f6f7f9;color:#1d2330}"
    "form{display:flex;flex-direction:column;gap:12px;width:320px}"
    "input,button{font-size:14px;padding:8px}</style></head>"
    "<body><h1>Sign in</h1><form><input placeholder=\"Email\"><input type=\"password\" placeholder=\"Password\">"
    "<button>Sign in</button></form></body></html>";

int g_idle_seconds = 3;
std::string g_interface;  // the dist folder served under quarrin://localhost/, or empty

const char* content_type(const std::string& path) {
  auto ends = [&](const char* suffix) {
    std::size_t n = std::strlen(suffix);
    return path.size() >= n && path.compare(path.size() - n, n, suffix) == 0;
  };
  if (ends(".html")) return "text/html";
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  return "application/octet-stream";
}

void on_interface_request(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  std::string file = g_interface + path;
  gchar* bytes = nullptr;
  gsize size = 0;
  if (path.find("..") != std::string::npos || !g_file_get_contents(file.c_str(), &bytes, &size, nullptr)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(bytes, static_cast<gssize>(size), g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), content_type(path));
  g_object_unref(stream);
}

// With BENCH_VERBOSE set, the page's stages on the way go to standard error.
void on_stage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  char* name = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  std::fprintf(stderr, "%s: %.3f s\n", name, bench::seconds_since_process_start());
  g_free(name);
}

void on_painted(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
  double painted = bench::seconds_since_process_start();
  g_timeout_add_seconds(static_cast<guint>(g_idle_seconds), +[](gpointer data) -> gboolean {
    bench::report(*static_cast<double*>(data));
    std::_Exit(0);
  }, new double(painted));
}

}  // namespace

int main(int argc, char** argv) {
  bool compositing = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-compositing") == 0) {
      compositing = false;
    } else if (std::strcmp(argv[i], "--interface") == 0 && i + 1 < argc) {
      g_interface = argv[++i];
    } else {
      g_idle_seconds = std::atoi(argv[i]);
    }
  }
  const bool verbose = std::getenv("BENCH_VERBOSE") != nullptr;
  if (verbose) std::fprintf(stderr, "main: %.3f s\n", bench::seconds_since_process_start());
  gtk_init(nullptr, nullptr);
  if (!g_interface.empty()) {
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "quarrin", on_interface_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "quarrin");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "quarrin");
  }
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::bench", G_CALLBACK(on_painted), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "bench");
  if (verbose) {
    g_signal_connect(content, "script-message-received::stage", G_CALLBACK(on_stage), nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "stage");
    webkit_user_content_manager_add_script(
        content, webkit_user_script_new(
                     "window.webkit.messageHandlers.stage.postMessage('page navigation began');"
                     "addEventListener('DOMContentLoaded', () => window.webkit.messageHandlers.stage.postMessage('dom ready'));"
                     "addEventListener('load', () => window.webkit.messageHandlers.stage.postMessage('load'));",
                     WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  }
  WebKitUserScript* script = webkit_user_script_new(
      "addEventListener('load', () => requestAnimationFrame(() => requestAnimationFrame(() =>"
      " window.webkit.messageHandlers.bench.postMessage('painted'))));",
      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  if (!compositing) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  if (verbose) std::fprintf(stderr, "window created: %.3f s\n", bench::seconds_since_process_start());
  if (g_interface.empty()) {
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "file:///");
  } else {
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "quarrin://localhost/index.html");
  }
  gtk_main();
  return 0;
}
