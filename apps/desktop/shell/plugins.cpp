// The four plugins. The updater reads its settings from the context and hands its commands to
// the self-update (updater.hpp); the process plugin's restart starts what an update installed.
#include "shell/plugins.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/own_environment.hpp"
#include "config/app_context.hpp"
#include "shell/updater.hpp"

namespace quarrin::shell {
namespace {

// g_command_line_mutex guards g_command_line, which remember_command_line writes and the process
// plugin's restart copies, possibly from different threads.
std::mutex g_command_line_mutex;
std::vector<std::string> g_command_line;

// Settles the reply with the error "Command plugin:<plugin>|<command> not found"; each plugin
// answers every command it does not handle this way.
void unknown(Reply& reply, std::string_view plugin, std::string_view command) {
  reply(fail("Command plugin:" + std::string(plugin) + "|" + std::string(command) + " not found"));
}

}  // namespace

// Marks descriptors close-on-exec rather than closing them, so they stay usable until execve
// succeeds and stay open if it fails; 0, 1 and 2 are never touched.
void close_descriptors_on_exec() {
#ifdef CLOSE_RANGE_CLOEXEC
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  // Kernels before 5.11: each open descriptor by the list of this process.
  DIR* fds = ::opendir("/proc/self/fd");
  if (!fds) return;
  // The listing's own descriptor is skipped, since closedir closes it right after the loop.
  const int own = ::dirfd(fds);
  while (dirent* entry = ::readdir(fds)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    // Entries such as "." and ".." leave `end` on a non-digit and are skipped, as are 0, 1 and 2;
    // "17" parses fully and gives 17.
    if (*end != '\0' || fd < 3 || fd == own) continue;
    int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    // OR-ing into the existing flags keeps any other descriptor flags; a descriptor already closed
    // fails F_GETFD and is skipped.
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(fds);
}

// Replaces any earlier line with copies of argv's argc strings.
void remember_command_line(int argc, char** argv) {
  std::lock_guard lock(g_command_line_mutex);
  g_command_line.assign(argv, argv + argc);
}

Plugin dialog_plugin() {
  return Plugin{"dialog", "", [](App&, std::string command, nlohmann::json, Reply reply) {
                  unknown(reply, "dialog", command);
                }};
}

Plugin opener_plugin() {
  return Plugin{"opener", "", [](App&, std::string command, nlohmann::json, Reply reply) {
                  unknown(reply, "opener", command);
                }};
}

Plugin process_plugin() {
  return Plugin{"process", "", [](App& app, std::string command, nlohmann::json, Reply reply) {
                  // Only "restart" exists; every other command is answered as not found.
                  if (command != "restart") return unknown(reply, "process", command);
                  std::vector<std::string> line;
                  {
                    std::lock_guard lock(g_command_line_mutex);
                    // The line is copied so the lock is not held while the main thread replaces
                    // the process.
                    line = g_command_line;
                  }
                  if (line.empty()) return reply(fail("cannot restart: the command line is unknown"));
                  // On success execve never returns, so the reply is settled only on failure; the
                  // lambda owns `line`, keeping the argv pointers valid.
                  app.run_on_main_thread([line, reply] {
                    std::vector<char*> argv;
                    // execve takes non-const pointers but does not write through them.
                    for (const auto& arg : line) argv.push_back(const_cast<char*>(arg.c_str()));
                    argv.push_back(nullptr);
                    // The program's own switches stay behind: the new process sets them afresh
                    // and so knows them from the user's, which its children inherit.
                    std::vector<char*> envp;
                    for (char** entry = environ; entry && *entry; ++entry) {
                      std::string_view text(*entry);
                      // The name is the text before the first '='; an entry without '=' is judged
                      // by its whole text.
                      if (!kept_from_children(text.substr(0, text.find('=')))) envp.push_back(*entry);
                    }
                    envp.push_back(nullptr);
                    std::string executable = restart_executable().string();
                    // Marked as late as possible, so the descriptors stay open for this process
                    // right up to the exec.
                    close_descriptors_on_exec();
                    ::execve(executable.c_str(), argv.data(), envp.data());
                    reply(fail("cannot restart: " + std::string(std::strerror(errno)) + " (os error " +
                               std::to_string(errno) + ")"));
                  });
                }};
}

// Fails only when "updater" is missing or not an object; fields of the wrong type are skipped, so
// endpoints ["a", 3] gives just "a".
Result<UpdaterSettings> updater_settings(const nlohmann::json& plugins_section) {
  auto updater = plugins_section.find("updater");
  if (updater == plugins_section.end() || !updater->is_object()) return fail("the updater is not configured");
  UpdaterSettings settings;
  auto endpoints = updater->find("endpoints");
  if (endpoints != updater->end() && endpoints->is_array()) {
    for (const auto& endpoint : *endpoints) {
      if (endpoint.is_string()) settings.endpoints.push_back(endpoint.get<std::string>());
    }
  }
  if (auto pubkey = updater->find("pubkey"); pubkey != updater->end() && pubkey->is_string()) {
    settings.pubkey = pubkey->get<std::string>();
  }
  if (auto windows = updater->find("windows"); windows != updater->end() && windows->is_object()) {
    if (auto mode = windows->find("installMode"); mode != windows->end() && mode->is_string()) {
      settings.windows_install_mode = mode->get<std::string>();
    }
  }
  return settings;
}

Plugin updater_plugin(UpdaterTrust trust) {
  // The command name is checked before the configuration, so an unknown command reports "not
  // found" even when no context is set.
  return Plugin{"updater", "", [trust](App& app, std::string command, nlohmann::json args, Reply reply) {
                  if (command != "check" && command != "download" && command != "install" &&
                      command != "download_and_install") {
                    return unknown(reply, "updater", command);
                  }
                  const AppContext* context = app.context();
                  if (!context) return reply(fail("the updater is not configured"));
                  auto settings = updater_settings(context->plugins);
                  if (!settings) return reply(fail(settings.error()));
                  // Fails closed: without an endpoint or a public key no updater command runs.
                  if (settings->endpoints.empty()) return reply(fail("the updater has no release endpoint"));
                  if (settings->pubkey.empty()) {
                    return reply(fail("the updater has no public key; updates cannot be verified"));
                  }
                  UpdaterOptions options;
                  // Only the first endpoint is used; any others are read but ignored here.
                  options.endpoint = settings->endpoints.front();
                  options.pubkey = settings->pubkey;
                  options.current_version = context->package.version.text();
                  options.ca_file = trust.ca_file;
                  // The reply passes to run_updater_command, which settles it.
                  run_updater_command(app, command, args, options, std::move(reply));
                }};
}

}  // namespace quarrin::shell
