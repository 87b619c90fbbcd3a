// The shell's built-in event and resource modules, without the window: which page callbacks
// listen to which event ("plugin:event|listen" / "unlisten"), and the table of shell
// resources that the page closes by id ("plugin:resources|close"). Thread-safe.
#pragma once

#include <any>
#include <cstdint>
#include <map>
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

class ResourceTable {
 public:
  std::uint64_t add(std::any resource);
  // Reads {rid}; drops the resource; answers null, or an error for an unknown id.
  Result<std::string> close(const Json& args);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::any> resources_;
};

}  // namespace quarrin::shell
