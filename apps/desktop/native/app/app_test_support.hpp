// Test support for the program's tests: a headless host with the real setup hook and command
// handler over a fresh data folder, and small fixture helpers.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "app/dispatcher.hpp"
#include "app/setup_app.hpp"
#include "base/ids.hpp"
#include "base/json_writer.hpp"
#include "shell/headless_host.hpp"

namespace quarrin::testing {

// A folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    path_ = std::filesystem::temp_directory_path() / ("quarrin-app-" + new_uuid_v4());
    std::filesystem::create_directories(path_);
    path_ = std::filesystem::canonical(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline shell::Builder app_builder() {
  shell::Builder builder;
  builder.setup(setup_app).invoke_handler(command_handler());
  return builder;
}

// The program as the page sees it, over its own data folder.
class AppHarness {
 public:
  AppHarness() : host_(app_builder(), data_.path() / "data") {
    auto started = host_.start();
    if (!started) ADD_FAILURE() << "setup failed: " << started.error().message;
  }

  shell::HeadlessHost& host() { return host_; }
  AppState& state() { return *host_.state<AppState>(); }
  const std::filesystem::path& temp() const { return data_.path(); }

  // The reply as JSON text, or "error: <text>".
  std::string call(const std::string& command, Json args = Json::object()) {
    auto reply = host_.invoke(command, std::move(args));
    return reply ? *reply : "error: " + reply.error().message;
  }
  Json call_json(const std::string& command, Json args = Json::object()) {
    auto reply = host_.invoke(command, std::move(args));
    if (!reply) {
      ADD_FAILURE() << command << " failed: " << reply.error().message;
      return Json();
    }
    return Json::parse(*reply);
  }

  // A stored project for `folder` (made when missing) and one session in it.
  Project add_project(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    auto project = state().database->upsert_project(folder.string(), "Unknown", std::nullopt);
    EXPECT_TRUE(project.has_value());
    return *project;
  }
  std::string add_session(const std::string& project_id) {
    auto session = state().database->insert_session(project_id, "session");
    EXPECT_TRUE(session.has_value());
    return session->id;
  }

 private:
  TempDir data_;
  shell::HeadlessHost host_;
};

}  // namespace quarrin::testing
