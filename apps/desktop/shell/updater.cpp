// The updater's release check, download, signature check and install, and the handles that a
// check gives to the page (kept in the App's resource table). Network work runs through libcurl
// (https only, redirects included; TLS verified; whole-request time-outs) on the runtime's
// blocking pool.
#include "shell/updater.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "base/json_writer.hpp"
#include "base/runtime.hpp"
#include "shell/command_route.hpp"
#include "shell/minisign.hpp"

namespace quarrin::shell {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// 1 << 20 is 1,048,576 bytes. check_for_update stops the transfer as soon as the body would grow
// past this.
constexpr std::size_t kMaxManifestBytes = 1 << 20;            // 1 MiB
// 512ull << 20 is 536,870,912 bytes. It is checked against the announced Content-Length and again
// against the bytes gathered so far.
constexpr std::uint64_t kMaxInstallerBytes = 512ull << 20;     // 512 MiB, held in memory until installed
// These are used when the page passes no timeout or 0. They are 30 s for a check and 10 min for a
// download, and each covers the whole request.
constexpr milliseconds kDefaultCheckTimeout{30000};
constexpr milliseconds kDefaultDownloadTimeout{600000};

// ---- versions -----------------------------------------------------------------------------

bool all_digits(std::string_view text) {
  // Empty text is not a number, so an empty identifier falls through to identifier_chars, which
  // refuses it.
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Allows only the characters of semver pre-release and build identifiers: ASCII letters, digits
// and '-'. Empty text fails, so "1.0.0-" and "1.0.0+a..b" are refused.
bool identifier_chars(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  }
  return true;
}

std::optional<std::uint64_t> numeric_part(std::string_view text) {
  // Refuses leading zeros ("01") and more than 19 digits. Because of that limit the loop below
  // cannot overflow: 9,999,999,999,999,999,999 is below 2^64 ≈ 1.8e19.
  if (!all_digits(text) || (text.size() > 1 && text[0] == '0') || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) value = value * 10 + static_cast<std::uint64_t>(c - '0');
  return value;
}

// Always yields at least one part: "" gives [""] and "a." gives ["a", ""]. The empty parts reach
// the validators and fail there.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// The versions that a signature's trusted comment names: its tab-separated fields
// "version:<version>" (beside "timestamp:" and "file:"); none when it names no version.
std::vector<std::string_view> signed_versions(std::string_view comment) {
  std::vector<std::string_view> versions;
  for (auto field : split(comment, '\t')) {
    // substr(8) drops the 8-character "version:" prefix. Several version fields yield several
    // entries, and download_release requires every one of them to match.
    if (field.starts_with("version:")) versions.push_back(field.substr(8));
  }
  return versions;
}

// ---- HTTP ---------------------------------------------------------------------------------

void curl_ready() {
  // curl_global_init must not race with other curl use, and commands run on pool threads. The
  // once_flag makes the first request run it exactly once per process.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using BodySink = std::function<Result<void>(CURL* curl, std::string_view piece)>;

// Handed to curl as WRITEDATA. A C callback can signal failure only through a short return count,
// so this struct carries the sink and brings the sink's real error back to http_get.
struct WriteState {
  CURL* curl;
  const BodySink* sink;
  std::optional<Error> error;
};

// Any return other than size*count makes curl abort with a write error. Exceptions are caught here
// so they never unwind through curl's C frames.
size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<WriteState*>(user);
  try {
    auto done = (*state->sink)(state->curl, std::string_view(data, size * count));
    if (!done) {
      state->error = done.error();
      return 0;
    }
  } catch (const std::exception& e) {
    state->error = Error{std::string("the transfer failed: ") + e.what(), nullptr};
    return 0;
  } catch (...) {
    state->error = Error{"the transfer failed", nullptr};
    return 0;
  }
  return size * count;
}

// Whether curl reads `url` with the scheme https (a URL without a scheme it takes for http).
bool is_https(const std::string& url) {
  // Parses with curl's own URL parser, so the scheme judged here is the one curl acted on. With
  // CURLU_GUESS_SCHEME, "example.org/x" comes out as http and is refused.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  char* scheme = nullptr;
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME) != CURLUE_OK ||
      curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
    return false;
  }
  bool https = std::string_view(scheme) == "https";
  curl_free(scheme);
  return https;
}

std::string user_agent(const UpdaterOptions& options) { return "Quarrin/" + options.current_version; }

// One GET of `url` within `timeout` (the whole request, redirects included). The final status.
// `what` names the request in error texts ("the update check"). Only https is spoken: a URL of
// any other scheme, or a redirect to one, is refused before anything is sent to it.
Result<long> http_get(const std::string& url, milliseconds timeout, const UpdaterOptions& options,
                      const BodySink& sink, const std::string& what) {
  const std::string agent = user_agent(options);
  curl_ready();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return fail(what + " failed: the HTTP client could not be created");
  // Zero-initialised so that error_text[0] shows whether curl wrote a message; if it did not,
  // curl_easy_strerror supplies one.
  char error_text[CURL_ERROR_SIZE] = {};
  WriteState state{curl.get(), &sink, std::nullopt};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Limiting both the first request and every redirect to https is what makes curl stop with
  // CURLE_UNSUPPORTED_PROTOCOL instead of connecting over another scheme.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  // A sixth redirect fails through curl's too-many-redirects error, which is reported by the
  // generic branch below.
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Tells curl not to use signals for its time-outs. Transfers run on worker threads, where signal
  // handlers would misbehave.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // timeout_arg caps the value at 86,400,000 ms, which fits even a 32-bit long.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  // A configured ca_file replaces the system trust entirely. CAPATH is cleared so that only that
  // PEM bundle verifies the server.
  if (!options.ca_file.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &state);
  CURLcode code = curl_easy_perform(c);
  // The sink's error is checked before curl's code. curl then reports only a write error, which
  // would hide the real reason, such as the size cap.
  if (state.error) return fail(*state.error);
  if (code == CURLE_OPERATION_TIMEDOUT) {
    return fail(what + " timed out after " + std::to_string(timeout.count()) + " ms");
  }
  if (code == CURLE_UNSUPPORTED_PROTOCOL) {
    // curl refuses a scheme where it would connect: at the URL itself, or at a redirect, whose
    // target is then the effective URL.
    long redirects = 0;
    char* effective = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_COUNT, &redirects);
    curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
    std::string refused = effective ? effective : url;
    if (!is_https(refused)) {
      if (redirects == 0) return fail(what + " failed: " + url + " is not an https URL");
      return fail(what + " failed: the server redirected to " + refused + ", which is not an https URL");
    }
  }
  if (code != CURLE_OK) {
    std::string detail = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code));
    return fail(what + " failed: " + detail);
  }
  // Any status can arrive here. Callers decide which statuses count as success.
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

bool success_status(long status) { return status >= 200 && status <= 299; }

// ---- progress messages --------------------------------------------------------------------

std::string started_message(std::optional<std::uint64_t> content_length) {
  std::string data;
  ObjectWriter writer(data);
  if (content_length) writer.unsigned_int("contentLength", *content_length);
  writer.finish();
  std::string out;
  ObjectWriter(out).text("event", "Started").raw("data", data).finish();
  return out;
}

std::string progress_message(std::uint64_t chunk_length) {
  std::string data;
  ObjectWriter(data).unsigned_int("chunkLength", chunk_length).finish();
  std::string out;
  ObjectWriter(out).text("event", "Progress").raw("data", data).finish();
  return out;
}

std::string finished_message() {
  std::string out;
  ObjectWriter(out).text("event", "Finished").finish();
  return out;
}

// ---- the executable -----------------------------------------------------------------------

std::mutex g_installed_mutex;
// Set by install_from after a successful install. Later installs and restart_executable use it,
// because after the rename /proc/self/exe names the replaced file. It is guarded by
// g_installed_mutex.
std::optional<fs::path> g_installed;  // what an install replaced in this run

// The release that an install of this run put in place, and the file it wrote: until the restart
// the program runs its old version, but no release older than this one is offered over it. A
// file that was changed since (same path, other file) no longer counts as that release.
struct InstalledRelease {
  fs::path target;  // canonical
  std::string version;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
};
// This record, like g_installed, is read and written only under g_installed_mutex.
std::optional<InstalledRelease> g_installed_release;

// Compares device and inode, then size and nanosecond mtime. Another file at the same path, or
// this file rewritten in place, fails at least one of these.
bool same_file(const InstalledRelease& installed, const struct stat& info) {
  return info.st_dev == installed.device && info.st_ino == installed.inode && info.st_size == installed.size &&
         info.st_mtim.tv_sec == installed.modified.tv_sec && info.st_mtim.tv_nsec == installed.modified.tv_nsec;
}

void remember_installed(const fs::path& target, const std::string& version) {
  std::error_code ec;
  // Resolved to its canonical path so that installed_version compares it with a canonical path
  // however the executable was named.
  fs::path canonical = fs::canonical(target, ec);
  struct stat info {};
  std::lock_guard lock(g_installed_mutex);
  // Reset first, so a failed canonical or stat leaves no record at all, never a stale one from an
  // earlier install.
  g_installed_release.reset();
  if (ec || ::stat(canonical.c_str(), &info) != 0) return;
  g_installed_release = InstalledRelease{canonical, version, info.st_dev, info.st_ino, info.st_size, info.st_mtim};
}

// The version of the release this run installed at the executable that `options` name (the
// running one when they name none), while that file is still the one it wrote.
std::optional<std::string> installed_version(const UpdaterOptions& options) {
  std::lock_guard lock(g_installed_mutex);
  if (!g_installed_release) return std::nullopt;
  std::error_code ec;
  // With no executable option, the stored target is compared with itself, and only the stat and
  // same_file checks decide.
  fs::path target = options.executable.empty() ? g_installed_release->target : fs::canonical(options.executable, ec);
  struct stat info {};
  if (ec || target != g_installed_release->target || ::stat(target.c_str(), &info) != 0 ||
      !same_file(*g_installed_release, info)) {
    return std::nullopt;
  }
  return g_installed_release->version;
}

Result<fs::path> running_executable() {
  {
    std::lock_guard lock(g_installed_mutex);
    // After an install in this run, a second install targets the same path, since /proc/self/exe
    // now names the replaced file.
    if (g_installed) return *g_installed;
  }
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("cannot install the update: the running executable cannot be found: " + os_error(ec.value()).message);
  // On Linux the link target gains " (deleted)" once the running file is unlinked, so the path no
  // longer names a file to replace.
  if (path.string().ends_with(" (deleted)")) {
    return fail("cannot install the update: the running executable was removed");
  }
  return path;
}

Error install_error(const fs::path& target, int errnum) {
  return Error{"cannot install the update over " + target.string() + ": " + os_error(errnum).message, nullptr};
}

// ---- handles ------------------------------------------------------------------------------

// What a check gives the page, held in the App's resource table under its rid until the page
// closes it ("plugin:resources|close") or the table drops it as one of its oldest.
struct UpdateHandle {
  // The release found by the check. It is used for the download URL, the signature and the version
  // that install records.
  Release release;
  // Taken with try_to_lock in run_command, so a second command on the same handle fails at once
  // instead of waiting.
  std::mutex mutex;  // one download or install at a time
  // Holds the bytes between "download" and "install". It is cleared after a successful install or
  // when the handle was released during the download.
  std::optional<std::string> verified;  // the downloaded, verified installer
};

// ---- command arguments --------------------------------------------------------------------

Result<std::optional<std::uint64_t>> unsigned_arg(const nlohmann::json& args, const std::string& command,
                                                  const char* key) {
  // A missing or null key means no value. Negative numbers, floats and strings fail: {"timeout":
  // -5} is an error, while {"timeout": null} gives the fallback.
  if (!args.is_object()) return fail("command " + command + " expected an object of arguments");
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::optional<std::uint64_t>();
  if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0)) {
    return fail("invalid args `" + std::string(key) + "` for command `" + command +
                "`: expected a non-negative integer");
  }
  return std::optional<std::uint64_t>(it->get<std::uint64_t>());
}

Result<milliseconds> timeout_arg(const nlohmann::json& args, const std::string& command, milliseconds fallback) {
  auto value = unsigned_arg(args, command, "timeout");
  if (!value) return fail(value.error());
  // A missing value or 0 falls back: {"timeout": 0} on "check" gives 30,000 ms.
  if (!*value || **value == 0) return fallback;
  // Beyond a day is no time-out a user waits for; keep the value within curl's long.
  return milliseconds(std::min<std::uint64_t>(**value, 86400000));
}

Error released_handle(std::uint64_t rid) {
  return Error{"the update handle " + std::to_string(rid) + " is unknown or was released", nullptr};
}

// The handle that a command names, and its rid.
struct NamedHandle {
  std::uint64_t rid;
  std::shared_ptr<UpdateHandle> handle;
};

Result<NamedHandle> handle_arg(App& app, const nlohmann::json& args, const std::string& command) {
  auto rid = unsigned_arg(args, command, "rid");
  if (!rid) return fail(rid.error());
  if (!*rid) return fail("command " + command + " missing required key rid");
  // An unknown rid, or a handle the table has already dropped, finds nothing and is reported as
  // released.
  auto handle = app.resources().find<UpdateHandle>(**rid);
  if (!handle) return fail(released_handle(**rid));
  return NamedHandle{**rid, std::move(handle)};
}

// The notes go out under the key "body". rawJson is the whole manifest as served, so the page can
// read fields this code ignores.
std::string release_json(std::uint64_t rid, const Release& release) {
  std::string out;
  ObjectWriter(out)
      .unsigned_int("rid", rid)
      .text("currentVersion", release.current_version)
      .text("version", release.version)
      .optional_text("date", release.date)
      .optional_text("body", release.notes)
      .free_value("rawJson", release.raw)
      .finish();
  return out;
}

Result<void> download_into(App& app, UpdateHandle& handle, const nlohmann::json& args, const std::string& command,
                           const UpdaterOptions& options) {
  auto timeout = timeout_arg(args, command, kDefaultDownloadTimeout);
  if (!timeout) return fail(timeout.error());
  auto channel = args.find("onEvent");
  // onEvent must be present and parse as a channel. Its JSON is copied so that the progress lambda
  // can send each message to it.
  if (channel == args.end() || !parse_channel_argument(*channel)) {
    return fail("command " + command + " missing required key onEvent");
  }
  nlohmann::json channel_value = *channel;
  // The result of each send is discarded, so a page that stops listening does not abort the
  // download.
  auto bytes = download_release(handle.release, options, *timeout, [&](std::string message) {
    (void)app.send_channel_message(channel_value, std::move(message));
  });
  if (!bytes) return fail(bytes.error());
  // Only bytes that passed the signature check get here, because download_release returns an error
  // otherwise.
  handle.verified = std::move(*bytes);
  return {};
}

Result<void> install_from(UpdateHandle& handle, const UpdaterOptions& options) {
  if (!handle.verified) return fail("the update has not been downloaded yet");
  fs::path target = options.executable;
  if (target.empty()) {
    auto running = running_executable();
    if (!running) return fail(running.error());
    target = *running;
  }
  // verified is kept until the write succeeds, so after a failed install a later "install" can try
  // again without a new download.
  auto installed = install_executable(target, *handle.verified);
  if (!installed) return fail(installed.error());
  handle.verified.reset();
  // Records the version so that later checks in this run offer nothing older. It then sets
  // g_installed so that restarts and further installs use this path.
  remember_installed(target, handle.release.version);
  std::lock_guard lock(g_installed_mutex);
  g_installed = target;
  return {};
}

Result<std::string> run_command(App& app, const std::string& command, const nlohmann::json& args,
                                const UpdaterOptions& options) {
  // A key that cannot verify anything offers no update at all.
  auto key = minisign::parse_public_key(options.pubkey);
  if (!key) return fail(key.error());
  if (command == "check") {
    auto timeout = timeout_arg(args, command, kDefaultCheckTimeout);
    if (!timeout) return fail(timeout.error());
    auto release = check_for_update(options, *timeout);
    if (!release) return fail(release.error());
    // When there is no newer release, the page receives JSON null and no handle is created.
    if (!*release) return std::string("null");
    auto handle = std::make_shared<UpdateHandle>();
    handle->release = std::move(**release);
    // The rid identifies the handle in the App's resource table, which keeps it until the page
    // closes it or the table drops it.
    auto rid = app.resources().add(handle);
    return release_json(rid, handle->release);
  }
  if (command != "download" && command != "install" && command != "download_and_install") {
    return fail("Command plugin:updater|" + command + " not found");
  }
  auto named = handle_arg(app, args, command);
  if (!named) return fail(named.error());
  UpdateHandle& handle = *named->handle;
  // try_to_lock makes a concurrent download or install of the same handle fail immediately instead
  // of queueing behind it.
  std::unique_lock lock(handle.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return fail("this update is being downloaded or installed already");
  // "download" and "download_and_install" fetch the installer. "install" relies on bytes left by
  // an earlier "download".
  if (command != "install") {
    auto downloaded = download_into(app, handle, args, command, options);
    if (!downloaded) return fail(downloaded.error());
    // The page may close the handle, or the table drop it, while the installer comes: what
    // was released keeps no installer and installs nothing.
    if (app.resources().find<UpdateHandle>(named->rid) != named->handle) {
      handle.verified.reset();
      return fail(released_handle(named->rid));
    }
  }
  // "install" and "download_and_install" write the installer. A plain "download" stops here with
  // its bytes kept in the handle.
  if (command != "download") {
    auto installed = install_from(handle, options);
    if (!installed) return fail(installed.error());
  }
  return std::string("null");
}

}  // namespace

Result<Version> parse_version(std::string_view text) {
  auto invalid = [&] { return fail("`" + std::string(text) + "` is not a semantic version"); };
  std::string_view rest = text;
  // Build metadata is split off first, checked and dropped, and never reaches Version. For
  // "1.2.3-rc.1+b.7", "b.7" is checked and "1.2.3-rc.1" remains.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    for (auto part : split(rest.substr(plus + 1), '.')) {
      if (!identifier_chars(part)) return invalid();
    }
    rest = rest.substr(0, plus);
  }
  Version version;
  // Only the first dash splits the text, so "1.0.0-x-y" yields the single identifier "x-y".
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    for (auto part : split(rest.substr(dash + 1), '.')) {
      // A numeric identifier may not have a leading zero: "rc.01" fails, while "0a" is
      // alphanumeric and passes.
      if (!identifier_chars(part) || (all_digits(part) && !numeric_part(part))) return invalid();
      version.pre_release.emplace_back(part);
    }
    rest = rest.substr(0, dash);
  }
  auto core = split(rest, '.');
  if (core.size() != 3) return invalid();
  auto major = numeric_part(core[0]);
  auto minor = numeric_part(core[1]);
  auto patch = numeric_part(core[2]);
  if (!major || !minor || !patch) return invalid();
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

int compare_versions(const Version& a, const Version& b) {
  auto order = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = order(a.major, b.major)) return c;
  if (int c = order(a.minor, b.minor)) return c;
  if (int c = order(a.patch, b.patch)) return c;
  // A release without pre-release identifiers ranks above any pre-release of it.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    return order(a.pre_release.empty(), b.pre_release.empty());
  }
  // Numeric identifiers compare as numbers. rc.2 against rc.10 gives -1, where comparing the text
  // would give 1.
  for (std::size_t i = 0; i < a.pre_release.size() && i < b.pre_release.size(); ++i) {
    const auto& x = a.pre_release[i];
    const auto& y = b.pre_release[i];
    bool x_number = all_digits(x);
    bool y_number = all_digits(y);
    if (x_number && y_number) {
      if (int c = order(*numeric_part(x), *numeric_part(y))) return c;
    } else if (x_number != y_number) {
      return x_number ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else if (int c = x.compare(y)) {
      return c < 0 ? -1 : 1;
    }
  }
  // When every shared identifier is equal, the longer list ranks higher: "alpha" < "alpha.1".
  return order(a.pre_release.size(), b.pre_release.size());
}

// Chosen at compile time from the target architecture. It is the default UpdaterOptions::target
// and is the key looked up in the manifest's "platforms".
std::string release_target() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#elif defined(__arm__)
  return "linux-armv7";
#else
  return "linux-unknown";
#endif
}

Result<std::optional<Release>> read_manifest(std::string_view body, const UpdaterOptions& options) {
  // Parses without exceptions; invalid JSON yields a discarded value, reported as not an object.
  nlohmann::json manifest = nlohmann::json::parse(body, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object()) return fail("the release manifest is not a JSON object");
  auto text_field = [&](const nlohmann::json& object, const char* key) -> Result<std::optional<std::string>> {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return fail(std::string("the release manifest's `") + key + "` is not a text");
    return std::optional<std::string>(it->get<std::string>());
  };

  auto version_text = text_field(manifest, "version");
  if (!version_text) return fail(version_text.error());
  if (!*version_text) return fail("the release manifest has no `version`");
  auto version = parse_version(**version_text);
  if (!version) return fail("the release manifest's version " + version.error().message);
  auto current = parse_version(options.current_version);
  if (!current) return fail("the application's version " + current.error().message);
  // A release equal to or older than the running version yields no release, not an error.
  if (compare_versions(*version, *current) <= 0) return std::optional<Release>();
  // Nor one older than a release already installed in this run, waiting for the restart.
  if (auto installed = installed_version(options)) {
    auto installed_parsed = parse_version(*installed);
    // Only a strictly older version is hidden, so the installed version itself is still offered.
    // An installed version that does not parse is ignored.
    if (installed_parsed && compare_versions(*version, *installed_parsed) < 0) return std::optional<Release>();
  }

  Release release;
  release.version = **version_text;
  release.current_version = options.current_version;
  auto notes = text_field(manifest, "notes");
  if (!notes) return fail(notes.error());
  release.notes = *notes;
  auto date = text_field(manifest, "pub_date");
  if (!date) return fail(date.error());
  release.date = *date;

  const nlohmann::json* installer = nullptr;
  // platforms[target] is tried first, and a top-level "url" is the fallback. Example: target
  // linux-aarch64, platforms naming only linux-x86_64 and no top-level url, fails below.
  if (auto platforms = manifest.find("platforms"); platforms != manifest.end() && !platforms->is_null()) {
    if (!platforms->is_object()) return fail("the release manifest's `platforms` is not an object");
    if (auto entry = platforms->find(options.target); entry != platforms->end()) {
      if (!entry->is_object()) return fail("the release manifest's entry for " + options.target + " is not an object");
      installer = &*entry;
    }
  }
  if (!installer && manifest.contains("url")) installer = &manifest;
  if (!installer) return fail("the release " + release.version + " has no installer for " + options.target);
  auto url = text_field(*installer, "url");
  if (!url) return fail(url.error());
  auto signature = text_field(*installer, "signature");
  if (!signature) return fail(signature.error());
  // Empty strings count as missing for both url and signature.
  if (!*url || (*url)->empty()) return fail("the release manifest names no installer `url` for " + options.target);
  if (!*signature || (*signature)->empty()) {
    return fail("the release manifest names no `signature` for the installer of " + options.target);
  }
  release.url = **url;
  release.signature = **signature;
  release.raw = std::move(manifest);
  return std::optional<Release>(std::move(release));
}

Result<std::optional<Release>> check_for_update(const UpdaterOptions& options, milliseconds timeout) {
  if (options.endpoint.empty()) return fail("the updater has no release endpoint");
  std::string body;
  auto status = http_get(options.endpoint, timeout, options,
                         [&](CURL*, std::string_view piece) -> Result<void> {
                           // The size is checked before the append, so the body never exceeds 1
                           // MiB; a refusal aborts the transfer through write_body.
                           if (body.size() + piece.size() > kMaxManifestBytes) {
                             return fail("the update check failed: the release manifest is larger than 1 MiB");
                           }
                           body.append(piece);
                           return {};
                         },
                         "the update check");
  if (!status) return fail(status.error());
  // 204 means no update, and the body is not parsed.
  if (*status == 204) return std::optional<Release>();
  if (!success_status(*status)) {
    return fail("the update check failed: the release server answered with status " + std::to_string(*status));
  }
  return read_manifest(body, options);
}

Result<std::string> download_release(const Release& release, const UpdaterOptions& options, milliseconds timeout,
                                     const ProgressSink& progress) {
  // A key that cannot verify anything fails before a byte is fetched.
  auto key = minisign::parse_public_key(options.pubkey);
  if (!key) return fail(key.error());
  std::string bytes;
  bool started = false;
  // Runs once, on the first piece of a successful response, so Started is sent only once the
  // status is known to be good.
  auto start = [&](CURL* curl) -> Result<void> {
    started = true;
    curl_off_t length = -1;
    // curl reports -1 when the server announces no length. Started then carries no contentLength,
    // and only the running total enforces the cap.
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length > 0 && static_cast<std::uint64_t>(length) > kMaxInstallerBytes) {
      return fail("the download of the update failed: the installer is larger than 512 MiB");
    }
    progress(started_message(length >= 0 ? std::optional<std::uint64_t>(length) : std::nullopt));
    return {};
  };
  auto status = http_get(release.url, timeout, options,
                         [&](CURL* curl, std::string_view piece) -> Result<void> {
                           // The first piece of an error response, such as a 404 page, stops the
                           // transfer here, so it is never kept or reported as progress.
                           if (!started) {
                             long code = 0;
                             curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
                             if (!success_status(code)) {
                               return fail("the download of the update failed: the server answered with status " +
                                           std::to_string(code));
                             }
                             auto ok = start(curl);
                             if (!ok) return ok;
                           }
                           if (bytes.size() + piece.size() > kMaxInstallerBytes) {
                             return fail("the download of the update failed: the installer is larger than 512 MiB");
                           }
                           bytes.append(piece);
                           progress(progress_message(piece.size()));
                           return {};
                         },
                         "the download of the update");
  if (!status) return fail(status.error());
  if (!success_status(*status)) {
    return fail("the download of the update failed: the server answered with status " + std::to_string(*status));
  }
  // A successful but empty body never calls the sink, so Started is sent here with length 0 to
  // keep the Started…Finished order.
  if (!started) progress(started_message(0));
  progress(finished_message());
  // verify returns the signature's trusted comment on success. Without it no bytes are returned.
  auto comment = minisign::verify(*key, bytes, release.signature);
  if (!comment) return fail(comment.error());
  // The manifest is not signed; where the signature names its version, that one decides.
  for (auto signed_version : signed_versions(*comment)) {
    if (signed_version != release.version) {
      return fail("the update's signature is for version " + std::string(signed_version) + ", not " +
                  release.version + " as the release manifest says");
    }
  }
  return bytes;
}

Result<void> install_executable(const fs::path& target_path, std::string_view bytes) {
  std::error_code ec;
  // Resolving links makes the rename replace the real file rather than a symlink pointing at it.
  fs::path target = fs::canonical(target_path, ec);
  if (ec) return fail(install_error(target_path, ec.value()));
  struct stat info {};
  if (::stat(target.c_str(), &info) != 0) return fail(install_error(target, errno));
  if (!S_ISREG(info.st_mode)) {
    return fail("cannot install the update over " + target.string() + ": it is not a regular file");
  }
  // Written in the same folder, so that the rename stays on one file system and is atomic.
  std::string temp = (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return fail(install_error(target, errno));
  // Removes the temporary file on any failure, so nothing partial is left beside the target. fd is
  // set to -1 once it is closed, so it is never closed twice.
  auto abandon = [&](int errnum) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return fail(install_error(target, errnum));
  };
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // Retries on EINTR, and a short write continues from done.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return abandon(errno);
    done += static_cast<std::size_t>(n);
  }
  // Copies the old file's permission bits, including setuid, setgid and sticky, so the replacement
  // stays executable as before.
  if (::fchmod(fd, info.st_mode & 07777) != 0) return abandon(errno);
  // The data is synced before the rename, so after a crash the target name never points at
  // unwritten data.
  if (::fsync(fd) != 0) return abandon(errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return abandon(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return abandon(errno);
  // The rename itself reaches the disk with the folder.
  int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that cannot be opened or synced is not reported, because the new file is already in
  // place.
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

void run_updater_command(App& app, const std::string& command, const nlohmann::json& args,
                         const UpdaterOptions& options, Reply reply) {
  // command, args, options and reply are copied into the task, but app is captured by reference
  // and must outlive it.
  runtime::spawn_blocking([&app, command, args, options, reply = std::move(reply)] {
    // Starts as a failure, so a non-standard exception caught below still answers "the updater
    // failed".
    Result<std::string> result = fail("the updater failed");
    try {
      result = run_command(app, command, args, options);
    } catch (const std::exception& e) {
      result = fail(std::string("the updater failed: ") + e.what());
    } catch (...) {
    }
    // Each call replies exactly once, from the pool thread, whether the command succeeded or
    // failed.
    reply(std::move(result));
  });
}

fs::path restart_executable() {
  std::lock_guard lock(g_installed_mutex);
  // With no install in this run, /proc/self/exe names the running program's own file.
  return g_installed ? *g_installed : fs::path("/proc/self/exe");
}

}  // namespace quarrin::shell
