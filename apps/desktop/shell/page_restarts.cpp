// The window's budget of page restarts after its web process ended.
#include "shell/page_restarts.hpp"

namespace quarrin::shell {

bool PageRestarts::allow(Clock::time_point now) {
  while (!restarts_.empty() && now - restarts_.front() >= span_) restarts_.pop_front();
  if (restarts_.size() >= limit_) return false;
  restarts_.push_back(now);
  return true;
}

}  // namespace quarrin::shell
