// Start-up of the shared state: data folder, database, service state, task registry.
#include "app/setup_app.hpp"

#include <chrono>
#include <memory>

#include "app/app_state.hpp"
#include "app/dispatcher.hpp"
#include "auth/service_state.hpp"
#include "db/database.hpp"
#include "shell/plugins.hpp"
#include "task_registry/task_registry.hpp"

namespace quarrin {

Result<void> setup_app(shell::App& app) {
  auto data_dir = app.app_data_dir();
  if (!data_dir) return fail(std::move(data_dir.error()));

  // open_database creates the missing folders (private to the user) and the file.
  auto database = open_database(*data_dir / kDatabaseFileName);
  if (!database) return fail(std::move(database.error()));

  auto service = std::make_shared<ServiceState>(*database, std::chrono::seconds(30));
  auto registry = std::make_shared<TaskRegistry>();
  app.manage(std::make_shared<AppState>(AppState{*database, std::move(service), std::move(registry)}));
  return {};
}

shell::Builder program_builder() {
  shell::Builder builder;
  builder.plugin(shell::dialog_plugin())
      .plugin(shell::opener_plugin())
      .plugin(shell::process_plugin())
      .plugin(shell::updater_plugin());
  builder.setup(setup_app).invoke_handler(command_handler());
  return builder;
}

}  // namespace quarrin
