// The service base URL setting (the URL check, the stored text, the default) and the signed-in
// state's access token.
#include "auth/service_state.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "auth/url_check.hpp"
#include "db/database.hpp"

namespace quarrin {
namespace {

TEST(UrlCheck, absolute_urls_parse_to_their_scheme_and_others_fail) {
  struct Case {
    const char* url;
    const char* scheme;  // nullptr: does not parse
  } cases[] = {
      {"http://h:1/a/", "http"},
      {"HTTPS://Example.COM:443/", "https"},
      {"  http://h/\t ", "http"},
      {"http://user:pw@h:8000/agent-api?q#f", "http"},
      {"http:h", "http"},  // special schemes skip missing slashes
      {"http://[::1]:8000/", "http"},
      {"http://[::ffff:127.0.0.1]/", "http"},
      {"http://0x7f.1/", "http"},
      {"http://münchen.example/", "http"},
      {"http://ex%41mple.com/", "http"},
      {"ftp://x", "ftp"},
      {"ws://h/", "ws"},
      {"localhost:8000", "localhost"},  // a host and port typed without a scheme
      {"mailto:a@b", "mailto"},
      {"file:///tmp/x", "file"},
      {"not a url", nullptr},
      {"", nullptr},
      {"/relative/path", nullptr},
      {"example.com", nullptr},
      {"http://", nullptr},
      {"http:", nullptr},
      {"https://exa mple.com/", nullptr},
      {"http://h:99999/", nullptr},
      {"http://h:8a/", nullptr},
      {"http://u@/", nullptr},
      {"http://[::1/", nullptr},
      {"http://[1:2:3]/", nullptr},
      {"http://1.2.3.256/", nullptr},
      {"http://1.2.3.4.5/", nullptr},
      {"http://ex%00ample/", nullptr},
      {"http://a<b/", nullptr},
      {"1http://h/", nullptr},
  };
  for (const auto& c : cases) {
    auto scheme = parse_absolute_url_scheme(c.url);
    if (c.scheme) {
      ASSERT_TRUE(scheme.has_value()) << c.url << ": " << scheme.error().message;
      EXPECT_EQ(*scheme, c.scheme) << c.url;
    } else {
      // The streamed message is evaluated only when the expectation fails, that is when a scheme
      // was returned, so *scheme is read only when it holds a value.
      EXPECT_FALSE(scheme.has_value()) << c.url << " parsed as " << *scheme;
    }
  }
}

// What the parser makes of a typed URL: its serialisation, or the error.
TEST(UrlParser, serialises_what_it_parses_and_names_what_it_refuses) {
  struct Case {
    const char* typed;
    const char* result;
  } cases[] = {
      {"http://b\xc3\xbc" "cher.example/", "http://xn--bcher-kva.example/"},
      {"http://ex%61mple.com/", "http://example.com/"},
      {"http://exa\tmple.com/", "http://example.com/"},
      {"http://exa\nmple.com/a\r/b", "http://example.com/a/b"},
      {"  http://h/x \t", "http://h/x"},
      {"http:\\\\h\\a\\b", "http://h/a/b"},
      {"http:h", "http://h/"},
      {"HTTP://Example.COM:80/a/../b/./c/%2e%2E/d", "http://example.com/b/d"},
      {"https://h:443", "https://h/"},
      {"https://h:0080/", "https://h:80/"},
      {"http://0x7f.1:8000", "http://127.0.0.1:8000/"},
      {"http://127.0.0.%31/", "http://127.0.0.1/"},
      {"http://4294967295/", "http://255.255.255.255/"},
      {"http://[0:0::1]:9/", "http://[::1]:9/"},
      {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://\xef\xbd\x81\xef\xbd\x82.com", "http://ab.com/"},
      {"http://a_b~c.example/", "http://a_b~c.example/"},
      {"http://u:p w@h/", "http://u:p%20w@h/"},
      {"http://a@b@h/", "http://a%40b@h/"},
      {"http://:@h/", "http://h/"},
      {"http://h/a b\"<>`{}?c d'\"#e f`", "http://h/a%20b%22%3C%3E%60%7B%7D?c%20d%27%22#e%20f%60"},
      {"http://h/\xc3\xa9?\xc3\xa9#\xc3\xa9", "http://h/%C3%A9?%C3%A9#%C3%A9"},
      {"http://h?q", "http://h/?q"},
      {"http://h#", "http://h/#"},
      {"http://a!b/", "invalid URL: invalid character in host"},
      {"http://a{b/", "invalid URL: invalid character in host"},
      {"http://a$b.example/", "invalid URL: invalid character in host"},
      {"http://h o/", "invalid URL: invalid character in host"},
      {"http://ex%00ample/", "invalid URL: invalid character in host"},
      {"http://%F0/", "invalid URL: invalid domain"},
      {"http://xn--a/", "invalid URL: invalid domain"},
      {"http://h:65536/", "invalid URL: invalid port number"},
      {"http://h:1:2/", "invalid URL: invalid port number"},
      {"http://", "invalid URL: empty host"},
      {"http://u@/", "invalid URL: empty host"},
      {"http://1.2.3.256/", "invalid URL: invalid IPv4 address"},
      {"http://[::1/", "invalid URL: invalid IPv6 address"},
      {"not a url", "invalid URL: no scheme"},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.typed);
    // Both outcomes are compared as one string, so a case fails whether a success was expected and
    // an error came, or the other way round.
    EXPECT_EQ(url ? serialize_url(*url) : url.error().message, c.result) << c.typed;
  }
}

// Each test gets its own database file in a fresh temporary folder, so a setting written by one
// test is never seen by another.
class ServerUrlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "quarrin-url-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, which is why the writable buffer of pattern
    // is passed; dir_ is taken only after the call succeeded.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    auto db = open_database(dir_ / "quarrin.db");
    ASSERT_TRUE(db.has_value()) << db.error().message;
    db_ = *db;
    state_ = std::make_unique<ServiceState>(db_);
  }
  // The ServiceState holds its own shared_ptr to the database, so both owners are dropped before
  // the folder and its file are removed.
  void TearDown() override {
    state_.reset();
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  std::shared_ptr<Database> db_;
  std::unique_ptr<ServiceState> state_;
};

// Reading the base URL must not write the default: the setting stays absent, and server_base_url
// keeps falling back to kDefaultServerUrl.
TEST_F(ServerUrlTest, the_default_is_loopback_port_8000_and_is_never_stored) {
  EXPECT_EQ(server_base_url(*state_), "http://127.0.0.1:8000");
  EXPECT_EQ(state_->vault_service, "com.quarrin.desktop");
  EXPECT_EQ(state_->vault_account, "refresh-token");
  EXPECT_EQ(db_->get_setting("server_url").value(), std::nullopt);
}

TEST_F(ServerUrlTest, accepted_urls_are_stored_as_typed_without_trailing_slashes) {
  struct Case {
    const char* typed;
    const char* stored;
  } cases[] = {
      {"http://h:1/a/", "http://h:1/a"},
      {"http://127.0.0.1:8000/agent-api/", "http://127.0.0.1:8000/agent-api"},
      {"http://h///", "http://h"},
      {"HTTP://Example.COM:80/", "HTTP://Example.COM:80"},
      {"https://h/a/./b/", "https://h/a/./b"},
      {" http://h/x", " http://h/x"},
      {"http://h/a/b", "http://h/a/b"},
  };
  for (const auto& c : cases) {
    auto stored = set_server_url(*state_, c.typed);
    ASSERT_TRUE(stored.has_value()) << c.typed << ": " << stored.error().message;
    EXPECT_EQ(db_->get_setting("server_url").value(), std::optional<std::string>(c.stored)) << c.typed;
    EXPECT_EQ(server_base_url(*state_), c.stored) << c.typed;
  }
}

TEST_F(ServerUrlTest, refused_urls_give_their_text_and_keep_the_stored_one) {
  ASSERT_TRUE(set_server_url(*state_, "http://kept/").has_value());
  struct Case {
    const char* typed;
    const char* message;
  } cases[] = {
      {"ftp://x", "server URL must use http or https"},
      {"ws://h/", "server URL must use http or https"},
      {"localhost:8000", "server URL must use http or https"},
      {"not a url", "invalid server URL"},
      {"http://", "invalid server URL"},
      {"", "invalid server URL"},
      // The REST paths would follow a query or a fragment, the WebSocket path the parsed path.
      {"http://h/?q=1", "invalid server URL"},
      {"http://h#top", "invalid server URL"},
  };
  for (const auto& c : cases) {
    auto stored = set_server_url(*state_, c.typed);
    ASSERT_FALSE(stored.has_value()) << c.typed;
    EXPECT_EQ(stored.error().message, c.message) << c.typed;
    EXPECT_EQ(server_base_url(*state_), "http://kept") << c.typed;
  }
  // The parser's reason stays beneath "invalid server URL".
  auto invalid = set_server_url(*state_, "not a url");
  // wrap keeps the parser's error as the cause beneath the message "invalid server URL"; this line
  // checks only that the cause is there.
  ASSERT_NE(invalid.error().cause, nullptr);
}

TEST_F(ServerUrlTest, a_stored_value_of_only_slashes_gives_an_empty_base_url) {
  // Writing the setting directly skips the check of set_server_url. base_url_text then strips all
  // three slashes and returns an empty string rather than an error.
  ASSERT_TRUE(db_->set_setting("server_url", "///").has_value());
  EXPECT_EQ(server_base_url(*state_), "");
}

TEST_F(ServerUrlTest, the_access_token_is_a_copy_or_not_authenticated) {
  auto none = current_access_token(*state_);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "not authenticated");
  {
    // The token is set under the write lock, as a sign-in does, while current_access_token takes
    // only the shared lock to copy it.
    std::unique_lock lock(state_->session_mutex);
    state_->session.access_token = "at-1";
  }
  EXPECT_EQ(current_access_token(*state_), "at-1");
}

}  // namespace
}  // namespace quarrin
