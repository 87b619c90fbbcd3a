// The account commands against the stand-in agent service and the session's Secret Service
// (run under scripts/with-test-session): sign-in, restore across runs, sign-out, models and
// usage, every failure text of a request, and a locked keyring (in a session of its own).
#include "auth/account.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <libsecret/secret.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "auth/credential_vault.hpp"
#include "auth/rest.hpp"
#include "db/database.hpp"
#include "testing/stand_in_service.hpp"

namespace quarrin {
namespace {

using nlohmann::json;
using testing::StandInService;

// Creates a unique directory under the system temp directory. mkdtemp replaces the trailing XXXXXX
// inside the buffer it is given, which is why it gets pattern.data() and why its returned pointer
// becomes the path. Failure aborts the whole process, because every caller needs a real directory.
std::filesystem::path make_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quarrin-auth-XXXXXX").string();
  char* made = mkdtemp(pattern.data());
  if (!made) std::abort();
  return made;
}

// Reads a whole file as raw bytes, so the token searches below see the file's exact content. A
// file that cannot be opened streams nothing and gives an empty string, which makes a missing file
// pass those searches.
std::string read_file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Tests run in parallel processes against one Secret Service: each process has its own entry.
const std::string& test_vault_service() {
  // The function-local static is built once per process, so every helper and every ServiceState in
  // one run uses the same entry name. The process id keeps parallel test processes from reading or
  // deleting each other's entry; for example, pid 4242 gives kVaultService followed by
  // ".test-4242".
  static const std::string name = std::string(kVaultService) + ".test-" + std::to_string(getpid());
  return name;
}

// Reads the vault entry directly rather than through a command. It returns none both when the
// entry is absent and, after recording a failed expectation, when the read itself fails.
std::optional<std::string> stored_refresh_token() {
  auto entry = open_vault_entry(test_vault_service(), kVaultAccount);
  auto token = vault_read(*entry);
  EXPECT_TRUE(token.has_value()) << token.error().message;
  return token ? *token : std::nullopt;
}

// Plants a refresh token as if an earlier run had signed in. An ASSERT here returns only from this
// helper, so the calling test goes on even if the write failed.
void store_refresh_token(std::string_view token) {
  auto entry = open_vault_entry(test_vault_service(), kVaultAccount);
  ASSERT_TRUE(vault_write(*entry, token).has_value());
}

// The access token in memory, none when nobody is signed in.
std::optional<std::string> token_in_memory(const ServiceState& state) {
  // Copies the token into a std::optional<std::string> the test owns. A test can then keep it
  // across later commands and compare it with what memory holds afterwards.
  auto token = current_access_token(state);
  return token ? std::optional<std::string>(*token) : std::nullopt;
}

// The result is discarded, so this can run before a test, when there may be no entry, as well as
// after it.
void forget_refresh_token() { (void)vault_delete(*open_vault_entry(test_vault_service(), kVaultAccount)); }

// The fixture shares one service across the whole suite. For each test it creates a fresh database
// directory, an emptied vault entry and a ServiceState that points at the service.
class AccountTest : public ::testing::Test {
 protected:
  // The service is started once for all tests. release() moves ownership out of the returned
  // handle into the static raw pointer, which TearDownTestSuite deletes. If start fails, service_
  // stays null and every SetUp stops at its ASSERT_NE.
  static void SetUpTestSuite() {
    auto started = StandInService::start();
    ASSERT_TRUE(started.has_value()) << started.error().message;
    service_ = started->release();
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }

  // The service's request log and overrides are reset and the vault entry is removed before the
  // state is built. Each test therefore starts signed out, with an empty log.
  void SetUp() override {
    ASSERT_NE(service_, nullptr);
    ASSERT_TRUE(service_->reset().has_value());
    forget_refresh_token();
    dir_ = make_temp_dir();
    auto db = open_database(dir_ / "quarrin.db");
    ASSERT_TRUE(db.has_value()) << db.error().message;
    db_ = *db;
    state_ = new_state();
  }
  // Clears the vault entry first. The state is dropped before the database it shares, and only
  // then is the directory holding the database files removed.
  void TearDown() override {
    forget_refresh_token();
    state_.reset();
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  // A new run of the application: fresh memory over the same database and vault.
  std::unique_ptr<ServiceState> new_state(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    // The address goes through set_server_url, the same path a user-typed address takes, so the
    // state starts from a checked URL.
    auto state = std::make_unique<ServiceState>(db_, timeout);
    state->vault_service = test_vault_service();
    EXPECT_TRUE(set_server_url(*state, service_->base_url() + "/agent-api/").has_value());
    return state;
  }

  // Returns the requests the service has received since its last reset, as a JSON array. A failed
  // fetch records an expectation failure and returns an empty array, so the indexing code after it
  // still runs.
  json requests() {
    auto log = service_->requests();
    EXPECT_TRUE(log.has_value());
    return log ? *log : json::array();
  }

  // Installs an answer spec that the service uses in place of its normal reply. The specs in this
  // file give a "path", an optional "times", and a status, body, headers or delays.
  void override_response(json answer) { ASSERT_TRUE(service_->override_response(answer).has_value()); }

  // Registers through the command under test and parses its result text. On failure it returns a
  // null json, which the callers' later checks then reject.
  json signed_up(std::string email = "ada@example.com", std::string password = "pw") {
    auto result = register_account(*state_, email, password);
    EXPECT_TRUE(result.has_value()) << result.error().message;
    return result ? json::parse(*result) : json();
  }

  static StandInService* service_;
  std::filesystem::path dir_;
  std::shared_ptr<Database> db_;
  std::unique_ptr<ServiceState> state_;
};

StandInService* AccountTest::service_ = nullptr;

// A complete, well-formed AuthResponse body. Cases use it when the service must answer
// successfully but late, or with something extra after it.
const std::string kValidAuth =
    R"({"access_token":"at-1","refresh_token":"rt-1","expires_in":60,)"
    R"("user":{"id":"u1","email":"a@b","status":"active","role":"user","created_at":"t"}})";

TEST_F(AccountTest, register_signs_in_and_keeps_the_refresh_token_only_in_the_vault) {
  json answer = signed_up("ada@example.com", "s3cret");
  ASSERT_TRUE(answer.is_object());
  // The result is the whole AuthResponse in declared order, user fields included.
  auto text = register_account(*state_, "bob@example.com", "pw");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->rfind(R"({"access_token":")", 0), 0u);
  EXPECT_NE(text->find(R"(","expires_in":3600,"user":{"id":")"), std::string::npos);
  EXPECT_NE(text->find(R"(","email":"bob@example.com","status":"active","role":"user","created_at":")"),
            std::string::npos);
  json bob = json::parse(*text);

  // The second registration replaced the first everywhere: both the access token in memory and the
  // refresh token in the vault now match bob's response.
  auto token = current_access_token(*state_);
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(*token, bob["access_token"]);
  EXPECT_EQ(stored_refresh_token(), bob["refresh_token"].get<std::string>());

  // The exact request: compact body with sorted keys, JSON content type, no user agent, no
  // compression asked for.
  json log = requests();
  // The log holds two entries, ada's registration and bob's, and log[0] is ada's. sign_in passes
  // false for api_request's fifth argument, and this request goes out without an authorization
  // header.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["method"], "POST");
  EXPECT_EQ(log[0]["path"], "/api/v1/auth/register");
  EXPECT_EQ(log[0]["body"], R"({"device_label":"windows","email":"ada@example.com","password":"s3cret"})");
  EXPECT_EQ(log[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(log[0]["headers"]["accept"], "*/*");
  EXPECT_FALSE(log[0]["headers"].contains("user-agent"));
  EXPECT_FALSE(log[0]["headers"].contains("accept-encoding"));
  EXPECT_FALSE(log[0]["headers"].contains("authorization"));

  // Neither token reaches the database files.
  for (auto name : {"quarrin.db", "quarrin.db-wal"}) {
    // The write-ahead file is searched as well as the main file. A file that does not exist reads
    // as empty and passes.
    std::string bytes = read_file_bytes(dir_ / name);
    EXPECT_EQ(bytes.find(bob["refresh_token"].get<std::string>()), std::string::npos) << name;
    EXPECT_EQ(bytes.find(bob["access_token"].get<std::string>()), std::string::npos) << name;
  }
}

TEST_F(AccountTest, login_sends_empty_credentials_unchanged_and_reports_the_refusal) {
  signed_up("ada@example.com", "pw");
  auto before = token_in_memory(*state_);
  auto before_vault = stored_refresh_token();

  struct Case {
    const char* name;
    const char* email;
    const char* password;
    const char* message;
  } cases[] = {
      {"wrong password", "ada@example.com", "nope",
       R"(server returned 401 Unauthorized: {"detail":"invalid email or password"})"},
      {"empty texts", "", "",
       R"(server returned 422 Unprocessable Entity: {"detail":"email and password must not be empty"})"},
      {"untrimmed email", " ada@example.com", "pw",
       R"(server returned 401 Unauthorized: {"detail":"invalid email or password"})"},
  };
  // Each email goes out byte for byte, including the empty one and the one with a leading space,
  // so login neither trims nor rejects anything before sending. The service's refusal comes back
  // as "server returned <code> <reason>: <body>".
  for (const auto& c : cases) {
    auto result = login(*state_, c.email, c.password);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().message, c.message) << c.name;
    EXPECT_EQ(json::parse(requests().back()["body"].get<std::string>())["email"], c.email) << c.name;
  }
  // A refused sign-in leaves the earlier session in memory and in the vault.
  EXPECT_EQ(token_in_memory(*state_), before);
  EXPECT_EQ(stored_refresh_token(), before_vault);

  // A correct login afterwards replaces the access token, which shows that the session was still
  // open to a new sign-in.
  auto again = login(*state_, "ada@example.com", "pw");
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(*current_access_token(*state_), *before);
}

TEST_F(AccountTest, each_failed_request_gives_its_text_and_changes_nothing) {
  struct Case {
    const char* name;
    json override_spec;
    const char* message;
  } cases[] = {
      {"500 with a body", {{"status", 500}, {"body", "boom"}}, "server returned 500 Internal Server Error: boom"},
      {"404 body kept exactly", {{"status", 404}, {"body", "missing"}}, "server returned 404 Not Found: missing"},
      {"unknown status", {{"status", 599}, {"body", " x \n"}}, "server returned 599 <unknown status code>:  x \n"},
      {"redirect not followed", {{"status", 302}, {"body", ""}, {"headers", {{"Location", "http://127.0.0.1:1/"}}}},
       "server returned 302 Found: "},
      {"invalid UTF-8 shown lossily", {{"status", 400}, {"body", "Yf9i"}, {"body_base64", true}},
       "server returned 400 Bad Request: a\xEF\xBF\xBD\x62"},
      {"body not JSON", {{"status", 200}, {"body", "<html>hello</html>"}}, "invalid server response"},
      {"empty 2xx body", {{"status", 200}, {"body", ""}}, "invalid server response"},
      {"duplicate key", {{"status", 200}, {"body", R"({"access_token":"a","access_token":"a","refresh_token":"r","expires_in":1,"user":["i","e","s","r","c"]})"}},
       "invalid server response"},
      {"missing field", {{"status", 200}, {"body", R"({"access_token":"a","refresh_token":"r","user":["i","e","s","r","c"]})"}},
       "invalid server response"},
      {"array of the wrong length", {{"status", 200}, {"body", R"(["a","r",1])"}}, "invalid server response"},
      {"second value after the record", {{"status", 200}, {"body", kValidAuth + " {}"}}, "invalid server response"},
  };
  // Each case replaces only the next login answer ("times" 1). Any status outside 2xx becomes the
  // status text followed by the body as received; a code with no reason phrase gets "<unknown
  // status code>", and a redirect is reported rather than followed. Any 2xx body that is not
  // exactly one AuthResponse becomes "invalid server response".
  for (const auto& c : cases) {
    json answer = c.override_spec;
    answer["path"] = "/api/v1/auth/login";
    answer["times"] = 1;
    override_response(answer);
    auto result = login(*state_, "a@b", "pw");
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().message, c.message) << c.name;
    // Every failure returns before store_auth_session, so memory and the vault stay empty after
    // each case.
    EXPECT_FALSE(current_access_token(*state_).has_value()) << c.name;
    EXPECT_EQ(stored_refresh_token(), std::nullopt) << c.name;
  }
  // Exactly one request per attempt: nothing is retried.
  EXPECT_EQ(requests().size(), std::size(cases));
}

// The parser also accepts the record as a positional array, with the user nested as an array too,
// and the result is still written as an object in declared order. A negative expires_in passes
// through unchanged.
TEST_F(AccountTest, a_record_given_as_an_array_signs_in) {
  override_response({{"path", "/api/v1/auth/login"},
                     {"times", 1},
                     {"body", R"(["at-9","rt-9",-5,["u","a@b","active","admin","2026-01-01"]])"}});
  auto result = login(*state_, "a@b", "pw");
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(*result, R"({"access_token":"at-9","refresh_token":"rt-9","expires_in":-5,)"
                     R"("user":{"id":"u","email":"a@b","status":"active","role":"admin","created_at":"2026-01-01"}})");
  EXPECT_EQ(current_access_token(*state_), "at-9");
  EXPECT_EQ(stored_refresh_token(), "rt-9");
}

TEST_F(AccountTest, unreachable_and_slow_services_fail_the_request) {
  // A port with nothing listening.
  auto closed = StandInService::start();
  ASSERT_TRUE(closed.has_value());
  // Only the port is kept. Resetting the handle then destroys that service, so nothing listens at
  // the address the login uses.
  std::string dead_url = (*closed)->base_url();
  closed->reset();
  ASSERT_TRUE(set_server_url(*state_, dead_url).has_value());
  auto unreachable = login(*state_, "a@b", "pw");
  ASSERT_FALSE(unreachable.has_value());
  // A connection that cannot be made yields the generic "server request failed", with no status.
  EXPECT_EQ(unreachable.error().message, "server request failed");

  // What is held back comes only long after the timeout; the head that is not held back comes
  // well within it.
  constexpr int kNever = 120000;
  // The timeout governs the response head. A head delayed past it fails the request. When only the
  // body is late, a 2xx becomes "invalid server response", and an error status keeps its status
  // text with an empty body. kNever, at 120000 ms (two minutes), is far beyond both timeouts.
  struct Case {
    const char* name;
    json override_spec;
    std::chrono::milliseconds timeout;
    const char* message;
  } cases[] = {
      {"no head before the timeout", {{"status", 200}, {"body", kValidAuth}, {"delay_ms", kNever}},
       std::chrono::milliseconds(400), "server request failed"},
      {"2xx body slower than the timeout", {{"status", 200}, {"body", kValidAuth}, {"body_delay_ms", kNever}},
       std::chrono::seconds(5), "invalid server response"},
      {"error body slower than the timeout", {{"status", 500}, {"body", "late"}, {"body_delay_ms", kNever}},
       std::chrono::seconds(5), "server returned 500 Internal Server Error: "},
  };
  for (const auto& c : cases) {
    json answer = c.override_spec;
    answer["path"] = "/api/v1/auth/login";
    answer["times"] = 1;
    override_response(answer);
    // Each case builds a fresh state with its own timeout over the same database and vault, so
    // state_ keeps the 30 s default.
    auto quick = new_state(c.timeout);
    auto result = login(*quick, "a@b", "pw");
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().message, c.message) << c.name;
    EXPECT_FALSE(current_access_token(*quick).has_value()) << c.name;
  }
}

TEST_F(AccountTest, every_form_of_the_address_that_set_server_url_takes_reaches_the_service) {
  const std::string port = service_->base_url().substr(service_->base_url().rfind(':') + 1);
  // The four addresses differ in form: escapes, a backslash, upper case, whitespace, dot segments
  // and a missing "//". set_server_url accepts each one, and each login reaches the same service,
  // which refuses the unknown user with a 401.
  const std::string typed[] = {
      "http://127.0.0.%31:" + port + "/agent-api/",
      " http://0x7F.1:" + port + "\\agent-api",
      "HTTP://127.0.0.1\t:" + port + "/agent-api/./x/..",
      "http:127.0.0.1:" + port + "/agent-api\n",
  };
  for (const auto& url : typed) {
    ASSERT_TRUE(set_server_url(*state_, url).has_value()) << url;
    auto refused = login(*state_, "nobody@example.com", "pw");
    ASSERT_FALSE(refused.has_value()) << url;
    EXPECT_EQ(refused.error().message, R"(server returned 401 Unauthorized: {"detail":"invalid email or password"})")
        << url;
  }
  // One request per typed address, which shows none of them was refused before sending or retried.
  EXPECT_EQ(requests().size(), std::size(typed));
}

TEST_F(AccountTest, a_stored_address_that_no_longer_parses_fails_the_request_unsent) {
  // Values that an earlier version could store, or only slashes (an empty base URL).
  for (const char* stored : {"///", "http://a{b", "http://127.0.0.1:99999"}) {
    // Writing the setting straight into the database skips set_server_url's checks, so the text is
    // parsed only when a request is built. Each value fails with the generic request error, and
    // nothing is sent.
    ASSERT_TRUE(db_->set_setting("server_url", stored).has_value());
    auto result = login(*state_, "a@b", "pw");
    ASSERT_FALSE(result.has_value()) << stored;
    EXPECT_EQ(result.error().message, "server request failed") << stored;
  }
  EXPECT_TRUE(requests().empty());
}

TEST_F(AccountTest, sign_in_survives_a_restart_through_restore_login) {
  json first = signed_up();
  std::string first_refresh = first["refresh_token"];

  // The next run: empty memory, same vault.
  auto next_run = new_state();
  EXPECT_FALSE(current_access_token(*next_run).has_value());
  auto restored = restore_login(*next_run);
  ASSERT_TRUE(restored.has_value()) << restored.error().message;
  json second = json::parse(*restored);
  EXPECT_EQ(second["user"]["email"], "ada@example.com");
  EXPECT_EQ(current_access_token(*next_run), second["access_token"].get<std::string>());
  EXPECT_EQ(stored_refresh_token(), second["refresh_token"].get<std::string>());
  // The refresh request body is exactly the stored token. It carries no authorization header,
  // because restore_login, like sign_in, passes false to api_request.
  EXPECT_EQ(requests().back()["body"], json({{"refresh_token", first_refresh}}).dump());
  EXPECT_FALSE(requests().back()["headers"].contains("authorization"));

  // The service rotates refresh tokens, so a second restore only works with the one the first
  // restore stored.
  auto again = restore_login(*next_run);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(requests().back()["body"], json({{"refresh_token", second["refresh_token"]}}).dump());

  // list_models succeeds, which shows the access token restore_login put in memory is accepted as
  // a signed-in session.
  auto models = list_models(*next_run);
  ASSERT_TRUE(models.has_value()) << models.error().message;
}

TEST_F(AccountTest, restore_login_without_an_entry_is_null_and_sends_nothing) {
  // restore_login checks for an empty vault value before building any request. It returns "null"
  // without contacting the service.
  auto restored = restore_login(*state_);
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ(*restored, "null");
  EXPECT_TRUE(requests().empty());
}

TEST_F(AccountTest, a_refused_refresh_token_stays_in_the_vault) {
  // A token the service does not know, as if left by an earlier run.
  store_refresh_token("rt-unknown");
  auto restored = restore_login(*state_);
  ASSERT_FALSE(restored.has_value());
  EXPECT_EQ(restored.error().message, R"(server returned 401 Unauthorized: {"detail":"invalid refresh token"})");
  // restore_login fails at the request, before store_auth_session. Nothing deletes the refused
  // token, and memory stays empty.
  EXPECT_EQ(stored_refresh_token(), "rt-unknown");
  EXPECT_FALSE(current_access_token(*state_).has_value());
}

TEST_F(AccountTest, logout_clears_the_vault_and_memory_whatever_the_service_says) {
  struct Case {
    const char* name;
    json override_spec;  // null: the service answers normally
  } cases[] = {
      {"service agrees", nullptr},
      {"service answers 500", {{"status", 500}, {"body", "down"}}},
      {"service answers garbage", {{"status", 200}, {"body", "{"}}},
  };
  // Each case resets the service and signs up again, so every logout starts from a fresh signed-in
  // session.
  for (const auto& c : cases) {
    ASSERT_TRUE(service_->reset().has_value());
    json session = signed_up();
    if (!c.override_spec.is_null()) {
      json answer = c.override_spec;
      answer["path"] = "/api/v1/auth/logout";
      override_response(answer);
    }
    auto out = logout(*state_);
    // logout discards api_request's result, so a 500 or an unparsable answer still ends in "null".
    ASSERT_TRUE(out.has_value()) << c.name;
    EXPECT_EQ(*out, "null") << c.name;
    json sent = requests().back();
    EXPECT_EQ(sent["path"], "/api/v1/auth/logout") << c.name;
    // The request carries the access token as a Bearer header and, in the body, the refresh token
    // read from the vault before the entry was deleted.
    EXPECT_EQ(sent["headers"]["authorization"], "Bearer " + session["access_token"].get<std::string>()) << c.name;
    EXPECT_EQ(sent["body"], json({{"refresh_token", session["refresh_token"]}}).dump()) << c.name;
    EXPECT_EQ(stored_refresh_token(), std::nullopt) << c.name;
    EXPECT_FALSE(current_access_token(*state_).has_value()) << c.name;

    // Afterwards nothing is sent: restore has nothing, models and usage are not authenticated.
    std::size_t sent_before = requests().size();
    EXPECT_EQ(restore_login(*state_), "null") << c.name;
    // Looping over function pointers lets both commands share the same "not authenticated" check.
    for (auto* command : {&list_models, &get_usage}) {
      auto r = (*command)(*state_);
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().message, "not authenticated") << c.name;
    }
    // None of these calls reached the service: restore found no entry, and the two commands
    // stopped for lack of an access token.
    EXPECT_EQ(requests().size(), sent_before) << c.name;
  }
}

TEST_F(AccountTest, logout_signed_out_sends_nothing_and_signed_in_without_entry_sends_null) {
  // A token is left in the vault while memory is empty. logout's request has no access token to
  // carry and is never sent, as with list_models after sign-out. The entry is still deleted, and
  // the result is "null".
  store_refresh_token("rt-left-over");
  EXPECT_EQ(logout(*state_), "null");
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(stored_refresh_token(), std::nullopt);

  json session = signed_up();
  // Signed in, but the entry is gone. vault_read yields an empty value, so the body sends the
  // refresh token as JSON null.
  forget_refresh_token();
  EXPECT_EQ(logout(*state_), "null");
  EXPECT_EQ(requests().back()["body"], R"({"refresh_token":null})");
  EXPECT_EQ(requests().back()["headers"]["authorization"], "Bearer " + session["access_token"].get<std::string>());
}

TEST_F(AccountTest, models_and_usage_are_read_and_written_back) {
  signed_up();
  auto models = list_models(*state_);
  ASSERT_TRUE(models.has_value()) << models.error().message;
  EXPECT_EQ(*models,
            R"([{"id":"model-1","provider":"stand-in","model_name":"stand-in-large","display_name":"Stand-in Large","context_window":200000},)"
            R"({"id":"model-2","provider":"stand-in","model_name":"stand-in-small","display_name":"Stand-in Small","context_window":32000}])");
  auto usage = get_usage(*state_);
  ASSERT_TRUE(usage.has_value()) << usage.error().message;
  EXPECT_EQ(*usage, R"({"token_limit":1000000,"tokens_used":1200,"tokens_remaining":998800,"input_tokens":800,"output_tokens":400})");
  // The last request is the usage read: a GET with an empty body and no content type.
  json log = requests();
  EXPECT_EQ(log.back()["method"], "GET");
  EXPECT_FALSE(log.back()["headers"].contains("content-type"));
  EXPECT_EQ(log.back()["body"], "");

  struct Case {
    const char* name;
    const char* path;
    const char* body;
    Result<std::string> (*command)(ServiceState&);
    const char* expected;  // the result, or the error message
    bool ok;
  } cases[] = {
      {"empty models list", "/api/v1/models", "[]", &list_models, "[]", true},
      {"models as an object", "/api/v1/models", R"({"models":[]})", &list_models, "invalid server response", false},
      {"usage as an array", "/api/v1/usage", "[5,4,3,2,1]", &get_usage,
       R"({"token_limit":5,"tokens_used":4,"tokens_remaining":3,"input_tokens":2,"output_tokens":1})", true},
      {"usage array of four", "/api/v1/usage", "[5,4,3,2]", &get_usage, "invalid server response", false},
      {"usage 401", "/api/v1/usage", "expired", &get_usage, "server returned 401 Unauthorized: expired", false},
  };
  for (const auto& c : cases) {
    // Only the "expired" body is answered with 401, and every other case with 200. A usage array
    // maps its five numbers in declared order, while an array of four, or models wrapped in an
    // object, is rejected.
    override_response({{"path", c.path}, {"times", 1}, {"status", std::string(c.body) == "expired" ? 401 : 200},
                       {"body", c.body}});
    auto r = c.command(*state_);
    ASSERT_EQ(r.has_value(), c.ok) << c.name;
    // The "expected" field holds the result text when ok is true, and the error message otherwise.
    EXPECT_EQ(c.ok ? *r : r.error().message, c.expected) << c.name;
  }
  // A 401 signs nobody out.
  EXPECT_TRUE(current_access_token(*state_).has_value());
}

TEST_F(AccountTest, an_access_token_with_control_bytes_is_never_sent_as_a_header) {
  override_response({{"path", "/api/v1/auth/login"},
                     {"times", 1},
                     {"body", R"({"access_token":"at\r\nX-Injected: 1","refresh_token":"rt","expires_in":1,"user":["i","e","s","r","c"]})"}});
  // Sign-in stores the access token as given, control characters included.
  ASSERT_TRUE(login(*state_, "a@b", "pw").has_value());
  std::size_t sent_before = requests().size();
  // The models request is refused before any byte is sent. The log size is unchanged, and the
  // error is the generic request failure.
  auto models = list_models(*state_);
  ASSERT_FALSE(models.has_value());
  EXPECT_EQ(models.error().message, "server request failed");
  EXPECT_EQ(requests().size(), sent_before);
}

TEST_F(AccountTest, a_refresh_token_the_vault_cannot_hold_keeps_the_earlier_session) {
  json session = signed_up();
  struct Case {
    const char* name;
    std::string refresh_token;
    bool stored;
  } cases[] = {
      {"1280 code units", std::string(1280, 'r'), true},
      {"1281 code units", std::string(1281, 'r'), false},
      // 640 characters outside the basic plane are 1280 code units; one more is too many.
      {"surrogate pairs at the limit", [] { std::string s; for (int i = 0; i < 640; ++i) s += "\xF0\x9F\x98\x80"; return s; }(), true},
      {"surrogate pairs over the limit", [] { std::string s = "x"; for (int i = 0; i < 640; ++i) s += "\xF0\x9F\x98\x80"; return s; }(), false},
  };
  for (const auto& c : cases) {
    // The session as it stands before each case is captured, so a refused case can be checked
    // against it.
    auto before_token = token_in_memory(*state_);
    auto before_vault = stored_refresh_token();
    json body = {{"access_token", std::string("at-") + c.name},
                 {"refresh_token", c.refresh_token},
                 {"expires_in", 1},
                 {"user", {"i", "e", "s", "r", "c"}}};
    override_response({{"path", "/api/v1/auth/login"}, {"times", 1}, {"body", body.dump()}});
    auto result = login(*state_, "a@b", "pw");
    ASSERT_EQ(result.has_value(), c.stored) << c.name;
    // When vault_write refuses the token, store_auth_session returns before touching memory. The
    // error is the wrapped outer message, and both the vault entry and the access token in memory
    // stay as they were.
    if (c.stored) {
      EXPECT_EQ(stored_refresh_token(), c.refresh_token) << c.name;
      EXPECT_EQ(current_access_token(*state_), body["access_token"].get<std::string>()) << c.name;
    } else {
      EXPECT_EQ(result.error().message, "failed to store refresh token in the OS credential vault") << c.name;
      EXPECT_EQ(stored_refresh_token(), before_vault) << c.name;
      EXPECT_EQ(token_in_memory(*state_), before_token) << c.name;
    }
  }
}

// A keyring of its own for tests that lock it, so that no other test meets the lock: the test
// binary runs `filter` again in a D-Bus session of its own, where gnome-keyring serves a keyring
// unlocked with an empty password, and with no display, so that an unlock prompt fails at once
// instead of waiting for an answer. The child's exit status.
constexpr const char* kPrivateKeyringFlag = "QUARRIN_PRIVATE_KEYRING";
int run_with_private_keyring(const std::string& filter) {
  // The temporary directory becomes HOME, with data and runtime directories under it. The runtime
  // directory is made owner-only, as the XDG runtime directory convention requires.
  const std::filesystem::path dir = make_temp_dir();
  std::filesystem::create_directories(dir / "data");
  std::filesystem::create_directories(dir / "runtime");
  std::filesystem::permissions(dir / "runtime", std::filesystem::perms::owner_all);
  // The daemon reads a newline on stdin as the password that unlocks its keyring. "$@" runs the
  // test binary with its filter, and its status is recorded; the daemon is then stopped, and the
  // script exits with that status.
  const std::string script = R"(
printf '\n' | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
keyring=$!
status=0
"$@" || status=$?
kill "$keyring" 2>/dev/null
wait "$keyring" 2>/dev/null
exit $status)";
  // /proc/self/exe resolves to the binary that is running now, so the child runs these same tests.
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string filter_arg = "--gtest_filter=" + filter;
  std::vector<std::string> env;
  // Copies the environment but drops the variables that would point the child at the user's home,
  // display or session bus. A matching entry is emptied and then skipped.
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    for (auto name : {"HOME=", "XDG_DATA_HOME=", "XDG_RUNTIME_DIR=", "DISPLAY=", "WAYLAND_DISPLAY=",
                      "DBUS_SESSION_BUS_ADDRESS=", "GNOME_KEYRING_CONTROL="})
      if (entry.starts_with(name)) entry = {};
    if (!entry.empty()) env.emplace_back(entry);
  }
  env.push_back("HOME=" + dir.string());
  env.push_back("XDG_DATA_HOME=" + (dir / "data").string());
  env.push_back("XDG_RUNTIME_DIR=" + (dir / "runtime").string());
  // The flag tells the child to run the test body instead of spawning yet another child.
  env.push_back(std::string(kPrivateKeyringFlag) + "=1");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // dbus-run-session starts a new session bus and runs bash -c with the script. "bash" becomes $0,
  // and the executable and the filter become "$@".
  const char* argv[] = {"dbus-run-session", "--", "bash", "-c", script.c_str(), "bash", exe.c_str(),
                        filter_arg.c_str(), nullptr};
  // If spawning fails, status stays -1, which the caller's WIFEXITED check rejects.
  pid_t pid = 0;
  int status = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), envp.data()) == 0)
    waitpid(pid, &status, 0);
  std::filesystem::remove_all(dir);
  return status;
}

// Waits (up to 10 s) until the session's keyring owns the Secret Service's name, so that no
// call starts a second one through bus activation.
bool secret_service_is_up() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  bool up = false;
  // 200 tries at 50 ms each gives the 10 s limit.
  for (int i = 0; i < 200 && !up; ++i) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, nullptr);
    if (reply) {
      gboolean owned = FALSE;
      g_variant_get(reply, "(b)", &owned);
      g_variant_unref(reply);
      up = owned;
    }
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  g_object_unref(bus);
  return up;
}

// Locks the keyring's default collection, as the desktop does when the session is locked.
bool lock_default_keyring() {
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
  if (!service) return false;
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr);
  bool locked = false;
  if (collection) {
    // secret_service_lock_sync returns how many of the listed objects it locked. With the one
    // collection listed, a result of 1 means the lock took effect.
    GList* objects = g_list_append(nullptr, collection);
    locked = secret_service_lock_sync(service, objects, nullptr, nullptr, nullptr) == 1;
    g_list_free(objects);
    g_object_unref(collection);
  }
  g_object_unref(service);
  return locked;
}

// How many entries of (service, account) the keyring holds locked, asked of it directly.
int locked_entries(const std::string& service_name) {
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
  if (!service) return -1;
  GVariantBuilder attributes;
  g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&attributes, "{ss}", "service", service_name.c_str());
  g_variant_builder_add(&attributes, "{ss}", "account", std::string(kVaultAccount).c_str());
  // SearchItems replies with two lists of item paths, unlocked first and locked second. Child 1 is
  // the locked list, so its length is the count, and -1 reports a call that failed.
  GVariant* reply = g_dbus_proxy_call_sync(G_DBUS_PROXY(service), "SearchItems", g_variant_new("(a{ss})", &attributes),
                                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  g_object_unref(service);
  if (!reply) return -1;
  GVariant* locked = g_variant_get_child_value(reply, 1);
  int count = static_cast<int>(g_variant_n_children(locked));
  g_variant_unref(locked);
  g_variant_unref(reply);
  return count;
}

// A locked keyring is the vault's error for every command that meets it; nothing is lost, and a
// logout still ends the session in memory and at the service.
TEST(LockedVault, every_account_command_reports_it_and_changes_nothing) {
  // Without the flag, this is the outer process. It reruns only this test inside the private
  // keyring and judges it by the child's exit status, while the child, which sees the flag, runs
  // the body below.
  if (!std::getenv(kPrivateKeyringFlag)) {
    int status = run_with_private_keyring("LockedVault.every_account_command_reports_it_and_changes_nothing");
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    return;
  }
  ASSERT_TRUE(secret_service_is_up());
  auto service = StandInService::start();
  ASSERT_TRUE(service.has_value()) << service.error().message;
  auto dir = make_temp_dir();
  auto db = open_database(dir / "quarrin.db");
  ASSERT_TRUE(db.has_value());
  // Every "run" is a new state over the one database and vault entry name, with the default
  // timeout.
  auto new_run = [&] {
    auto state = std::make_unique<ServiceState>(*db);
    state->vault_service = test_vault_service();
    EXPECT_TRUE(set_server_url(*state, (*service)->base_url()).has_value());
    return state;
  };
  auto signed_in = new_run();
  auto session = register_account(*signed_in, "ada@example.com", "pw");
  ASSERT_TRUE(session.has_value()) << session.error().message;
  const std::string access_token = json::parse(*session)["access_token"];
  ASSERT_TRUE(lock_default_keyring());
  // After locking, the entry still exists but is locked, so the later reads and the delete meet
  // the locked keyring.
  ASSERT_EQ(locked_entries(test_vault_service()), 1);
  const std::size_t sent = (*service)->requests()->size();

  // The next run cannot read the refresh token: an error, not "signed out".
  auto next_run = new_run();
  auto restored = restore_login(*next_run);
  ASSERT_FALSE(restored.has_value()) << *restored;
  EXPECT_EQ(restored.error().message, "credential vault: the keyring is locked");
  EXPECT_FALSE(current_access_token(*next_run).has_value());

  // A new sign-in cannot store its refresh token, and the session in memory stays.
  auto again = login(*signed_in, "ada@example.com", "pw");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, "failed to store refresh token in the OS credential vault");
  EXPECT_EQ(current_access_token(*signed_in), access_token);
  EXPECT_EQ((*service)->requests()->size(), sent + 1);  // the refused sign-in's request alone

  // Logout can neither send the refresh token nor delete it, yet it signs out: the service is
  // told with the access token, memory is emptied, and then the vault's error is reported.
  auto out = logout(*signed_in);
  ASSERT_FALSE(out.has_value()) << *out;
  EXPECT_EQ(out.error().message, "credential vault: the keyring is locked");
  EXPECT_FALSE(current_access_token(*signed_in).has_value());
  auto requests = (*service)->requests();
  ASSERT_EQ(requests->size(), sent + 2);
  const json& told = requests->back();
  EXPECT_EQ(told["path"], "/api/v1/auth/logout");
  EXPECT_EQ(told["headers"]["authorization"], "Bearer " + access_token);
  EXPECT_EQ(told["body"], R"({"refresh_token":null})");
  auto models = list_models(*signed_in);
  ASSERT_FALSE(models.has_value());
  EXPECT_EQ(models.error().message, "not authenticated");

  // The locked entry is still there: logout's delete failed, and nothing else removed it.
  EXPECT_EQ(locked_entries(test_vault_service()), 1);
  service->reset();
  std::filesystem::remove_all(dir);
}

// Without a Secret Service a sign-in fails and keeps nothing; there is no plain-text fallback.
// Runs in a fresh process so that no earlier D-Bus connection of this one is reused.
TEST(AccountWithoutVault, login_fails_and_keeps_no_token) {
  // The threadsafe style runs the child as a fresh execution of the binary, so it starts without
  // this process's D-Bus connection.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [] {
    // The bus address names a path that does not exist, so no Secret Service can be reached.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quarrin-no-bus", 1);
    auto service = StandInService::start();
    auto dir = make_temp_dir();
    auto db = open_database(dir / "quarrin.db");
    // Exit codes 2 and 3 mark setup failures, keeping them apart from the check's own failure code
    // of 1.
    if (!service || !db) std::_Exit(2);
    ServiceState state(*db);
    if (!set_server_url(state, (*service)->base_url())) std::_Exit(3);
    auto result = register_account(state, "ada@example.com", "pw");
    bool refused = !result && result.error().message == "failed to store refresh token in the OS credential vault";
    bool nothing_kept = !current_access_token(state).has_value();
    std::string db_bytes = read_file_bytes(dir / "quarrin.db") + read_file_bytes(dir / "quarrin.db-wal");
    bool not_in_db = db_bytes.find("rt-") == std::string::npos;
    // "vault refused" is printed only when all three checks hold. Otherwise the result or the
    // error text is printed, and EXPECT_EXIT's pattern does not match it.
    std::fprintf(stderr, "%s\n", refused && nothing_kept && not_in_db
                                     ? "vault refused"
                                     : (result ? result->c_str() : result.error().message.c_str()));
    service->reset();
    std::filesystem::remove_all(dir);
    // std::_Exit ends the child at once, skipping destructors and atexit handlers, so only this
    // exit code reaches EXPECT_EXIT.
    std::_Exit(refused && nothing_kept && not_in_db ? 0 : 1);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "vault refused");
}

}  // namespace
}  // namespace quarrin
