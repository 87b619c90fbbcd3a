// The shell's four plugins, registered by the program in this order: native dialogs, opener,
// process, updater. Their commands run only when the main window's grant admits them.
#pragma once

#include <filesystem>

#include "shell/shell.hpp"

namespace quarrin::shell {

Plugin dialog_plugin();   // the folder picker is used from native code (App::pick_folder)
Plugin opener_plugin();   // registered; nothing in the program uses it
Plugin process_plugin();  // "restart": starts the program anew in place of this process
// The updater's TLS trust beyond the system's roots: the program passes none; a test's stand-in
// program passes the authority of its own release host.
struct UpdaterTrust {
  std::filesystem::path ca_file;  // certificates (PEM) trusted in place of the system's roots
};
Plugin updater_plugin(UpdaterTrust trust = {});  // settings from the context's "updater" section

// Remembers the command line for the process plugin's restart (called by shell::run).
void remember_command_line(int argc, char** argv);

// Marks every descriptor above standard error close-on-exec, so that a restart starts with
// none of the descriptors this process holds (the web view's sockets, the store, pipes).
void close_descriptors_on_exec();

// The updater's settings as the context holds them.
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::string windows_install_mode;
};
Result<UpdaterSettings> updater_settings(const nlohmann::json& plugins_section);

}  // namespace quarrin::shell
