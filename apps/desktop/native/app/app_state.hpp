// The one shared application state that every command receives: the store, the account client's
// state and the task registry, as shared handles in that order. Built once by setup_app and
// registered with the shell as managed state; it lives until the process ends.
#pragma once

#include <memory>

#include "auth/service_state.hpp"
#include "db/database.hpp"
#include "task_registry/task_registry.hpp"

namespace quarrin {

struct AppState {
  std::shared_ptr<Database> database;
  std::shared_ptr<ServiceState> service;  // holds a second handle of the same Database
  std::shared_ptr<TaskRegistry> registry;
};

}  // namespace quarrin
