// Deadlines of the millisecond time-outs: cut to the clock's precision, saturated at its end,
// and the start itself for zero, negative or NaN time-outs.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "qv_wait_deadline.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

}  // namespace

// Every row is computed at both precisions from a fixed start, so no result depends on when the
// test runs.
TEST(WaitDeadline, TruncatesToPrecisionAndSaturates) {
  const Clock::time_point now(std::chrono::seconds(1000));
  // One millisecond of room is left: 2.0 ms overshoots the end and must give max(), while 0.5 ms
  // still fits and must be added in full.
  const Clock::time_point nearEnd = Clock::time_point::max() - milliseconds(1);
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    double timeoutMs;
    Clock::time_point start;
    Clock::time_point expectedUs;  // with microsecond precision
    // Adding nanoseconds converts to this type implicitly only where the clock's tick divides a
    // nanosecond; a coarser clock would not compile.
    Clock::time_point expectedNs;  // with nanosecond precision
  };
  // 1.0625 ms is 1062.5 us, so microseconds keep 1062 and nanoseconds 1062500. The fraction is
  // exact in binary, so rounding cannot blur the comparison.
  const Case cases[] = {
      {"zero", 0.0, now, now, now},
      {"negative", -5.0, now, now, now},
      {"not a number", nan, now, now, now},
      {"whole milliseconds", 250.0, now, now + milliseconds(250), now + milliseconds(250)},
      {"fraction below the precision is cut", 1.0625, now, now + microseconds(1062), now + nanoseconds(1062500)},
      {"less than one unit", 0.0004, now, now, now + nanoseconds(400)},
      {"past the clock's range", 1e300, now, Clock::time_point::max(), Clock::time_point::max()},
      {"infinite", inf, now, Clock::time_point::max(), Clock::time_point::max()},
      {"just past the end", 2.0, nearEnd, Clock::time_point::max(), Clock::time_point::max()},
      {"just before the end", 0.5, nearEnd, nearEnd + microseconds(500), nearEnd + microseconds(500)},
  };
  for (const auto& c : cases) {
    // The time-out alone is cut, not the sum: the start keeps its finer ticks.
    EXPECT_EQ(QV::waitDeadlineGet<microseconds>(c.timeoutMs, c.start), c.expectedUs) << c.what;
    EXPECT_EQ(QV::waitDeadlineGet<nanoseconds>(c.timeoutMs, c.start), c.expectedNs) << c.what;
  }
}
