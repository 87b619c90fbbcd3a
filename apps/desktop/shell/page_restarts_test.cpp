// The budget of page restarts: a web process that ends now and then is always started again; one
// that keeps ending is given up on once the budget within the span is spent, until the span has
// passed since the oldest restart it counts.
#include "shell/page_restarts.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quarrin::shell {
namespace {

using std::chrono::seconds;

TEST(PageRestarts, allows_a_bounded_number_of_restarts_within_the_span) {
  struct Case {
    const char* name;
    std::vector<int> ends;       // seconds after the start at which the web process ended
    std::vector<bool> restarts;  // whether each end loads the page again
  };
  // Three restarts within any 60 s.
  const Case cases[] = {
      {"ends far apart always restart", {0, 61, 122, 183, 244}, {true, true, true, true, true}},
      {"a fourth end within the span is refused", {0, 1, 2, 3}, {true, true, true, false}},
      {"refused ends do not count, and the span frees the oldest", {0, 1, 2, 3, 59, 60, 61}, {true, true, true, false, false, true, true}},
      {"a refusal is not for good", {0, 0, 0, 0, 200, 200}, {true, true, true, false, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageRestarts budget(3, seconds(60));
    const auto start = PageRestarts::Clock::time_point{} + seconds(1000);
    std::vector<bool> got;
    for (int at : c.ends) got.push_back(budget.allow(start + seconds(at)));
    EXPECT_EQ(got, c.restarts);
  }
}

}  // namespace
}  // namespace quarrin::shell
