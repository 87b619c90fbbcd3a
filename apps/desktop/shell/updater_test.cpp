// The updater against a stand-in release host on loopback, with a key pair made by the test:
// version precedence, the manifest cases of a check, progress messages in order, installs over a
// temporary "executable" (never the test binary), and installers that must be refused.
#include "shell/updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <utility>

#include "config/app_context.hpp"
#include "shell/headless_host.hpp"
#include "shell/plugins.hpp"
#include "testing/releases/release_host.hpp"
#include "testing/releases/signing.hpp"

namespace quarrin::shell {
namespace {

namespace fs = std::filesystem;
using quarrin::testing::ReleaseHost;
using quarrin::testing::TestKeyPair;

// The parent directories are created first so that serve() can place nested paths such as
// download/quarrin under the site root. The stream is a temporary, so it is flushed and closed at
// the end of this statement, before any request or read can see the file. Binary mode keeps the
// bytes exactly as given.
void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Reads the whole file byte for byte. A file that cannot be opened yields an empty string, so a
// comparison with "old build" fails as an assertion instead of throwing.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each pair must order strictly, in both directions. Numeric parts compare as numbers, not text,
// so 0.2.1 < 0.10.0. A pre-release sorts below its release. Pre-release identifiers compare field
// by field: numeric ones as numbers (beta.2 < beta.11), a shorter list below a longer one with the
// same prefix (alpha < alpha.1), and a numeric field below an alphanumeric one (alpha.1 <
// alpha.beta).
TEST(Updater, versions_compare_by_semantic_version_precedence) {
  struct Case {
    const char* older;
    const char* newer;
  };
  const Case cases[] = {
      {"0.2.1", "0.2.2"},         {"0.2.1", "0.3.0"},          {"0.2.1", "1.0.0"},
      {"0.2.1", "0.10.0"},        {"0.2.1-rc.1", "0.2.1"},     {"0.2.1", "0.3.0-beta.1"},
      {"1.0.0-alpha", "1.0.0-alpha.1"}, {"1.0.0-alpha.1", "1.0.0-alpha.beta"}, {"1.0.0-beta.2", "1.0.0-beta.11"},
  };
  for (const auto& c : cases) {
    auto older = parse_version(c.older);
    auto newer = parse_version(c.newer);
    ASSERT_TRUE(older && newer) << c.older << " / " << c.newer;
    // Checking both argument orders keeps a comparator that always answers the same sign from
    // passing.
    EXPECT_LT(compare_versions(*older, *newer), 0) << c.older << " < " << c.newer;
    EXPECT_GT(compare_versions(*newer, *older), 0) << c.newer << " > " << c.older;
  }
  // Build metadata after `+` takes no part in precedence: 0.2.1 and 0.2.1+linux.7 compare equal.
  auto plain = parse_version("0.2.1");
  auto with_build = parse_version("0.2.1+linux.7");
  ASSERT_TRUE(plain && with_build);
  EXPECT_EQ(compare_versions(*plain, *with_build), 0);
  // The rejected inputs cover an empty string, too few or too many parts, a leading letter, a
  // leading zero in a numeric part or in a numeric pre-release field, a non-numeric patch, and an
  // empty pre-release or build after its separator. The message quotes the input verbatim between
  // backticks.
  for (const char* bad : {"", "0.2", "0.2.1.0", "v0.2.1", "01.2.3", "0.2.x", "0.2.1-", "0.2.1-01", "0.2.1+"}) {
    auto parsed = parse_version(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().message, "`" + std::string(bad) + "` is not a semantic version");
  }
}

// A headless host that runs `during` once, on the download's own thread, as the first message of
// a download goes out: whatever the page does while the installer is on its way.
class InterruptibleHost : public HeadlessHost {
 public:
  using HeadlessHost::HeadlessHost;
  // A one-shot hook. Tests that set it check afterwards that it is null, which shows that the
  // download sent at least one message.
  std::function<void()> during;

  // std::exchange clears `during` before running it, so only the first message of a download
  // triggers the hook, and anything the hook itself sends passes straight through. The hook runs
  // before the message is forwarded, so it acts before the message is recorded.
  Result<void> send_channel_message(const nlohmann::json& channel, std::string message_json) override {
    if (auto run = std::exchange(during, nullptr)) run();
    return HeadlessHost::send_channel_message(channel, std::move(message_json));
  }
};

// Each test gets a directory of its own, named by process id and test name, so separate tests and
// parallel runs share no files. In it an HTTPS release host serves root_/site, and options_ points
// the updater at that host, its certificate authority and the fixture's key.
class UpdaterHost : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("quarrin-updater-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears whatever an earlier run with the same process id and test name left behind.
    fs::remove_all(root_);
    fs::create_directories(root_ / "site");
    fs::create_directories(root_ / "bin");
    // start_https yields null when the host cannot start; the assertion then stops the test before
    // any option refers to it.
    host_ = ReleaseHost::start_https(root_ / "site", root_ / "tls");
    ASSERT_TRUE(host_) << "the release host did not start (are node and openssl on PATH?)";
    // The CA file makes the host's test certificate trusted. The key pair is made per test. Every
    // "newer" case in this file is judged against current version 0.2.1.
    options_.endpoint = host_->url("/releases/latest.json");
    options_.ca_file = host_->ca_file();
    options_.pubkey = keys_.pubkey_setting();
    options_.current_version = "0.2.1";
    // A stand-in for the running executable: installs go here, never over the test binary.
    executable_ = root_ / "bin" / "quarrin";
    // "old build" is the content that tests expect to find after any refused install. Mode 0755 is
    // what the install test expects to see carried over to the new file.
    write_file(executable_, "old build");
    fs::permissions(executable_, fs::perms(0755));
    options_.executable = executable_;
  }
  // The host is stopped before its site directory is removed, so it no longer serves from files
  // that are being deleted.
  void TearDown() override {
    host_.reset();
    fs::remove_all(root_);
  }

  // Maps a URL path to a file under the site root by dropping its leading character. For example,
  // "/download/quarrin" becomes root_/site/download/quarrin, so the path must start with a slash.
  void serve(const std::string& path, std::string_view body) { write_file(root_ / "site" / path.substr(1), body); }
  // Writes routes.json for the release host. Each call replaces all earlier routes, and an empty
  // object restores plain serving.
  void route(const nlohmann::json& routes) { write_file(root_ / "site" / "routes.json", routes.dump()); }

  // A manifest of `version` whose linux installer is /download/quarrin, signed with `signature`.
  void publish(const std::string& version, std::string_view installer, const std::string& signature) {
    // Serves both files. The manifest's platforms entry is keyed by release_target(), so a check
    // from this build finds its installer there.
    serve("/download/quarrin", installer);
    nlohmann::json manifest = {
        {"version", version},
        {"notes", "Faster start"},
        {"pub_date", "2026-12-01T10:00:00Z"},
        {"platforms",
         {{release_target(), {{"url", host_->url("/download/quarrin")}, {"signature", signature}}}}}};
    serve("/releases/latest.json", manifest.dump());
  }

  // The context with this fixture's endpoint and key in the updater's section.
  std::shared_ptr<AppContext> plugin_context() const {
    // The context starts from an empty asset table. The updater section is then filled in as the
    // plugin reads it: the endpoint as a one-element array, and the public key.
    auto context = std::make_shared<AppContext>(build_app_context(AssetTable{}));
    context->plugins["updater"]["endpoints"] = nlohmann::json::array({options_.endpoint});
    context->plugins["updater"]["pubkey"] = options_.pubkey;
    return context;
  }

  // A host with the registered plugins and `context`, whose grant admits what the page may call;
  // its updater trusts the test authority of this fixture's release host.
  std::unique_ptr<HeadlessHost> plugin_host(const std::shared_ptr<AppContext>& context) const {
    Builder builder;
    // The updater plugin is given the fixture's CA file through UpdaterTrust; the process plugin
    // is registered beside it.
    builder.plugin(process_plugin()).plugin(updater_plugin(UpdaterTrust{options_.ca_file}));
    auto host = std::make_unique<HeadlessHost>(std::move(builder), "/tmp/quarrin-updater-data");
    host->set_context(context);
    // The grant captures the shared context, so permissions are read at each call rather than when
    // the host is built.
    host->set_plugin_grant([context](std::string_view command) {
      return plugin_command_admitted(context->permissions, command, CallOrigin{});
    });
    return host;
  }

  // Turns the callback-style run_updater_command into a blocking result. The callback fulfils the
  // promise, and a wait of at most 30 s turns a missing reply into a failure instead of a hung
  // test.
  Result<std::string> call(const std::string& command, nlohmann::json args) {
    std::promise<Result<std::string>> done;
    auto answer = done.get_future();
    run_updater_command(app_, command, args, options_, [&done](Result<std::string> result) {
      done.set_value(std::move(result));
    });
    if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return fail("no reply in 30 s");
    return answer.get();
  }

  // The rid of a check that must find an update.
  std::uint64_t check_finds_update() {
    // A failed or null check records a test failure and returns 0, so the test goes on and fails
    // at its later assertions instead of aborting here.
    auto found = call("check", {{"timeout", 15000}});
    EXPECT_TRUE(found) << found.error().message;
    if (!found) return 0;
    auto value = nlohmann::json::parse(*found);
    EXPECT_TRUE(value.is_object()) << *found;
    return value.is_object() ? value.at("rid").get<std::uint64_t>() : 0;
  }

  std::vector<std::string> bin_files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root_ / "bin")) names.push_back(entry.path().filename());
    return names;
  }

  fs::path root_;
  fs::path executable_;
  std::unique_ptr<ReleaseHost> host_;
  // A fresh key pair for each test; the fixture signs with it and configures its public key.
  TestKeyPair keys_ = TestKeyPair::make();
  UpdaterOptions options_;
  // A host with no plugins, through which run_updater_command sends channel messages and whose
  // resource table holds the update handles.
  InterruptibleHost app_{Builder{}, "/tmp/quarrin-updater-data"};
};

// Calls check_for_update directly, once per case. A null manifest serves `raw` verbatim; a null
// route leaves plain serving.
TEST_F(UpdaterHost, check_answers_a_newer_release_or_nothing) {
  const std::string target = release_target();
  const std::string signature = keys_.sign("installer");
  struct Case {
    const char* name;
    nlohmann::json manifest;  // null: served as `raw` below
    std::string raw;
    nlohmann::json route;
    std::string expect;  // "null", the version found, or "error:" + the error text
  };
  // Only a strictly newer version is offered, so 0.2.0 and 0.2.1 both answer null. The older, same
  // and not-a-version cases carry the placeholders "u" and "s", which shows the version is judged
  // before the url and signature. Top-level url and signature serve when there is no platforms
  // map. A missing platform is an error, not null.
  const Case cases[] = {
      {"no update (204)", nullptr, "", {{"status", 204}}, "null"},
      {"server error", nullptr, "oops", {{"status", 500}, {"body", "oops"}},
       "error:the update check failed: the release server answered with status 500"},
      {"older release", {{"version", "0.2.0"}, {"url", "u"}, {"signature", "s"}}, "", nullptr, "null"},
      {"same release", {{"version", "0.2.1"}, {"url", "u"}, {"signature", "s"}}, "", nullptr, "null"},
      {"newer release for this target",
       {{"version", "0.10.0"}, {"platforms", {{target, {{"url", "http://h/q"}, {"signature", signature}}}}}},
       "", nullptr, "0.10.0"},
      {"top-level url and signature", {{"version", "0.3.0"}, {"url", "http://h/q"}, {"signature", signature}}, "",
       nullptr, "0.3.0"},
      {"missing platform",
       {{"version", "0.3.0"}, {"platforms", {{"windows-x86_64", {{"url", "http://h/q"}, {"signature", "s"}}}}}}, "",
       nullptr, "error:the release 0.3.0 has no installer for " + target},
      {"no signature", {{"version", "0.3.0"}, {"url", "http://h/q"}}, "", nullptr,
       "error:the release manifest names no `signature` for the installer of " + target},
      {"not a version", {{"version", "0.3"}, {"url", "u"}, {"signature", "s"}}, "", nullptr,
       "error:the release manifest's version `0.3` is not a semantic version"},
      {"not JSON", nullptr, "<html>", nullptr, "error:the release manifest is not a JSON object"},
  };
  for (const auto& c : cases) {
    // Each case rewrites both the manifest and the routes, so nothing carries over from the
    // previous case.
    serve("/releases/latest.json", c.manifest.is_null() ? c.raw : c.manifest.dump());
    route(c.route.is_null() ? nlohmann::json::object() : nlohmann::json{{"/releases/latest.json", c.route}});
    auto found = check_for_update(options_, std::chrono::milliseconds(10000));
    // substr(6) strips "error:", which is six characters long.
    if (c.expect.starts_with("error:")) {
      ASSERT_FALSE(found) << c.name;
      EXPECT_EQ(found.error().message, c.expect.substr(6)) << c.name;
    } else if (c.expect == "null") {
      ASSERT_TRUE(found) << c.name << ": " << found.error().message;
      // Success with an empty optional inside means the check found no update.
      EXPECT_FALSE(found->has_value()) << c.name;
    } else {
      // When the check succeeded without an update, the message prints "null"; when it failed, it
      // prints the error.
      ASSERT_TRUE(found && found->has_value()) << c.name << ": " << (found ? "null" : found.error().message);
      EXPECT_EQ((*found)->version, c.expect) << c.name;
      EXPECT_EQ((*found)->url, "http://h/q") << c.name;
      EXPECT_EQ((*found)->signature, signature) << c.name;
    }
  }
}

// The reply maps notes to body, pub_date to date, and the whole manifest to rawJson, beside the
// rid of a new handle.
TEST_F(UpdaterHost, check_command_answers_the_metadata_and_a_handle_within_its_time_out) {
  publish("0.3.0", "new build", keys_.sign("new build"));
  auto found = call("check", {{"timeout", 15000}});
  ASSERT_TRUE(found) << found.error().message;
  auto value = nlohmann::json::parse(*found);
  EXPECT_TRUE(value.at("rid").is_number_unsigned());
  EXPECT_EQ(value.at("version"), "0.3.0");
  EXPECT_EQ(value.at("currentVersion"), "0.2.1");
  EXPECT_EQ(value.at("body"), "Faster start");
  EXPECT_EQ(value.at("date"), "2026-12-01T10:00:00Z");
  EXPECT_EQ(value.at("rawJson").at("version"), "0.3.0");

  // The host delays the manifest by 3000 ms while the command allows 300 ms, so the check must
  // fail with its own time-out text naming 300.
  route({{"/releases/latest.json", {{"delayMs", 3000}}}});
  auto slow = call("check", {{"timeout", 300}});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message, "the update check timed out after 300 ms");
}

// One case announces a Content-Length and one is served chunked without a size. The installer is
// over 50000 bytes, so it arrives as more than one piece, and the case name makes the two
// installers differ. Its signature uses the prehashed form.
TEST_F(UpdaterHost, download_and_install_streams_progress_then_replaces_the_executable) {
  struct Case {
    const char* name;
    bool chunked;
  };
  for (const Case& c : {Case{"announced size", false}, Case{"chunked, no size", true}}) {
    std::string installer = "#!/bin/sh\necho new\n" + std::string(50000, 'x') + c.name;
    publish("0.3.0", installer, keys_.sign(installer, {.prehashed = true}));
    route(c.chunked ? nlohmann::json{{"/download/quarrin", {{"chunked", true}}}} : nlohmann::json::object());
    // Messages from the earlier iteration are skipped by position, counted before this one starts.
    auto before = app_.channel_messages().size();
    auto rid = check_finds_update();
    auto done = call("download_and_install", {{"onEvent", "__CHANNEL__:7@0"}, {"rid", rid}, {"timeout", 600000}});
    ASSERT_TRUE(done) << c.name << ": " << done.error().message;
    EXPECT_EQ(*done, "null");

    // The new file has the installer's bytes, keeps mode 0755, leaves no temporary file, and
    // restart_executable resolves to the installed path.
    EXPECT_EQ(read_file(executable_), installer) << c.name;
    EXPECT_EQ(fs::status(executable_).permissions(), fs::perms(0755)) << c.name;
    EXPECT_EQ(bin_files(), std::vector<std::string>{"quarrin"}) << c.name << ": no temporary file is left";
    EXPECT_EQ(restart_executable(), fs::canonical(executable_));

    auto messages = app_.channel_messages();
    messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(before));
    // In order: Started, at least two Progress messages, then Finished; every message goes to
    // channel 7.
    ASSERT_GE(messages.size(), 4u) << c.name;  // Started, at least two pieces, Finished
    for (const auto& [channel, text] : messages) EXPECT_EQ(channel, 7u);
    auto started = nlohmann::json::parse(messages.front().second);
    EXPECT_EQ(started.at("event"), "Started") << c.name;
    if (c.chunked) {
      // Without an announced size, Started carries no contentLength at all rather than a zero.
      EXPECT_FALSE(started.at("data").contains("contentLength")) << messages.front().second;
    } else {
      EXPECT_EQ(started.at("data").at("contentLength"), installer.size()) << c.name;
    }
    EXPECT_EQ(messages.back().second, R"({"event":"Finished"})") << c.name;
    std::uint64_t received = 0;
    // The chunk lengths must add up to the whole installer. For "announced size" that is 19 script
    // bytes + 50000 + 14 name bytes = 50033.
    for (std::size_t i = 1; i + 1 < messages.size(); ++i) {
      auto progress = nlohmann::json::parse(messages[i].second);
      ASSERT_EQ(progress.at("event"), "Progress") << c.name << " message " << i;
      received += progress.at("data").at("chunkLength").get<std::uint64_t>();
    }
    EXPECT_EQ(received, installer.size()) << c.name;
  }
}

// Each case publishes an installer with a signature that must be refused; the executable stays
// "old build" and no file is added.
TEST_F(UpdaterHost, installers_that_do_not_verify_are_never_installed) {
  const std::string installer = "#!/bin/sh\necho new\n";
  auto stranger = TestKeyPair::make();
  // Flipping every bit of the first byte makes an id that surely differs from the fixture key's.
  // `claimed` is a copy of keys_ with that id, used only to format the expected hex.
  auto other_id = keys_.key_id;
  other_id[0] ^= 0xff;
  auto claimed = keys_;
  claimed.key_id = other_id;
  struct Case {
    const char* name;
    std::string served;
    std::string signature;
    std::string error;
  };
  const Case cases[] = {
      {"tampered installer", installer + "rm -rf ~\n", keys_.sign(installer),
       "the update's signature does not match the downloaded installer"},
      {"wrong key id", installer, keys_.sign(installer, {.claimed_key_id = &other_id}),
       "the update was signed with another key (key id " + claimed.key_id_hex() + ", expected " +
           keys_.key_id_hex() + ")"},
      {"another key", installer, stranger.sign(installer),
       "the update was signed with another key (key id " + stranger.key_id_hex() + ", expected " +
           keys_.key_id_hex() + ")"},
      {"no signature file", installer, "aGVsbG8=",
       "the update's signature is not a valid minisign signature: expected four lines with an untrusted and a "
       "trusted comment"},
  };
  for (const auto& c : cases) {
    publish("0.3.0", c.served, c.signature);
    auto rid = check_finds_update();
    // Channel 3 is named only because the command requires onEvent; its messages are not checked
    // here.
    auto done = call("download_and_install", {{"onEvent", "__CHANNEL__:3"}, {"rid", rid}, {"timeout", 600000}});
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(done.error().message, c.error) << c.name;
    EXPECT_EQ(read_file(executable_), "old build") << c.name;
    EXPECT_EQ(bin_files(), std::vector<std::string>{"quarrin"}) << c.name;
    // Nothing unverified is kept for a later install either.
    auto later = call("install", {{"rid", rid}});
    ASSERT_FALSE(later) << c.name;
    EXPECT_EQ(later.error().message, "the update has not been downloaded yet") << c.name;
  }
}

// The handle must survive each failure below: the same rid is used after the time-out and the 404,
// and it still downloads and installs.
TEST_F(UpdaterHost, download_then_install_as_two_commands_and_their_failures) {
  const std::string installer = "#!/bin/sh\necho two steps\n";
  publish("0.4.0", installer, keys_.sign(installer));
  auto rid = check_finds_update();

  auto early = call("install", {{"rid", rid}});
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message, "the update has not been downloaded yet");
  // 999999 is a rid the check did not hand out.
  auto unknown = call("download", {{"onEvent", "__CHANNEL__:1"}, {"rid", 999999}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "the update handle 999999 is unknown or was released");
  // onEvent is required even when the caller wants no progress.
  auto no_channel = call("download", {{"rid", rid}});
  ASSERT_FALSE(no_channel);
  EXPECT_EQ(no_channel.error().message, "command download missing required key onEvent");

  route({{"/download/quarrin", {{"delayMs", 3000}}}});
  auto slow = call("download", {{"onEvent", "__CHANNEL__:1"}, {"rid", rid}, {"timeout", 300}});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message, "the download of the update timed out after 300 ms");
  route({{"/download/quarrin", {{"status", 404}, {"body", "gone"}}}});
  auto gone = call("download", {{"onEvent", "__CHANNEL__:1"}, {"rid", rid}});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "the download of the update failed: the server answered with status 404");
  // A failed download leaves the executable untouched.
  EXPECT_EQ(read_file(executable_), "old build");

  // An empty route set restores plain serving for the final download.
  route(nlohmann::json::object());
  auto downloaded = call("download", {{"onEvent", "__CHANNEL__:1"}, {"rid", rid}});
  ASSERT_TRUE(downloaded) << downloaded.error().message;
  EXPECT_EQ(read_file(executable_), "old build") << "a download alone installs nothing";
  auto installed = call("install", {{"rid", rid}});
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(read_file(executable_), installer);
}

// Through the registered plugin and the grant, as the page calls it: the configured endpoint, key
// and version are used, and a key that is not a minisign key offers nothing. (Only the check: the
// plugin installs over the running executable.)
TEST_F(UpdaterHost, the_plugin_checks_with_the_configured_endpoint_key_and_version) {
  // Goes through the host's invoke and grant rather than run_updater_command, so the endpoint and
  // key come from the context set up by plugin_context.
  publish("0.3.0", "new build", keys_.sign("new build"));
  auto context = plugin_context();
  auto hosted = plugin_host(context);
  HeadlessHost& host = *hosted;
  auto found = host.invoke("plugin:updater|check", {{"timeout", 15000}});
  ASSERT_TRUE(found) << found.error().message;
  auto value = nlohmann::json::parse(*found);
  EXPECT_EQ(value.at("version"), "0.3.0");
  EXPECT_EQ(value.at("currentVersion"), "0.2.1");

  // The host holds the shared context, so this change takes effect at the next call. The key line
  // decodes to no Ed25519 key, and the check refuses before any request is offered.
  context->plugins["updater"]["pubkey"] = quarrin::testing::base64("untrusted comment: none\nAAAA\n");
  auto refused = host.invoke("plugin:updater|check", {{"timeout", 15000}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "the updater's public key is not a valid minisign public key: the key line does not hold an Ed25519 key");
}

// The update dialog closes its handle through the shell's resource table, as every resource of
// the page: the close answers null, and the handle (with any installer it downloaded) is gone.
TEST_F(UpdaterHost, a_handle_closed_through_the_resource_table_is_released) {
  // Each case checks, downloads, closes the handle through the resources plugin, and then tries
  // `command` on the closed rid.
  const std::string installer = "#!/bin/sh\necho closed\n";
  publish("0.3.0", installer, keys_.sign(installer));
  auto context = plugin_context();
  auto hosted = plugin_host(context);
  HeadlessHost& host = *hosted;
  struct Case {
    const char* name;
    const char* command;
  };
  for (const Case& c : {Case{"download", "plugin:updater|download"},
                        Case{"download and install", "plugin:updater|download_and_install"},
                        Case{"install", "plugin:updater|install"}}) {
    auto found = host.invoke("plugin:updater|check", {{"timeout", 15000}});
    ASSERT_TRUE(found) << c.name << ": " << found.error().message;
    auto rid = nlohmann::json::parse(*found).at("rid").get<std::uint64_t>();
    // Downloaded first, so that the handle holds an installer when it is closed.
    auto downloaded = host.invoke("plugin:updater|download", {{"onEvent", "__CHANNEL__:2"}, {"rid", rid}});
    ASSERT_TRUE(downloaded) << c.name << ": " << downloaded.error().message;

    // The close answers null and leaves the table empty, so the downloaded installer went with the
    // handle.
    auto closed = host.invoke("plugin:resources|close", {{"rid", rid}});
    ASSERT_TRUE(closed) << c.name << ": " << closed.error().message;
    EXPECT_EQ(*closed, "null") << c.name;
    EXPECT_EQ(host.resources().size(), 0u) << c.name;
    auto after = host.invoke(c.command, {{"onEvent", "__CHANNEL__:2"}, {"rid", rid}, {"timeout", 15000}});
    ASSERT_FALSE(after) << c.name;
    EXPECT_EQ(after.error().message, "the update handle " + std::to_string(rid) + " is unknown or was released")
        << c.name;
    // A second close of the same rid is refused by the resource table itself, with its own
    // message.
    auto again = host.invoke("plugin:resources|close", {{"rid", rid}});
    ASSERT_FALSE(again) << c.name;
    EXPECT_EQ(again.error().message, "resource id " + std::to_string(rid) + " is invalid") << c.name;
  }
  // Some other resource of the shell under a rid is no update handle.
  auto other = host.resources().add(std::string("not an update"));
  auto wrong = host.invoke("plugin:updater|install", {{"rid", other}});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "the update handle " + std::to_string(other) + " is unknown or was released");
}

// A handle that the page closes, or that newer resources push out of the table, while its
// installer is still downloading: the download's installer is not kept and not installed, and the
// command answers as for any released handle.
TEST_F(UpdaterHost, a_handle_released_during_its_download_installs_nothing) {
  // The hook acts on the download's thread as its first message goes out, that is, while the
  // installer is still on its way.
  const std::string installer = "#!/bin/sh\necho raced\n";
  publish("0.3.0", installer, keys_.sign(installer));
  struct Case {
    const char* name;
    const char* command;
    bool dropped;  // pushed out by newer resources rather than closed
  };
  const Case cases[] = {
      {"closed during download and install", "download_and_install", false},
      {"dropped during download and install", "download_and_install", true},
      {"closed during download", "download", false},
      {"dropped during download", "download", true},
  };
  for (const auto& c : cases) {
    auto rid = check_finds_update();
    // A closed handle goes through the table's close. A dropped one is pushed out by adding
    // kDefaultLimit new resources, enough to fill the table by that limit alone.
    app_.during = [this, rid, dropped = c.dropped] {
      if (!dropped) {
        auto closed = app_.resources().close(nlohmann::json{{"rid", rid}});
        EXPECT_TRUE(closed && *closed == "null");
        return;
      }
      for (std::size_t i = 0; i < ResourceTable::kDefaultLimit; ++i) app_.resources().add(std::make_shared<int>(0));
    };
    auto done = call(c.command, {{"onEvent", "__CHANNEL__:5@0"}, {"rid", rid}, {"timeout", 15000}});
    // A still-set hook means the download never sent a message, so the case tested nothing.
    EXPECT_FALSE(app_.during) << c.name << ": the download sent no message";
    EXPECT_FALSE(done) << c.name;
    if (!done) {
      EXPECT_EQ(done.error().message, "the update handle " + std::to_string(rid) + " is unknown or was released")
          << c.name;
    }
    EXPECT_EQ(read_file(executable_), "old build") << c.name;
    write_file(executable_, "old build");  // as it was, whatever this case did to it
    EXPECT_EQ(bin_files(), std::vector<std::string>{"quarrin"}) << c.name;
    // After release, install also reports the handle as unknown, not as undownloaded.
    auto later = call("install", {{"rid", rid}});
    ASSERT_FALSE(later) << c.name;
    EXPECT_EQ(later.error().message, "the update handle " + std::to_string(rid) + " is unknown or was released")
        << c.name;
  }
}

// No fixture and no host are needed: install_executable is called directly on a temporary
// directory.
TEST(Updater, install_keeps_the_target_when_it_cannot_be_replaced) {
  fs::path dir = fs::temp_directory_path() / ("quarrin-install-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // A missing target is refused with the OS error text, and its path is quoted in the message.
  auto missing = install_executable(dir / "absent", "new");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "cannot install the update over " + (dir / "absent").string() + ": No such file or directory (os error 2)");
  // A directory is refused as not a regular file.
  auto folder = install_executable(dir, "new");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, "cannot install the update over " + dir.string() + ": it is not a regular file");
  fs::remove_all(dir);
}


// Every request of the updater goes over HTTPS: the endpoint, the installer and whatever either
// redirects to. A plain host beside the fixture's HTTPS host serves the same newer release, so
// each refusal below is the updater's and not the host's; nothing is ever written.
TEST_F(UpdaterHost, only_https_is_used_for_the_endpoint_the_installer_and_every_redirect) {
  // The plain host serves the same site directory, so each URL below points at real content.
  auto plain = ReleaseHost::start_plain(root_ / "site");
  ASSERT_TRUE(plain) << "the plain release host did not start";
  const std::string installer = "#!/bin/sh\necho https only\n";
  const std::string signature = keys_.sign(installer);
  struct Case {
    const char* name;
    // Cases that leave the endpoint empty reach the plain host only through the installer URL or a
    // redirect.
    std::string endpoint;  // empty: the fixture's https endpoint
    std::string installer_url;
    nlohmann::json routes;
    std::string error;  // empty: installs
  };
  const std::string plain_manifest = plain->url("/releases/latest.json");
  const std::string plain_installer = plain->url("/download/quarrin");
  const Case cases[] = {
      {"http endpoint", plain_manifest, host_->url("/download/quarrin"), nlohmann::json::object(),
       "the update check failed: " + plain_manifest + " is not an https URL"},
      {"https endpoint that redirects to http", host_->url("/releases/moved.json"), host_->url("/download/quarrin"),
       {{"/releases/moved.json", {{"redirect", plain_manifest}}}},
       "the update check failed: the server redirected to " + plain_manifest + ", which is not an https URL"},
      {"https endpoint that redirects to http twice removed", host_->url("/releases/moved.json"),
       host_->url("/download/quarrin"),
       {{"/releases/moved.json", {{"redirect", "/releases/moved-again.json"}, {"status", 301}}},
        {"/releases/moved-again.json", {{"redirect", plain_manifest}, {"status", 307}}}},
       "the update check failed: the server redirected to " + plain_manifest + ", which is not an https URL"},
      {"http installer URL", "", plain_installer, nlohmann::json::object(),
       "the download of the update failed: " + plain_installer + " is not an https URL"},
      {"https installer URL that redirects to http", "", host_->url("/download/moved"),
       {{"/download/moved", {{"redirect", plain_installer}}}},
       "the download of the update failed: the server redirected to " + plain_installer +
           ", which is not an https URL"},
      {"file installer URL", "", "file://" + (root_ / "site" / "download" / "quarrin").string(), nlohmann::json::object(),
       "the download of the update failed: file://" + (root_ / "site" / "download" / "quarrin").string() +
           " is not an https URL"},
      {"installer URL without a scheme", "", plain_installer.substr(7), nlohmann::json::object(),
       "the download of the update failed: " + plain_installer.substr(7) + " is not an https URL"},
      {"https installer URL that redirects to HTTP in capitals", "", host_->url("/download/moved"),
       {{"/download/moved", {{"redirect", "HTTP" + plain_installer.substr(4)}}}},
       "the download of the update failed: the server redirected to " + plain_installer +
           ", which is not an https URL"},
      {"https installer URL that redirects within https", "", host_->url("/download/moved"),
       {{"/download/moved", {{"redirect", host_->url("/download/quarrin")}}}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve("/download/quarrin", installer);
    serve("/releases/latest.json",
          nlohmann::json{{"version", "0.3.0"}, {"url", c.installer_url}, {"signature", signature}}.dump());
    route(c.routes);
    options_.endpoint = c.endpoint.empty() ? host_->url("/releases/latest.json") : c.endpoint;
    // The check either fails with the case's error, or its rid goes to download_and_install, whose
    // result replaces `found`. Either way, one variable holds the outcome the case expects.
    auto found = call("check", {{"timeout", 15000}});
    if (found) {
      auto value = nlohmann::json::parse(*found);
      ASSERT_TRUE(value.is_object()) << *found;
      found = call("download_and_install",
                   {{"onEvent", "__CHANNEL__:9"}, {"rid", value.at("rid")}, {"timeout", 15000}});
    }
    if (c.error.empty()) {
      ASSERT_TRUE(found) << found.error().message;
      EXPECT_EQ(read_file(executable_), installer);
      write_file(executable_, "old build");
    } else {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().message, c.error);
      EXPECT_EQ(read_file(executable_), "old build");
    }
    EXPECT_EQ(bin_files(), std::vector<std::string>{"quarrin"});
  }
  // Without the test authority the host is trusted no more than any other: the system's roots
  // do not hold it.
  options_.endpoint = host_->url("/releases/latest.json");
  // With no CA file, the check relies on the system's roots alone. Only the message prefix is
  // compared, since the rest is the TLS library's text.
  options_.ca_file.clear();
  route(nlohmann::json::object());
  auto untrusted = call("check", {{"timeout", 15000}});
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().message.starts_with("the update check failed: ")) << untrusted.error().message;
}

// The trusted comment of a signature may name the version it signs ("version:<v>" beside
// "timestamp:" and "file:"): then it must be the manifest's, so an older installer that was
// correctly signed is never installed under a newer manifest's version. A comment that names no
// version leaves the manifest's word standing.
TEST_F(UpdaterHost, an_installer_signed_for_another_version_than_the_manifest_s_is_refused) {
  // Each case signs its installer with a trusted comment of tab-separated fields. The installer
  // text includes the case name, so each signature is distinct.
  struct Case {
    const char* name;
    std::string manifest_version;
    std::string comment;
    std::string error;  // empty: installs
  };
  // The build-metadata case is refused although 0.3.0+linux and 0.3.0 have equal precedence, so
  // the signed version must match the manifest's as written. Only a field named exactly `version`
  // counts; `subversion` does not.
  const Case cases[] = {
      {"older installer under a newer manifest version", "9.9.9",
       "timestamp:1700000000\tfile:quarrin\tversion:0.1.0",
       "the update's signature is for version 0.1.0, not 9.9.9 as the release manifest says"},
      {"the running version under a newer manifest version", "0.3.0",
       "timestamp:1700000000\tfile:quarrin\tversion:0.2.1",
       "the update's signature is for version 0.2.1, not 0.3.0 as the release manifest says"},
      {"version first, then the others", "0.3.0", "version:0.2.0\ttimestamp:1700000000\tfile:quarrin",
       "the update's signature is for version 0.2.0, not 0.3.0 as the release manifest says"},
      {"the version with build metadata the manifest lacks", "0.3.0",
       "timestamp:1700000000\tfile:quarrin\tversion:0.3.0+linux",
       "the update's signature is for version 0.3.0+linux, not 0.3.0 as the release manifest says"},
      {"a newer release signed for its version", "0.3.0", "timestamp:1700000000\tfile:quarrin\tversion:0.3.0", ""},
      {"a newer release whose comment names no version", "0.3.0", "timestamp:1700000000\tfile:quarrin", ""},
      {"a field that only ends in version", "0.3.0", "timestamp:1700000000\tfile:quarrin\tsubversion:0.1.0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string installer = std::string("#!/bin/sh\necho ") + c.name + "\n";
    publish(c.manifest_version, installer, keys_.sign(installer, {.trusted_comment = c.comment}));
    auto rid = check_finds_update();
    auto done = call("download_and_install", {{"onEvent", "__CHANNEL__:4"}, {"rid", rid}, {"timeout", 15000}});
    if (c.error.empty()) {
      ASSERT_TRUE(done) << done.error().message;
      EXPECT_EQ(read_file(executable_), installer);
      write_file(executable_, "old build");
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message, c.error);
      EXPECT_EQ(read_file(executable_), "old build");
      // Nothing is kept for a later install either.
      auto later = call("install", {{"rid", rid}});
      ASSERT_FALSE(later);
      EXPECT_EQ(later.error().message, "the update has not been downloaded yet");
    }
    EXPECT_EQ(bin_files(), std::vector<std::string>{"quarrin"});
  }
}

// Between an install and the restart the program still runs its old version, but the installed
// executable is newer: a release host that then offers a release between the two (an older
// release, correctly signed for its version) must not have it installed over the newer one.
TEST_F(UpdaterHost, a_release_older_than_the_one_just_installed_is_not_offered_before_the_restart) {
  // The first release installs 0.3.0 while current_version stays 0.2.1.
  const std::string newer = "#!/bin/sh\necho 0.3.0\n";
  publish("0.3.0", newer, keys_.sign(newer, {.trusted_comment = "timestamp:1700000000\tfile:quarrin\tversion:0.3.0"}));
  auto rid = check_finds_update();
  auto done = call("download_and_install", {{"onEvent", "__CHANNEL__:4"}, {"rid", rid}, {"timeout", 15000}});
  ASSERT_TRUE(done) << done.error().message;
  ASSERT_EQ(read_file(executable_), newer);

  const std::string older = "#!/bin/sh\necho 0.2.5\n";
  publish("0.2.5", older, keys_.sign(older, {.trusted_comment = "timestamp:1690000000\tfile:quarrin\tversion:0.2.5"}));
  // The check must answer null for 0.2.5 although 0.2.5 is newer than current_version. If it does
  // offer the release, the install is attempted, so the read below shows whether 0.2.5 went over
  // the newer build.
  auto found = call("check", {{"timeout", 15000}});
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(*found, "null");
  if (*found != "null") {
    auto value = nlohmann::json::parse(*found);
    (void)call("download_and_install", {{"onEvent", "__CHANNEL__:4"}, {"rid", value.at("rid")}, {"timeout", 15000}});
  }
  EXPECT_EQ(read_file(executable_), newer);

  // A release newer than the installed one still goes over it.
  const std::string newest = "#!/bin/sh\necho 0.4.0\n";
  // 0.4.0 is newer than the installed 0.3.0 and must install over it, leaving only the one file in
  // bin.
  publish("0.4.0", newest, keys_.sign(newest, {.trusted_comment = "timestamp:1710000000\tfile:quarrin\tversion:0.4.0"}));
  rid = check_finds_update();
  done = call("download_and_install", {{"onEvent", "__CHANNEL__:4"}, {"rid", rid}, {"timeout", 15000}});
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(read_file(executable_), newest);
  EXPECT_EQ(bin_files(), std::vector<std::string>{"quarrin"});
}

}  // namespace
}  // namespace quarrin::shell
