// The self-update of the updater plugin: the release check against the configured endpoint, the
// download of the installer with its progress messages, the signature check against the
// configured public key, and the install, which on Linux replaces the running executable
// atomically. The plugin (plugins.cpp) hands its commands to run_updater_command; the process
// plugin's restart starts restart_executable().
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "shell/shell.hpp"

namespace quarrin::shell {

// A semantic version: major.minor.patch, an optional pre-release ("-rc.1") and optional build
// metadata ("+abc", ignored in comparisons).
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;
};
Result<Version> parse_version(std::string_view text);
// Semantic-version precedence: negative, zero or positive as a is older, equal or newer.
int compare_versions(const Version& a, const Version& b);

// The release target of this build, e.g. "linux-x86_64".
std::string release_target();

struct UpdaterOptions {
  std::string endpoint;         // the release manifest's URL
  std::string pubkey;           // Base64 minisign public-key file
  std::string current_version;  // the running application's version
  std::string target = release_target();
  std::filesystem::path executable;  // what an install replaces; empty: the running executable
  // Certificates (PEM) trusted in place of the system's roots, for a test's own release host;
  // empty, as the program always leaves it: the system's roots.
  std::filesystem::path ca_file;
};

// A newer release found by a check.
struct Release {
  std::string version;
  std::string current_version;
  std::optional<std::string> notes;
  std::optional<std::string> date;
  std::string url;
  std::string signature;
  nlohmann::json raw;  // the manifest as served
};

// Reads a release manifest: the release when it is newer than `options.current_version`, none
// when it is not. A newer release must name an installer for `options.target` (or carry "url" and
// "signature" at its top level).
Result<std::optional<Release>> read_manifest(std::string_view body, const UpdaterOptions& options);

// GETs the manifest within `timeout` (the whole request): 204 means no update; any other status
// outside 200..299 fails.
Result<std::optional<Release>> check_for_update(const UpdaterOptions& options, std::chrono::milliseconds timeout);

// Progress of a download, each message a JSON text: {"event":"Started","data":{"contentLength":N}}
// (no contentLength when the server announces none), {"event":"Progress","data":{"chunkLength":N}}
// per received piece, then {"event":"Finished"} once the whole installer is in.
using ProgressSink = std::function<void(std::string message_json)>;

// Downloads the installer within `timeout` and checks its signature; only verified bytes return.
Result<std::string> download_release(const Release& release, const UpdaterOptions& options,
                                     std::chrono::milliseconds timeout, const ProgressSink& progress);

// Replaces `target` by `bytes`: written beside it, given its mode, synced, then renamed over it,
// so the target is either the old or the new file, never a torn one.
Result<void> install_executable(const std::filesystem::path& target, std::string_view bytes);

// The plugin's commands: "check" {timeout}, "download" {onEvent, rid, timeout}, "install" {rid},
// "download_and_install" {onEvent, rid, timeout}. The work runs off the calling thread; `reply`
// is called once. A check that finds a release answers its metadata with a handle id "rid".
void run_updater_command(App& app, const std::string& command, const nlohmann::json& args,
                         const UpdaterOptions& options, Reply reply);

// What a restart runs: the executable an update was installed over in this run (the running
// process still maps the replaced file), else "/proc/self/exe".
std::filesystem::path restart_executable();

}  // namespace quarrin::shell
