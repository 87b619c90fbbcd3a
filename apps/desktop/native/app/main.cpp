// The executable's entry and start-up: makes sure of descriptors 0 to 2, takes in the orphans of
// commands (a child subreaper) and makes itself non-dumpable, registers the shell's plugins, the
// setup hook and the command dispatcher, has the compiled-in application context built on a
// thread of its own with an 8 MiB stack, and runs the shell until its window closes; then it ends
// the tree of every call that still runs, stops the runtime's workers and waits for them before
// the static objects are destroyed.
#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "app/setup_app.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"
#include "config/app_context.hpp"
#include "config/embedded_assets.hpp"
#include "shell/shell.hpp"
#include "tools/process.hpp"

namespace quarrin {
namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
// How long the end of the program waits for work that is still running (a task's step, a
// request) before it leaves without running the static destructors.
constexpr auto kShutdownGrace = std::chrono::seconds(3);

struct ContextJob {
  std::optional<shell::AppContext> context;
  bool panicked = false;
};

void* build_context_thread(void* raw) {
  auto* job = static_cast<ContextJob*>(raw);
  try {
    job->context.emplace(shell::build_app_context(shell::embedded_asset_table()));
  } catch (...) {
    job->panicked = true;
  }
  return nullptr;
}

// The application context, built on its own thread whose stack is 8 MiB; `run` waits for it.
shell::AppContext build_context_on_own_thread() {
  ContextJob job;
  pthread_attr_t attributes;
  if (int error = pthread_attr_init(&attributes); error != 0) {
    fatal("unable to create thread with 8MiB stack: " + os_error(error).message);
  }
  int error = pthread_attr_setstacksize(&attributes, kContextStackBytes);
  pthread_t thread;
  if (error == 0) error = pthread_create(&thread, &attributes, build_context_thread, &job);
  pthread_attr_destroy(&attributes);
  if (error != 0) fatal("unable to create thread with 8MiB stack: " + os_error(error).message);
  pthread_join(thread, nullptr);
  if (job.panicked || !job.context) fatal("the generated application context panicked during creation");
  return std::move(*job.context);
}

}  // namespace

void run(int argc, char** argv) {
  shell::Builder builder = program_builder();
  shell::AppContext context = build_context_on_own_thread();

  auto ran = shell::run(std::move(builder), std::move(context), argc, argv);
  if (!ran) fatal("error while running Quarrin: " + ran.error().message);
}

int app_main(int argc, char** argv) {
  // Before any file is opened: a closed standard stream must not lend its number to the store.
  ensure_standard_descriptors();
  // Whatever a command leaves when its supervisor is killed comes here, to be ended.
  become_child_subreaper();
  // No command (a process of the same user) may open this program's descriptors through /proc,
  // read its memory or trace it; the processes it starts are dumpable again after their exec.
  become_non_dumpable();
  try {
    run(argc, argv);
  } catch (const std::exception& e) {
    fatal(std::string("error while running Quarrin: ") + e.what());
  } catch (...) {
    fatal("error while running Quarrin");
  }
  // Every call that still runs ends with its whole tree before the program goes.
  end_all_processes();
  if (!runtime::shutdown(kShutdownGrace)) {
    // A worker still runs and may use static objects: leave without destroying them.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}

}  // namespace quarrin

int main(int argc, char** argv) { return quarrin::app_main(argc, argv); }
