// Starting, talking to and stopping the stand-in agent service for tests.
#include "testing/stand_in_service.hpp"

#include <curl/curl.h>

#include <cstring>
#include <mutex>

namespace quarrin::testing {
namespace {

// Called by curl for each chunk of the answer body, which it appends to the std::string given as
// CURLOPT_WRITEDATA; returning the full size * count tells curl the chunk was taken, and any other
// count would abort the transfer.
size_t append_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

Result<std::unique_ptr<StandInService>> StandInService::start(std::vector<std::string> extra_args) {
  static std::once_flag curl_once;
  // curl_global_init runs once per process, from whichever thread starts the first service, before
  // any control request makes an easy handle.
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  auto server = NodeServer::start(std::string(QUARRIN_STAND_IN_SERVICE_DIR) + "/server.mjs",
                                 std::move(extra_args), "the stand-in service");
  // A NodeServer failure, such as no port within 15 s or an early exit, is passed on with its own
  // text.
  if (!server) return fail(server.error());
  std::unique_ptr<StandInService> service(new StandInService());
  service->server_ = std::move(*server);
  return service;
}

Result<std::string> StandInService::control(std::string_view method, std::string_view path,
                                            std::string_view body) {
  // Each request gets its own easy handle, so no option set by one call carries into the next.
  CURL* curl = curl_easy_init();
  if (!curl) return fail("curl_easy_init failed");
  std::string url = base_url() + std::string(path);
  std::string method_text(method);
  std::string body_text(body);
  std::string answer;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method_text.c_str());
  // Only POST sends the body; for GET and other methods `body` is ignored. The explicit size means
  // the body's length does not depend on strlen.
  if (method_text == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body_text.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body_text.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  // Keeps curl from using signals for its timeout, since the test process runs many threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // Freed before the checks so that neither failure return leaks the handle or the header list.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK) return fail(std::string("control request failed: ") + curl_easy_strerror(code));
  // For example a 404 fails as "control request /__control/reset answered 404: " followed by the
  // body.
  if (status < 200 || status > 299)
    return fail("control request " + std::string(path) + " answered " + std::to_string(status) + ": " + answer);
  return answer;
}

Result<void> StandInService::override_response(const nlohmann::json& answer) {
  auto r = control("POST", "/__control/override", answer.dump());
  if (!r) return fail(r.error());
  return {};
}

Result<void> StandInService::clear_overrides() {
  auto r = control("POST", "/__control/clear_overrides");
  if (!r) return fail(r.error());
  return {};
}

Result<void> StandInService::reset() {
  auto r = control("POST", "/__control/reset");
  if (!r) return fail(r.error());
  return {};
}

Result<nlohmann::json> StandInService::requests() {
  auto r = control("GET", "/__control/requests");
  if (!r) return fail(r.error());
  // Parsing without exceptions yields a discarded value for text that is not JSON, which is turned
  // into a failure.
  auto value = nlohmann::json::parse(*r, nullptr, false);
  if (value.is_discarded()) return fail("the request log is not JSON");
  return value;
}

}  // namespace quarrin::testing
