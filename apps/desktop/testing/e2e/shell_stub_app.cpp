// A stand-in program over the real window host, for the shell's own end-to-end test: the four
// plugins, a setup hook that fails on request, and these commands: list_projects ([]),
// emit_test_event (emits "e2e-event" from a worker thread, then replies), emit_burst, emit_texts
// (emits payload texts as they stand), echo (answers its arguments), ordered (answers, emits and
// sends on a channel texts whose keys are not in byte order), hold_channel and release_channels
// (keep a channel of the calling page, and later send on every kept one from a worker thread,
// replying once all is sent), hold (keeps the main loop nested, as an open folder picker does,
// until a file exists), print_lines (runs `seq` and emits each line it prints as
// "command-output") and print_long_lines (emits long lines as "command-output" from a worker
// thread, each waiting for room towards the page, as the shell tool's lines do).
// QUARRIN_STUB_UPDATER_ENDPOINT and QUARRIN_STUB_UPDATER_PUBKEY,
// read here and not by the shell, point the updater at a test's release server and key, and
// QUARRIN_STUB_UPDATER_CA at the test authority that server's certificate chains to.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/json_writer.hpp"
#include "config/app_context.hpp"
#include "config/embedded_assets.hpp"
#include "shell/command_route.hpp"
#include "shell/plugins.hpp"
#include "shell/shell.hpp"

using namespace quarrin;

int main(int argc, char** argv) {
  // The channels kept by hold_channel until release_channels.
  std::mutex held_mutex;
  std::vector<Json> held_channels;
  shell::UpdaterTrust trust;
  if (const char* ca_file = std::getenv("QUARRIN_STUB_UPDATER_CA")) trust.ca_file = ca_file;
  shell::Builder builder;
  builder.plugin(shell::dialog_plugin())
      .plugin(shell::opener_plugin())
      .plugin(shell::process_plugin())
      .plugin(shell::updater_plugin(trust));
  // QUARRIN_STUB_FAIL_SETUP=<text> makes the setup hook fail with that text.
  builder.setup([](shell::App&) -> Result<void> {
    if (const char* text = std::getenv("QUARRIN_STUB_FAIL_SETUP")) return fail(text);
    return {};
  });
  builder.invoke_handler([&held_mutex, &held_channels](shell::App& app, shell::CommandCall call, shell::Reply reply) {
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
    } else if (call.command == "ordered") {
      static const std::string kText = R"({"z":1,"a":{"y":[2,{"c":3,"b":null}],"x":"\u00e9"},"id":"7"})";
      auto channel = call.args.value("channel", Json());
      shell::tag_channels(channel, call.page);
      std::thread([&app, reply, channel] {
        (void)app.emit("e2e-ordered", kText);
        (void)app.send_channel_message(channel, kText);
        reply(kText);
      }).detach();
    } else if (call.command == "hold_channel") {
      auto channel = call.args.value("channel", Json());
      shell::tag_channels(channel, call.page);
      {
        std::lock_guard lock(held_mutex);
        held_channels.push_back(std::move(channel));
      }
      reply(std::string("null"));
    } else if (call.command == "release_channels") {
      // The reply goes out after the messages, through the same queue: once the page has it,
      // every message sent here has reached the page or was dropped.
      std::vector<Json> channels;
      {
        std::lock_guard lock(held_mutex);
        channels.swap(held_channels);
      }
      std::thread([&app, reply, channels] {
        for (const auto& channel : channels) (void)app.send_channel_message(channel, R"({"stale":true})");
        reply(std::to_string(channels.size()));
      }).detach();
    } else if (call.command == "print_lines") {
      long count = call.args.value("count", 0L);
      std::string event = call.args.value("event", std::string("command-output"));
      std::thread([&app, reply, count, event] {
        std::string command = "seq 1 " + std::to_string(count);
        FILE* out = ::popen(command.c_str(), "r");
        if (!out) return reply(fail("cannot run seq"));
        char line[64];
        while (std::fgets(line, sizeof line, out)) {
          std::string text(line);
          if (!text.empty() && text.back() == '\n') text.pop_back();
          (void)app.emit(event, R"({"taskId":"t","stream":"stdout","line":")" + text + "\"}");
        }
        ::pclose(out);
        reply(std::string("null"));
      }).detach();
    } else if (call.command == "hold") {
      // Keeps the main loop nested in turns of the stand-in picker (each
      // QUARRIN_AUTOMATION_PICK_DELAY_MS long), as a folder picker that stays open does, until
      // the file `until` exists (ten minutes at most).
      std::string until = call.args.value("until", std::string());
      auto started = std::chrono::steady_clock::now();
      while (!until.empty() && !std::filesystem::exists(until) &&
             std::chrono::steady_clock::now() - started < std::chrono::minutes(10)) {
        (void)app.pick_folder("hold");
      }
      reply(std::string("null"));
    } else if (call.command == "emit_texts") {
      // Emits each of `texts` as it stands, as the payload of `event`, from a worker thread, then
      // answers what each emit returned (null, or its error).
      std::string event = call.args.value("event", std::string("e2e-texts"));
      auto texts = call.args.value("texts", std::vector<std::string>());
      std::thread([&app, reply, event, texts] {
        Json outcomes = Json::array();
        for (const auto& text : texts) {
          auto emitted = app.emit(event, text);
          outcomes.push_back(emitted ? Json() : Json(emitted.error().message));
        }
        reply(to_json_text(outcomes));
      }).detach();
    } else if (call.command == "print_long_lines") {
      // {count, bytes, kind}: `count` lines of `bytes` bytes, line n beginning with "n:" and
      // filled with plain letters ("letters"), JSON-like text ("json") or U+0001 ("control"),
      // which the payload writer escapes to six bytes each. Replies with the number of lines
      // emitted once the last one is queued, or the error that ended the flood.
      long count = call.args.value("count", 0L);
      std::size_t bytes = call.args.value("bytes", std::size_t{1} << 20);
      std::string kind = call.args.value("kind", std::string("letters"));
      std::thread([&app, reply, count, bytes, kind] {
        static const std::string kJsonLike = R"({"key": "value", "list": [1, 2.5, null, true], "nested": {"a": "\n"}} )";
        // The filling, made once: letters by their place in the line, the JSON-like text from
        // the line's head on.
        std::string filling(bytes, '\x01');
        for (std::size_t at = 0; at < bytes; ++at) {
          if (kind == "json") filling[at] = kJsonLike[at % kJsonLike.size()];
          if (kind == "letters") filling[at] = static_cast<char>('a' + at % 26);
        }
        long n = 0;
        for (; n < count; ++n) {
          std::string line = std::to_string(n) + ":";
          const std::size_t head = line.size();
          line.append(filling, kind == "json" ? 0 : head, bytes - head);
          std::string payload;
          ObjectWriter(payload).text("line", line).text("stream", "stdout").text("taskId", "t").finish();
          auto emitted = app.emit("command-output", std::move(payload));
          if (!emitted) return reply(fail(emitted.error().message + " after " + std::to_string(n) + " lines"));
        }
        reply(std::to_string(n));
      }).detach();
    } else if (call.command == "echo") {
      reply(to_json_text(call.args));
    } else {
      reply(fail("Command " + call.command + " not found"));
    }
  });
  auto context = shell::build_app_context(shell::embedded_asset_table());
  if (const char* endpoint = std::getenv("QUARRIN_STUB_UPDATER_ENDPOINT")) {
    context.plugins["updater"]["endpoints"] = Json::array({endpoint});
  }
  if (const char* pubkey = std::getenv("QUARRIN_STUB_UPDATER_PUBKEY")) context.plugins["updater"]["pubkey"] = pubkey;
  auto ran = shell::run(std::move(builder), std::move(context), argc, argv);
  if (!ran) fatal("error while running Quarrin: " + ran.error().message);
  return 0;
}
