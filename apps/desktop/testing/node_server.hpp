// Test support: one Node.js server of the tests (a script that prints "LISTENING <port>" on its
// standard output once it listens on loopback), run for the life of one object. The child is
// killed when the object goes away, and also when the thread that started it ends.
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
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.hpp"

namespace quarrin::testing {

class NodeServer {
 public:
  // Starts `node <script> --port 0 <args...>` and waits up to 15 s for its port. `what` names the
  // server in the error texts.
  static Result<std::unique_ptr<NodeServer>> start(const std::string& script,
                                                   std::vector<std::string> args,
                                                   std::string_view what) {
    std::vector<std::string> command = {"node", script, "--port", "0"};
    command.insert(command.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : command) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const std::string name(what);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return fail(os_error(errno).wrap("failed to start " + name));
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
      int err = errno;
      close(out[0]);
      close(out[1]);
      return fail(os_error(err).wrap("failed to start " + name));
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
    std::unique_ptr<NodeServer> server(new NodeServer());
    server->pid_ = pid;
    server->stdout_fd_ = out[0];

    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (server->port_ <= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return fail(name + " did not report its port within 15 s");
      pollfd p{out[0], POLLIN, 0};
      int ready = poll(&p, 1, static_cast<int>(left.count()));
      if (ready <= 0) continue;
      char c;
      if (read(out[0], &c, 1) <= 0) return fail(name + " ended before it reported its port");
      if (c != '\n') {
        line += c;
        continue;
      }
      if (line.rfind("LISTENING ", 0) == 0) {
        server->port_ = std::atoi(line.c_str() + 10);
        if (server->port_ <= 0) return fail(name + " reported no usable port");
      }
      line.clear();
    }
    // Keep its standard output drained so that later writes never block or fail.
    int fd = out[0];
    server->drain_ = std::thread([fd] {
      char buffer[4096];
      while (read(fd, buffer, sizeof buffer) > 0) {
      }
    });
    return server;
  }

  // Ends the server: SIGTERM, then SIGKILL when it is still there after one second.
  ~NodeServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      bool ended = false;
      for (int i = 0; i < 50 && !ended; ++i) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          ended = true;
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      }
      if (!ended) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    if (drain_.joinable()) drain_.join();
    if (stdout_fd_ >= 0) close(stdout_fd_);
  }
  NodeServer(const NodeServer&) = delete;
  NodeServer& operator=(const NodeServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>", no trailing '/'.
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  NodeServer() = default;
  pid_t pid_ = -1;
  int port_ = 0;
  int stdout_fd_ = -1;
  std::thread drain_;
};

}  // namespace quarrin::testing
