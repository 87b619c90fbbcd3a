// The service base URL as both clients take it: whatever set_server_url stores gives a WebSocket
// request and a REST URL that the HTTP client accepts, both naming the same host; what either
// would refuse is refused when it is set.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "agent_client/agent_url.hpp"
#include "agent_client/ws_client.hpp"
#include "auth/url_check.hpp"
#include "auth/rest.hpp"
#include "auth/service_state.hpp"
#include "db/database.hpp"

namespace quarrin {
namespace {

// The host that libcurl reads from `url` (as the easy interface parses a request's URL), or
// the libcurl error text.
std::string curl_host(const std::string& url) {
  // The host is read through libcurl's own URL API, so the comparison uses the host libcurl would
  // connect to rather than what quarrin's parser reports. The two flags let a scheme-less or
  // unsupported-scheme string still parse instead of failing.
  CURLU* handle = curl_url();
  CURLUcode code = curl_url_set(handle, CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME);
  std::string out;
  char* host = nullptr;
  if (code == CURLUE_OK) code = curl_url_get(handle, CURLUPART_HOST, &host, 0);
  // On failure the text starts with "curl: ", so it can never equal an expected host and shows up
  // as a plain mismatch with libcurl's reason.
  out = code == CURLUE_OK ? std::string(host) : std::string("curl: ") + curl_url_strerror(code);
  curl_free(host);
  curl_url_cleanup(handle);
  return out;
}

// Each test gets a new store in its own temporary directory and a ServiceState built over it, so
// settings written by one test are never seen by another.
class StoredBaseUrl : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "quarrin-agent-url-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    auto db = open_database(dir_ / "quarrin.db");
    ASSERT_TRUE(db.has_value()) << db.error().message;
    state_ = std::make_unique<ServiceState>(*db);
  }
  void TearDown() override {
    // The state, which was given the database, is dropped before the directory holding the
    // database files is removed.
    state_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  std::unique_ptr<ServiceState> state_;
};

// Each typed URL is either refused by set_server_url with exactly the text in `host`, or stored.
// In the second case, the REST URL built from the stored base must reach `host` as libcurl reads
// it, and the WebSocket request must name the same host.
TEST_F(StoredBaseUrl, is_usable_by_the_rest_and_the_websocket_client_or_refused) {
  struct Case {
    const char* typed;
    const char* host;  // the host both clients reach, or the refusal of set_server_url
    const char* ws_target = nullptr;
  } cases[] = {
      {"http://b\xc3\xbc" "cher.example/", "xn--bcher-kva.example"},
      {"http://ex%61mple.com/", "example.com"},
      {"http://exa\tmple.com/", "example.com"},
      {"http://exa\nmple.com:81/", "example.com"},
      {" http://h/agent-api/", "h", "/agent-api/api/v1/agent/ws"},
      {"http:\\\\h\\agent-api\\", "h", "/agent-api/api/v1/agent/ws"},
      {"HTTPS://H.Example:443/A%20b/./c/", "h.example", "/A%20b/c/api/v1/agent/ws"},
      {"http://0x7f.1:8000", "127.0.0.1"},
      {"http://[0::1]:9/", "[::1]"},
      {"http://user:p@ss@h/", "h"},
      {"http://h/a b/", "h", "/a%20b/api/v1/agent/ws"},
      {"http://h/a b/?q=a b#f g", "invalid server URL"},
      {"http://h?", "invalid server URL"},
      {"http://h/#", "invalid server URL"},
      {"http://\xef\xbd\x88.example", "h.example"},
      {"http://h/agent-api\\", "h", "/agent-api/api/v1/agent/ws"},
      {"http://h/agent-api ", "h", "/agent-api/api/v1/agent/ws"},
      {"http://h/agent-api/ ", "h", "/agent-api/api/v1/agent/ws"},
      {"http://h:81/agent-api\x01", "h", "/agent-api/api/v1/agent/ws"},
      {"http://h/a/..", "h", "/api/v1/agent/ws"},
      {"http://a!b/", "invalid server URL"},
      {"http://a{b/", "invalid server URL"},
      {"http://%F0/", "invalid server URL"},
      {"http://h:65536/", "invalid server URL"},
      {"http://", "invalid server URL"},
      {"ftp://h/", "server URL must use http or https"},
      {"ws://h/", "server URL must use http or https"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    auto stored = set_server_url(*state_, c.typed);
    if (!stored) {
      EXPECT_EQ(stored.error().message, c.host);
      continue;
    }
    auto base = server_base_url(*state_);
    ASSERT_TRUE(base.has_value());

    auto rest = rest_request_url(*base, "/api/v1/models");
    ASSERT_TRUE(rest.has_value()) << rest.error().message;
    EXPECT_EQ(curl_host(*rest), c.host) << *rest;

    auto request = agent_ws_request(*base);
    ASSERT_TRUE(request.has_value()) << *base << ": " << request.error().message;
    std::string host = c.host;
    // libcurl keeps the brackets of an IPv6 host while WsRequest drops them, so "[::1]" is
    // compared as "::1".
    if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
    EXPECT_EQ(request->host, host) << *base;
    if (c.ws_target) {
      EXPECT_EQ(request->target, c.ws_target) << *base;
    }
    // Without a query or a fragment (where the REST path goes after them as text), both
    // clients reach the same path below the base URL.
    if (std::string_view(c.typed).find_first_of("?#") == std::string_view::npos) {
      // The REST URL is parsed back with quarrin's parser so its path can be compared with the
      // WebSocket target.
      auto parsed = parse_url(*rest);
      ASSERT_TRUE(parsed.has_value());
      const std::string ws_suffix = "/api/v1/agent/ws";
      const std::string rest_suffix = "/api/v1/models";
      ASSERT_TRUE(request->target.ends_with(ws_suffix));
      ASSERT_TRUE(parsed->path.ends_with(rest_suffix)) << *rest;
      EXPECT_EQ(parsed->path.substr(0, parsed->path.size() - rest_suffix.size()),
                request->target.substr(0, request->target.size() - ws_suffix.size()))
          << *rest;
    }
  }
}

TEST_F(StoredBaseUrl, drops_the_end_that_the_url_parser_drops_and_trailing_separators) {
  struct Case {
    const char* typed;
    const char* stored;
  } cases[] = {
      {"http://h:8000/agent-api\\", "http://h:8000/agent-api"},
      {"http://h:8000/agent-api ", "http://h:8000/agent-api"},
      {"http://h:8000/agent-api/ ", "http://h:8000/agent-api"},
      {"http://h:8000/agent-api\x01", "http://h:8000/agent-api"},
      {" \thttp://h:8000/agent-api/\\/\n", " \thttp://h:8000/agent-api"},
      {"http://h:8000/agent-api/", "http://h:8000/agent-api"},
      {"HTTP://H:80/A b/", "HTTP://H:80/A b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    ASSERT_TRUE(set_server_url(*state_, c.typed).has_value());
    // The setting is read raw and compared as an optional string, so a missing setting fails here
    // instead of comparing empty text.
    EXPECT_EQ(state_->database->get_setting("server_url").value(), std::optional<std::string>(c.stored));
    EXPECT_EQ(server_base_url(*state_).value(), c.stored);
  }
  // A text stored some other way is read in the same form.
  ASSERT_TRUE(state_->database->set_setting("server_url", "http://h:8000/x/ \x7f"));
  EXPECT_EQ(server_base_url(*state_).value(), "http://h:8000/x/ \x7f");
  ASSERT_TRUE(state_->database->set_setting("server_url", "http://h:8000/x/ \x01"));
  EXPECT_EQ(server_base_url(*state_).value(), "http://h:8000/x");
}

// The base URL and the path are joined as plain text and then re-serialised. A query therefore
// swallows the path, a fragment drops it, and the host is lowercased, IDNA-encoded and loses its
// default port.
TEST(RestRequestUrl, joins_as_text_then_serialises_for_the_http_client) {
  struct Case {
    const char* base;
    const char* url;  // or the parser's error
  } cases[] = {
      {"http://h:8000/agent-api", "http://h:8000/agent-api/api/v1/models"},
      {"http://h/?q=1", "http://h/?q=1/api/v1/models"},
      {"http://h/x#frag", "http://h/x"},
      {"HTTP://B\xc3\x9c" "CHER.example:80", "http://xn--bcher-kva.example/api/v1/models"},
      {"", "invalid URL: no scheme"},
      {"http://a!b", "invalid URL: invalid character in host"},
  };
  for (const auto& c : cases) {
    auto url = rest_request_url(c.base, "/api/v1/models");
    // Success and failure are compared against the same expected string: the URL on success, the
    // parser's message on failure.
    EXPECT_EQ(url ? *url : url.error().message, c.url) << c.base;
  }
}

}  // namespace
}  // namespace quarrin
