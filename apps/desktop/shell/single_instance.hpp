// One running program per data folder. The first start registers an application id made of the
// program's identifier and its data folder on the session bus; a later start with the same
// folder finds that id taken, asks the running program to bring its window to the front and ends
// without opening anything of its own. Starts with other data folders (another user's, a test's)
// run side by side. Without a session bus nothing is registered, and the store's own lock is what
// keeps a second program away from the data.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace quarrin::shell {

// The application id for `data_dir`: the identifier, then ".d" and sixteen hexadecimal digits of a
// hash of the folder's path (made absolute and normal, with the links of its existing part
// resolved), so that every way of naming one folder gives one id.
std::string instance_id(std::string_view identifier, const std::filesystem::path& data_dir);

enum class InstanceRole {
  first,            // this program holds the id; `on_activate` runs on the main loop at each later start
  already_running,  // another program holds it and was asked to show its window
  unregistered,     // no session bus, or no usable id: this program runs on its own
};

// Registers this program under instance_id(identifier, data_dir) and keeps the registration
// until the process ends. Call before the window is made, on the thread that runs the main loop.
InstanceRole claim_single_instance(std::string_view identifier, const std::filesystem::path& data_dir,
                                   std::function<void()> on_activate);

}  // namespace quarrin::shell
