// Event listeners and shell resources of the page.
#include "shell/event_hub.hpp"

#include <cctype>
#include <vector>

namespace quarrin::shell {
namespace {

// Yields a pointer into `args`, so the caller must keep `args` alive while using it; a non-object
// and a missing key give separate errors that name the command.
Result<const Json*> member(const Json& args, std::string_view command, const char* key) {
  if (!args.is_object()) return fail("command " + std::string(command) + " expected an object of arguments");
  auto it = args.find(key);
  if (it == args.end()) return fail("command " + std::string(command) + " missing required key " + key);
  return &*it;
}

Result<std::uint64_t> unsigned_member(const Json& args, std::string_view command, const char* key) {
  auto value = member(args, command, key);
  if (!value) return fail(value.error());
  const Json& number = **value;
  // Accepts unsigned integers and signed ones that are not negative; -1 and floating values such
  // as 1.0 are rejected.
  if (!number.is_number_integer() || (!number.is_number_unsigned() && number.get<std::int64_t>() < 0)) {
    return fail("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                "`: expected a non-negative integer");
  }
  return (*value)->get<std::uint64_t>();
}

Result<std::string> event_member(const Json& args, std::string_view command) {
  auto value = member(args, command, "event");
  if (!value) return fail(value.error());
  // The value must be a string and a valid event name; a number or an empty string gives the same
  // error.
  if (!(*value)->is_string() || !is_valid_event_name((*value)->get_ref<const std::string&>())) {
    return fail("invalid args `event` for command `" + std::string(command) +
                "`: Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  }
  return (*value)->get<std::string>();
}

}  // namespace

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  // Each byte is read as unsigned char so that bytes above 127 reach isalnum as valid arguments.
  for (unsigned char c : name) {
    if (!(std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  }
  return true;
}

// Both arguments are checked before the lock is taken; the id comes from next_id_, which clear
// never resets, so an id is never reused, and its decimal text is itself valid JSON for a number.
Result<std::string> EventHub::listen(const Json& args) {
  auto event = event_member(args, "listen");
  if (!event) return fail(event.error());
  auto handler = unsigned_member(args, "listen", "handler");
  if (!handler) return fail(handler.error());
  std::lock_guard lock(mutex_);
  auto id = next_id_++;
  listeners_.emplace(id, std::pair{std::move(*event), *handler});
  return std::to_string(id);
}

Result<std::string> EventHub::unlisten(const Json& args) {
  auto event = event_member(args, "unlisten");
  if (!event) return fail(event.error());
  auto id = unsigned_member(args, "unlisten", "eventId");
  if (!id) return fail(id.error());
  std::lock_guard lock(mutex_);
  // Erases only when the id is present and registered under the same event; any other pair is left
  // alone and still answered with null.
  if (auto it = listeners_.find(*id); it != listeners_.end() && it->second.first == *event) listeners_.erase(it);
  return std::string("null");
}

std::vector<EventHub::Listener> EventHub::listeners_of(std::string_view event) const {
  std::lock_guard lock(mutex_);
  std::vector<Listener> out;
  // The map is ordered by id and ids only grow, so this walk returns listeners in registration
  // order.
  for (const auto& [id, entry] : listeners_) {
    if (entry.first == event) out.push_back(Listener{id, entry.second});
  }
  return out;
}

void EventHub::clear() {
  std::lock_guard lock(mutex_);
  listeners_.clear();
}

std::uint64_t ResourceTable::add(std::any resource) {
  // Declared before the lock guard, so it is destroyed after the guard releases the mutex and the
  // evicted resources are freed outside the lock.
  std::vector<std::any> dropped;  // released after the lock: a resource may be large
  std::lock_guard lock(mutex_);
  auto id = next_id_++;
  resources_.emplace(id, std::move(resource));
  // begin() holds the smallest and so oldest id; with the limit of 16, adding the seventeenth
  // resource evicts id 1. With a limit of 0 the new resource is evicted at once, yet its id is
  // still returned.
  while (resources_.size() > limit_) {
    dropped.push_back(std::move(resources_.begin()->second));
    resources_.erase(resources_.begin());
  }
  return id;
}

Result<std::string> ResourceTable::close(const Json& args) {
  auto rid = unsigned_member(args, "close", "rid");
  if (!rid) return fail(rid.error());
  // Declared outside the locked block, so the closed resource is destroyed at return, after the
  // mutex is released.
  std::any dropped;
  {
    std::lock_guard lock(mutex_);
    auto it = resources_.find(*rid);
    // An id that was closed, evicted or never given gets the same error.
    if (it == resources_.end()) return fail("resource id " + std::to_string(*rid) + " is invalid");
    dropped = std::move(it->second);
    resources_.erase(it);
  }
  return std::string("null");
}

std::size_t ResourceTable::size() const {
  std::lock_guard lock(mutex_);
  return resources_.size();
}

}  // namespace quarrin::shell
