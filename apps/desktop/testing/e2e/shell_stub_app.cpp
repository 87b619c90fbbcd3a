// A stand-in program over the real window host, for the shell's own end-to-end test: the four
// plugins, a setup hook that fails on request, and four commands: list_projects ([]), emit_test_event
// (emits "e2e-event" from a worker thread, then replies), emit_burst and echo (answers its arguments).
#include <cstdlib>
#include <thread>

#include "base/error.hpp"
#include "base/json_writer.hpp"
#include "config/app_context.hpp"
#include "config/embedded_assets.hpp"
#include "shell/plugins.hpp"
#include "shell/shell.hpp"

using namespace quarrin;

int main(int argc, char** argv) {
  shell::Builder builder;
  builder.plugin(shell::dialog_plugin())
      .plugin(shell::opener_plugin())
      .plugin(shell::process_plugin())
      .plugin(shell::updater_plugin());
  // QUARRIN_STUB_FAIL_SETUP=<text> makes the setup hook fail with that text.
  builder.setup([](shell::App&) -> Result<void> {
    if (const char* text = std::getenv("QUARRIN_STUB_FAIL_SETUP")) return fail(text);
    return {};
  });
  builder.invoke_handler([](shell::App& app, shell::CommandCall call, shell::Reply reply) {
    if (call.command == "list_projects") {
      reply(std::string("[]"));
    } else if (call.command == "emit_test_event") {
      std::thread([&app, reply, args = call.args] {
        auto emitted = app.emit("e2e-event", to_json_text(args));
        reply(emitted ? Result<std::string>(std::string("null")) : Result<std::string>(fail(emitted.error())));
      }).detach();
    } else if (call.command == "emit_burst") {
      // Emits {"n": 0..count-1} from a worker thread, then replies: the page must see them in
      // order, all before the reply.
      int count = call.args.value("count", 0);
      std::thread([&app, reply, count] {
        for (int n = 0; n < count; ++n) (void)app.emit("e2e-burst", "{\"n\":" + std::to_string(n) + "}");
        reply(std::string("null"));
      }).detach();
    } else if (call.command == "echo") {
      reply(to_json_text(call.args));
    } else {
      reply(fail("Command " + call.command + " not found"));
    }
  });
  auto ran = shell::run(std::move(builder), shell::build_app_context(shell::embedded_asset_table()), argc, argv);
  if (!ran) fatal("error while running Quarrin: " + ran.error().message);
  return 0;
}
