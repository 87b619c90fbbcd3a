// The shell's built-in event and resource modules, without the window: which page callbacks
// listen to which event ("plugin:event|listen" / "unlisten"), and the table of shell
// resources (update handles, for one) that the page holds by id and closes with
// "plugin:resources|close"; each App has one (App::resources). Thread-safe.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json_writer.hpp"

namespace quarrin::shell {

class EventHub {
 public:
  struct Listener {
    std::uint64_t event_id;
    std::uint64_t handler;  // the page's callback id
  };

  // Reads {event, target, handler}; answers the new event id as JSON text.
  Result<std::string> listen(const Json& args);
  // Reads {event, eventId}; answers null. Unknown ids are no error (already gone).
  Result<std::string> unlisten(const Json& args);
  // The listeners of `event`, in the order they were registered.
  std::vector<Listener> listeners_of(std::string_view event) const;
  // Drops every listener (a new page was loaded; its callbacks start afresh). Ids never repeat.
  void clear();

 private:
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::pair<std::string, std::uint64_t>> listeners_;  // id -> (event, handler)
};

// Event names: non-empty, letters, digits, '-', '/', ':' and '_' only.
bool is_valid_event_name(std::string_view name);

// Bounded: a page that never closes what it was given cannot grow the table without end.
class ResourceTable {
 public:
  // Update handles may each hold a downloaded installer (up to 512 MiB).
  static constexpr std::size_t kDefaultLimit = 16;
  explicit ResourceTable(std::size_t limit = kDefaultLimit) : limit_(limit) {}

  // Holds `resource` under a new id (ids never repeat); beyond the bound the oldest resource is
  // dropped first.
  std::uint64_t add(std::any resource);
  // The resource under `rid` when it was added as a std::shared_ptr<T>; null when the id is
  // unknown, closed or dropped, or holds another type.
  template <class T>
  std::shared_ptr<T> find(std::uint64_t rid) const {
    std::lock_guard lock(mutex_);
    auto it = resources_.find(rid);
    if (it == resources_.end()) return nullptr;
    auto* held = std::any_cast<std::shared_ptr<T>>(&it->second);
    return held ? *held : nullptr;
  }
  // Reads {rid}; drops the resource; answers null, or an error for an unknown id.
  Result<std::string> close(const Json& args);
  std::size_t size() const;

 private:
  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::any> resources_;  // by id, so the oldest first
};

}  // namespace quarrin::shell
