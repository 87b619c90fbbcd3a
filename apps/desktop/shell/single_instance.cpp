// The single-instance registration through GLib's application class (GApplication): its
// registration owns the id's name on the session bus, and "activate" reaches the owner of the
// name from any later start.
#include "shell/single_instance.hpp"

#include <gio/gio.h>

#include <cstdint>
#include <cstdio>
#include <system_error>

namespace quarrin::shell {

std::string instance_id(std::string_view identifier, const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::weakly_canonical(data_dir, ec);
  if (ec || folder.empty()) folder = data_dir;
  std::string text = folder.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  // FNV-1a over the path's bytes: an id element takes letters and digits, not a path.
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
  return std::string(identifier) + ".d" + digits;
}

InstanceRole claim_single_instance(std::string_view identifier, const std::filesystem::path& data_dir,
                                   std::function<void()> on_activate) {
  const std::string id = instance_id(identifier, data_dir);
  if (!g_application_id_is_valid(id.c_str())) return InstanceRole::unregistered;
#if GLIB_CHECK_VERSION(2, 74, 0)
  constexpr auto kFlags = G_APPLICATION_DEFAULT_FLAGS;
#else
  constexpr auto kFlags = G_APPLICATION_FLAGS_NONE;
#endif
  GApplication* application = g_application_new(id.c_str(), kFlags);
  GError* error = nullptr;
  if (!g_application_register(application, nullptr, &error)) {
    g_clear_error(&error);
    g_object_unref(application);
    return InstanceRole::unregistered;
  }
  if (g_application_get_is_remote(application)) {
    g_application_activate(application);
    // The request is queued on the bus connection; it must be sent before this program ends.
    if (GDBusConnection* bus = g_application_get_dbus_connection(application)) {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
    g_object_unref(application);
    return InstanceRole::already_running;
  }
  // The registration lives as long as the process, and so does the handler.
  auto* handler = new std::function<void()>(std::move(on_activate));
  g_signal_connect(application, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                     try {
                       (*static_cast<std::function<void()>*>(data))();
                     } catch (...) {
                     }
                   }),
                   handler);
  return InstanceRole::first;
}

}  // namespace quarrin::shell
