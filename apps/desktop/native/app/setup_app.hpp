// The setup hook: builds the shared AppState once the window exists, before any command is
// served. Any failure ends start-up (the shell turns it into its fatal message).
#pragma once

#include <filesystem>

#include "base/error.hpp"
#include "shell/shell.hpp"

namespace quarrin {

inline constexpr const char* kDatabaseFileName = "quarrin.db";

// Resolves the per-user data folder, opens (creating when missing) quarrin.db there, builds the
// ServiceState (HTTP client with a 30-second timeout) and an empty TaskRegistry, and registers
// the AppState with the application. The first failing step's error is returned unchanged.
Result<void> setup_app(shell::App& app);

// The program's shell builder: the four plugins (dialog, opener, process, updater), setup_app
// and the command dispatcher. The executable runs it; the start benchmark runs it too.
shell::Builder program_builder();

}  // namespace quarrin
