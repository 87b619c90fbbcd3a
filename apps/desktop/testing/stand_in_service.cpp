// Starting, talking to and stopping the stand-in agent service for tests.
#include "testing/stand_in_service.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

namespace quarrin::testing {
namespace {

size_t append_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

Result<std::unique_ptr<StandInService>> StandInService::start(std::vector<std::string> extra_args) {
  static std::once_flag curl_once;
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::string script = std::string(QUARRIN_STAND_IN_SERVICE_DIR) + "/server.mjs";
  std::vector<std::string> args = {"node", script, "--port", "0"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return fail(os_error(errno).wrap("failed to start the stand-in service"));
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    int err = errno;
    close(out[0]);
    close(out[1]);
    return fail(os_error(err).wrap("failed to start the stand-in service"));
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) dup2(null_fd, STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    execvp("node", argv.data());
    _exit(127);
  }
  close(out[1]);

  std::unique_ptr<StandInService> service(new StandInService());
  service->pid_ = pid;
  service->stdout_fd_ = out[0];

  // Read until the "LISTENING <port>" line.
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("the stand-in service did not report its port within 15 s");
    pollfd p{out[0], POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char c;
    ssize_t n = read(out[0], &c, 1);
    if (n <= 0) return fail("the stand-in service ended before it reported its port");
    if (c != '\n') {
      line += c;
      continue;
    }
    if (line.rfind("LISTENING ", 0) == 0) {
      service->port_ = std::atoi(line.c_str() + 10);
      break;
    }
    line.clear();
  }
  if (service->port_ <= 0) return fail("the stand-in service reported no usable port");
  // Keep its standard output drained so that later writes never block or fail.
  int fd = out[0];
  service->drain_ = std::thread([fd] {
    char buffer[4096];
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
  });
  return service;
}

StandInService::~StandInService() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 50 && !ended; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) ended = true;
      else std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  if (drain_.joinable()) drain_.join();
  if (stdout_fd_ >= 0) close(stdout_fd_);
}

std::string StandInService::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

Result<std::string> StandInService::control(std::string_view method, std::string_view path,
                                            std::string_view body) {
  CURL* curl = curl_easy_init();
  if (!curl) return fail("curl_easy_init failed");
  std::string url = base_url() + std::string(path);
  std::string method_text(method);
  std::string body_text(body);
  std::string answer;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method_text.c_str());
  if (method_text == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body_text.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body_text.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK) return fail(std::string("control request failed: ") + curl_easy_strerror(code));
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
  auto value = nlohmann::json::parse(*r, nullptr, false);
  if (value.is_discarded()) return fail("the request log is not JSON");
  return value;
}

}  // namespace quarrin::testing
