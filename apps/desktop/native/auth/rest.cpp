// One REST request to the agent service over libcurl. The joined URL goes through the URL parser
// of set_server_url, and libcurl gets its serialisation. The HTTP client is one curl share handle
// (connection cache, DNS and TLS sessions) used by an easy handle per request; every request has
// the whole-request timeout, verifies TLS against the roots that the WebSocket trusts too, speaks
// only http and https, follows no redirect and is never retried.
#include "auth/rest.hpp"

#include <curl/curl.h>

#include <array>
#include <mutex>

#include "auth/trust_roots.hpp"
#include "auth/url_check.hpp"
#include "base/json_reader.hpp"
#include "base/utf8.hpp"

namespace quarrin {

// `created` guards the one-time creation of `share`. `locks` holds one mutex per kind of shared
// curl data, so the connection cache, DNS and TLS sessions lock independently.
struct HttpClient::Shared {
  std::once_flag created;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

namespace {

// The access kind is ignored, so shared and exclusive requests both take the mutex outright.
// `data` indexes `locks` and stays below CURL_LOCK_DATA_LAST.
void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<HttpClient::Shared*>(user)->locks[data].lock();
}
void unlock_share(CURL*, curl_lock_data data, void* user) {
  static_cast<HttpClient::Shared*>(user)->locks[data].unlock();
}

// curl_global_init runs at most once per process, however many HttpClient objects exist.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What one exchange gave: whether the final response head arrived, its status and the body.
struct Exchange {
  // The status of the latest status line seen. A later head overwrites it, so after an interim
  // "100 Continue" head the final status is what remains.
  long status = 0;
  // Set only by the blank line that closes a head with status 200 or above. The end of a 1xx head
  // does not count as the final head.
  bool head_complete = false;
  std::string body;
};

// curl calls this once per header line. Returning the full size keeps the transfer going.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    // The three characters after the first space are the code. For example, "HTTP/1.1 404 Not
    // Found\r\n" gives "404", so the status is 404. A line with no space gives 0.
    std::size_t space = line.find(' ');
    exchange->status = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
  } else if ((line == "\r\n" || line == "\n") && exchange->status >= 200) {
    exchange->head_complete = true;
  }
  return size * count;
}

// Each chunk of the body is appended as it arrives. Returning the full count tells curl that all
// of it was taken.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  static_cast<Exchange*>(user)->body.append(data, size * count);
  return size * count;
}

// The message is only curl's text for the code; callers wrap it with context.
Error curl_error(CURLcode code) { return Error{curl_easy_strerror(code), nullptr}; }

// libcurl and its TLS library start with the first request, not with the program: a start that
// makes no request to the service never loads their state (megabytes and milliseconds).
CURLSH* share_handle(HttpClient::Shared& shared) {
  // The share handle is made on the first request through this client. If curl_share_init fails,
  // `share` stays null, and call_once does not try again.
  std::call_once(shared.created, [&shared] {
    init_curl_once();
    shared.share = curl_share_init();
    if (!shared.share) return;
    curl_share_setopt(shared.share, CURLSHOPT_LOCKFUNC, lock_share);
    curl_share_setopt(shared.share, CURLSHOPT_UNLOCKFUNC, unlock_share);
    // The callbacks get the Shared object itself. It is heap-allocated, so its address stays fixed
    // for the client's life.
    curl_share_setopt(shared.share, CURLSHOPT_USERDATA, &shared);
    // The connection cache, DNS answers and TLS sessions are shared across this client's requests.
    curl_share_setopt(shared.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(shared.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(shared.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  });
  return shared.share;
}

// Any single well-formed JSON value is accepted, and finish() refuses anything after it.
Result<void> check_any_json(std::string_view body) {
  JsonReader reader(body);
  auto skipped = reader.skip_value();
  if (!skipped) return fail(skipped.error());
  return reader.finish();
}

// Each kind maps a 2xx body to its record. any_json only validates the body and returns an empty
// Json, discarding the content.
Result<ApiAnswer> decode_answer(std::string_view body, AnswerKind kind) {
  switch (kind) {
    case AnswerKind::auth_response: {
      auto r = parse_auth_response(body);
      if (!r) return fail(r.error());
      return ApiAnswer(std::move(*r));
    }
    case AnswerKind::model_list: {
      auto r = parse_model_list(body);
      if (!r) return fail(r.error());
      return ApiAnswer(std::move(*r));
    }
    case AnswerKind::usage_info: {
      auto r = parse_usage_info(body);
      if (!r) return fail(r.error());
      return ApiAnswer(*r);
    }
    case AnswerKind::any_json: {
      auto r = check_any_json(body);
      if (!r) return fail(r.error());
      return ApiAnswer(Json());
    }
  }
  // Reached only when `kind` holds a value outside the enumerators.
  return fail("unknown answer kind");
}

}  // namespace

Result<std::string> rest_request_url(std::string_view base_url, std::string_view path) {
  auto url = parse_url(std::string(base_url) + std::string(path));
  if (!url) return fail(url.error());
  if (url->scheme != "http" && url->scheme != "https") return fail("server URL must use http or https");
  return serialize_url(*url, false);
}

HttpClient::HttpClient(std::chrono::milliseconds timeout)
    : timeout_(timeout), shared_(std::make_unique<Shared>()) {}

// curl_share_cleanup runs only if a request ever created the share handle.
HttpClient::~HttpClient() {
  if (shared_ && shared_->share) curl_share_cleanup(shared_->share);
}

// Linear search of the table. 404 gives "404 Not Found"; a code not listed, such as 299, gives
// "299 <unknown status code>".
std::string status_text(long code) {
  static constexpr std::pair<long, const char*> kPhrases[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"},
      {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
      {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {425, "Too Early"}, {426, "Upgrade Required"},
      {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  for (const auto& [number, phrase] : kPhrases)
    if (number == code) return std::to_string(code) + " " + phrase;
  return std::to_string(code) + " <unknown status code>";
}

// Steps: resolve the base URL, build the headers and token, join the URL, run one curl transfer,
// then sort the result by whether a final head came and by its status. Every early return frees
// what was already made.
Result<ApiAnswer> api_request(ServiceState& state, HttpMethod method, std::string_view path,
                              const std::optional<Json>& body, bool authenticated, AnswerKind kind) {
  auto base = server_base_url(state);
  if (!base) return fail(base.error());

  std::string body_text;
  curl_slist* headers = nullptr;
  // The guard holds a reference to `headers`, so it frees the list as later appends grew it, on
  // every return path.
  struct HeaderList {
    curl_slist*& list;
    ~HeaderList() { curl_slist_free_all(list); }
  } header_guard{headers};
  // curl would otherwise add "Expect: 100-continue" to larger bodies.
  headers = curl_slist_append(headers, "Expect:");
  // The body text is a local string. It stays alive through curl_easy_perform, which reads it from
  // CURLOPT_POSTFIELDS.
  if (body) {
    body_text = to_json_text(*body);
    headers = curl_slist_append(headers, "Content-Type: application/json");
  }
  // A missing token fails before any network work. A token that is not a valid header value never
  // reaches the header list.
  if (authenticated) {
    auto token = current_access_token(state);
    if (!token) return fail("not authenticated");
    if (!is_valid_header_value(*token))
      return fail(Error{"the access token is not a valid header value", nullptr}.wrap("server request failed"));
    std::string line = "Authorization: Bearer " + *token;
    headers = curl_slist_append(headers, line.c_str());
    // curl_slist_append keeps its own copy, so this local buffer is wiped once it is no longer
    // needed.
    std::fill(line.begin(), line.end(), '\0');
  }

  // The URL is built after the headers, so the token checks come before URL errors.
  auto url = rest_request_url(*base, path);
  if (!url) return fail(url.error().wrap("server request failed"));

  CURLSH* share = share_handle(state.http.shared());
  CURL* curl = curl_easy_init();
  if (!curl) return fail(Error{"the HTTP client could not start a request", nullptr}.wrap("server request failed"));
  // The easy handle is freed on every return. This guard is declared after header_guard, so it is
  // destroyed first, before the header list it points to.
  struct EasyGuard {
    CURL* curl;
    ~EasyGuard() { curl_easy_cleanup(curl); }
  } easy_guard{curl};

  // `exchange` receives both callbacks and must outlive curl_easy_perform.
  Exchange exchange;
  curl_easy_setopt(curl, CURLOPT_SHARE, share);
  curl_easy_setopt(curl, CURLOPT_URL, url->c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // libcurl uses no signals, which is what a multi-threaded program needs.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // A limit on the whole transfer, connection included, taken from the client's setting.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(state.http.timeout().count()));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // The roots that the task's WebSocket trusts too; none where there are none.
  const TrustRoots roots = system_trust_roots();
  curl_easy_setopt(curl, CURLOPT_CAINFO, roots.file.empty() ? nullptr : roots.file.c_str());
  curl_easy_setopt(curl, CURLOPT_CAPATH, roots.dir.empty() ? nullptr : roots.dir.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
  // POST sends the body with an explicit size. Without a body the size is 0, and libcurl still
  // makes a POST.
  if (method == HttpMethod::post) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body_text.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body_text.c_str());
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }

  CURLcode code = curl_easy_perform(curl);
  // Without a final head there is no usable answer. When curl still reported success, the error is
  // given as a receive error.
  if (!exchange.head_complete) {
    return fail(curl_error(code == CURLE_OK ? CURLE_RECV_ERROR : code).wrap("server request failed"));
  }
  // A 2xx answer whose transfer then failed, such as a timeout during the body, counts as an
  // invalid response rather than being decoded.
  if (exchange.status >= 200 && exchange.status <= 299) {
    if (code != CURLE_OK) return fail(curl_error(code).wrap("invalid server response"));
    auto answer = decode_answer(exchange.body, kind);
    if (!answer) return fail(answer.error().wrap("invalid server response"));
    return answer;
  }
  // For other statuses the body is quoted only if the transfer finished, converted to UTF-8
  // lossily. For example: "server returned 404 Not Found: {...}".
  std::string text = code == CURLE_OK ? to_utf8_lossy(exchange.body) : std::string();
  return fail("server returned " + status_text(exchange.status) + ": " + text);
}

}  // namespace quarrin
