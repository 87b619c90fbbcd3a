// Test support: runs the stand-in release host (server.mjs beside this header, under Node.js)
// on a free loopback port for the life of one object, serving the files of a given folder.
// The child is killed when the object goes away (and when the test process dies).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quarrin::testing {

class ReleaseHost {
 public:
  // Starts `node server.mjs --port 0 --root <root>`; null when it did not report its port in 15 s.
  static std::unique_ptr<ReleaseHost> start(const std::filesystem::path& root) {
    std::string script = (std::filesystem::path(__FILE__).parent_path() / "server.mjs").string();
    std::vector<std::string> args = {"node", script, "--port", "0", "--root", root.string()};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return nullptr;
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
      close(out[0]);
      close(out[1]);
      return nullptr;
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
    std::unique_ptr<ReleaseHost> host(new ReleaseHost());
    host->pid_ = pid;
    host->stdout_fd_ = out[0];
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (host->port_ == 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return nullptr;
      pollfd p{out[0], POLLIN, 0};
      int ready = poll(&p, 1, static_cast<int>(left.count()));
      if (ready <= 0) continue;
      char c;
      if (read(out[0], &c, 1) <= 0) return nullptr;
      if (c != '\n') {
        line += c;
      } else if (line.rfind("LISTENING ", 0) == 0) {
        host->port_ = std::atoi(line.c_str() + 10);
      } else {
        line.clear();
      }
    }
    int fd = out[0];
    host->drain_ = std::thread([fd] {
      char buffer[4096];
      while (read(fd, buffer, sizeof buffer) > 0) {
      }
    });
    return host;
  }

  ~ReleaseHost() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (drain_.joinable()) drain_.join();
    if (stdout_fd_ >= 0) close(stdout_fd_);
  }
  ReleaseHost(const ReleaseHost&) = delete;
  ReleaseHost& operator=(const ReleaseHost&) = delete;

  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  ReleaseHost() = default;
  pid_t pid_ = -1;
  int port_ = 0;
  int stdout_fd_ = -1;
  std::thread drain_;
};

}  // namespace quarrin::testing
