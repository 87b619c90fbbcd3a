// The ignore-file matcher on any ignore file (the input before its first NUL byte) and any path
// (after it; a trailing "/" asks about a directory): never a crash and never slow (libFuzzer's
// -timeout bounds every input), and on a sample of plain inputs the verdict that the walk draws
// from it (a path is ignored when it or one of its parent directories is) is git's own, as
// `git check-ignore` gives it in a scratch repository; and on plain paths the verdict of the same
// patterns found by lookup (in a file of many patterns) is the one of trying them one by one.
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "fuzz_support.hpp"
#include "tools/gitignore.hpp"

namespace {

bool ignored_by_walk(const quarrin::IgnoreFile& file, std::string_view path, bool is_directory) {
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    if (file.match(path.substr(0, slash), true) == quarrin::IgnoreMatch::ignore) return true;
  }
  return file.match(path, is_directory) == quarrin::IgnoreMatch::ignore;
}

// Paths that git and the walk see alike: relative, printable ASCII, no empty, "." or ".."
// component, no ".git" component, no leading ':' (which git reads as pathspec magic).
bool plain_path(std::string_view path) {
  if (path.empty() || path.size() > 200 || path.front() == ':') return false;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == ".." || part == ".git") return false;
    if (start == 0 && part == ".gitignore") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (unsigned char c : path) {
    if (c < 0x21 || c > 0x7E || c == '\\' || c == '\'' || c == '"') return false;
  }
  return true;
}

bool plain_ignore_text(std::string_view text) {
  if (text.size() > 2000) return false;
  for (unsigned char c : text) {
    if (c != '\n' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

bool ignored_by_git(std::string_view ignore_text, std::string_view path, bool is_directory) {
  static const fuzz::ScratchFolder scratch("quarrin-fuzz-ignore");
  static const std::string& repository = [] () -> const std::string& {
    std::string command = "git init -q '" + scratch.path() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) fuzz::property_failed("git init failed");
    return scratch.path();
  }();
  std::ofstream(repository + "/.gitignore", std::ios::binary | std::ios::trunc)
      .write(ignore_text.data(), static_cast<std::streamsize>(ignore_text.size()));
  // A directory is asked about as one that exists: git reads the kind from the disk.
  std::string target(path);
  std::string top = target.substr(0, target.find('/'));
  if (is_directory) std::system(("mkdir -p '" + repository + "/" + target + "'").c_str());
  std::string command = "git -C '" + repository + "' check-ignore -q --no-index -- '" + target + "'";
  int status = std::system(command.c_str());
  if (is_directory) std::system(("rm -rf '" + repository + "/" + top + "'").c_str());
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) fuzz::property_failed("git check-ignore failed on " + target);
  return WEXITSTATUS(status) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [ignore_text, path] = fuzz::split_at_nul(fuzz::as_text(data, size));
  bool is_directory = !path.empty() && path.back() == '/';
  if (is_directory) path.remove_suffix(1);
  quarrin::IgnoreFile file{std::string(ignore_text)};
  bool ours = ignored_by_walk(file, path, is_directory);
  // The same patterns after more patterns than a file tried one by one holds, which no plain
  // path matches (a name with a quote): the patterns found by lookup decide alike.
  if (plain_path(path) && !ignore_text.starts_with("\xEF\xBB\xBF")) {
    static const std::string padding = [] {
      std::string text;
      for (int i = 0; i < 100; ++i) text += "\"pad" + std::to_string(i) + (i % 2 ? "*\n" : "\n");
      return text;
    }();
    quarrin::IgnoreFile padded{padding + std::string(ignore_text)};
    if (ignored_by_walk(padded, path, is_directory) != ours)
      fuzz::property_failed("the patterns found by lookup decide otherwise than tried one by one on \"" + fuzz::escaped(path) +
                            "\" under the ignore file \"" + fuzz::escaped(ignore_text) + "\"");
  }
  (void)quarrin::wildmatch(ignore_text.substr(0, ignore_text.find('\n')), path);
  if (plain_path(path) && plain_ignore_text(ignore_text) && fuzz::sampled(512)) {
    bool git = ignored_by_git(ignore_text, path, is_directory);
    if (git != ours)
      fuzz::property_failed(std::string(git ? "git ignores" : "git keeps") + " \"" + fuzz::escaped(path) +
                            "\" under the ignore file \"" + fuzz::escaped(ignore_text) + "\"");
  }
  return 0;
}
