// How often the window loads its page again after the page's web process ended (killed for its
// memory, or crashed): a bounded number of times within a span of time. A process that keeps
// dying is not started over and over; the window then says so instead.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>

namespace quarrin::shell {

class PageRestarts {
 public:
  using Clock = std::chrono::steady_clock;

  // At most `limit` restarts within any `span`.
  PageRestarts(std::size_t limit, Clock::duration span) : limit_(limit), span_(span) {}

  // The web process ended at `now`: true when the page is to be loaded again (the restart is
  // counted), false once `limit` restarts fall within the `span` before `now`.
  bool allow(Clock::time_point now);

  std::size_t limit() const { return limit_; }
  Clock::duration span() const { return span_; }

 private:
  std::size_t limit_;
  Clock::duration span_;
  std::deque<Clock::time_point> restarts_;  // oldest first, only those within the span
};

}  // namespace quarrin::shell
