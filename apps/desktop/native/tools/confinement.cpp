// Landlock rulesets from open handles: the three system calls, and the access rights that the
// running kernel's version knows (every right it knows is handled, so none of them is left open).
#include "tools/confinement.hpp"

#include <linux/landlock.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace quarrin {
namespace {

// Truncating a file, known from the third version on.
constexpr std::uint64_t kTruncate = std::uint64_t{1} << 14;

// The rights that the first version knows: run, write, read, list, and the twelve ways of making
// or removing an entry.
constexpr std::uint64_t kFirstVersionRights = (std::uint64_t{1} << 13) - 1;

long create_ruleset(const landlock_ruleset_attr* attributes, std::size_t size, std::uint32_t flags) {
  return ::syscall(__NR_landlock_create_ruleset, attributes, size, flags);
}

std::uint64_t handled_rights(int version) {
  std::uint64_t rights = kFirstVersionRights;
  if (version >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
  if (version >= 3) rights |= kTruncate;
  return rights;
}

}  // namespace

int confinement_version() {
  static const int version = [] {
    long found = create_ruleset(nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return found > 0 ? static_cast<int>(found) : 0;
  }();
  return version;
}

Result<UniqueFd> make_confinement(const std::vector<AllowedPlace>& places) {
  const int version = confinement_version();
  if (version == 0) return fail(os_error(EOPNOTSUPP));
  landlock_ruleset_attr attributes{};
  attributes.handled_access_fs = handled_rights(version);
  long made = create_ruleset(&attributes, sizeof attributes, 0);
  if (made < 0) return fail(os_error(errno));
  UniqueFd ruleset(static_cast<int>(made));
  for (const AllowedPlace& place : places) {
    struct stat found {};
    if (::fstat(place.fd, &found) != 0) return fail(os_error(errno));
    std::uint64_t allowed = 0;
    if (place.rights & kMayRead) allowed |= LANDLOCK_ACCESS_FS_READ_FILE;
    if (place.rights & kMayRun) allowed |= LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE;
    if (place.rights & kMayWrite) allowed |= LANDLOCK_ACCESS_FS_WRITE_FILE;
    // A folder's rule also lets its entries be listed; a file's may hold only a file's rights.
    if (S_ISDIR(found.st_mode) && (place.rights & kMayRead)) allowed |= LANDLOCK_ACCESS_FS_READ_DIR;
    landlock_path_beneath_attr rule{};
    rule.allowed_access = allowed & attributes.handled_access_fs;
    rule.parent_fd = place.fd;
    if (::syscall(__NR_landlock_add_rule, ruleset.get(), LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) {
      return fail(os_error(errno));
    }
  }
  return ruleset;
}

}  // namespace quarrin
