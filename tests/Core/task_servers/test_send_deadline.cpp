// The send deadline both result sinks hold their connections to, on an event loop of its own:
// when its expiry ends the connection and when it must not.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "qv_send_deadline.h"

using QV::SendDeadline;
using namespace std::chrono_literals;

namespace {

enum class Step { Arm, Disarm, Stop, StopIfIdle, Destroy };

struct Action {
  std::chrono::milliseconds at;        // from the start
  Step step;
  std::chrono::milliseconds deadline;  // from the start, for Arm; zero for none
};

struct Case {
  const char* name;
  std::vector<Action> actions;
  std::optional<std::chrono::milliseconds> expiry;  // the deadline it expires at, if it does
  std::chrono::milliseconds before;                 // and it must have expired before this
};

TEST(SendDeadline, EndsTheConnectionOnlyWhenTheMessageLeavingIsPastItsDeadline) {
  const std::vector<Case> cases = {
      {"a message that does not leave", {{0ms, Step::Arm, 60ms}}, 60ms, 4s},
      {"a message that left in time", {{0ms, Step::Arm, 200ms}, {10ms, Step::Disarm, 0ms}}, std::nullopt, 0ms},
      // The timer, set for the first message, fires while the second is leaving, not yet due.
      {"the deadline of the message then leaving counts",
       {{0ms, Step::Arm, 100ms}, {10ms, Step::Disarm, 0ms}, {20ms, Step::Arm, 400ms}},
       400ms, 4s},
      {"a shortened time-out sets the timer at once",
       {{0ms, Step::Arm, 20s}, {10ms, Step::Disarm, 0ms}, {20ms, Step::Arm, 80ms}},
       80ms, 4s},
      {"a message without a deadline", {{0ms, Step::Arm, 0ms}}, std::nullopt, 0ms},
      {"a connection that ends", {{0ms, Step::Arm, 100ms}, {10ms, Step::Stop, 0ms}}, std::nullopt, 0ms},
      {"a connection that ends while its message leaves",
       {{0ms, Step::Arm, 100ms}, {10ms, Step::StopIfIdle, 0ms}},
       100ms, 4s},
      {"a connection that ends idle",
       {{0ms, Step::Arm, 100ms}, {10ms, Step::Disarm, 0ms}, {20ms, Step::StopIfIdle, 0ms}, {30ms, Step::Arm, 400ms}},
       400ms, 4s},
      {"a watch that is gone", {{0ms, Step::Arm, 100ms}, {10ms, Step::Destroy, 0ms}}, std::nullopt, 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context context;
    const auto start = SendDeadline::Clock::now();
    std::vector<std::chrono::milliseconds> expiries;
    std::optional<SendDeadline> deadline;
    deadline.emplace(context.get_executor(), [&] {
      expiries.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(SendDeadline::Clock::now() - start));
      context.stop();
    });
    std::vector<std::unique_ptr<boost::asio::steady_timer>> timers;
    for (const Action& action : c.actions) {
      timers.push_back(std::make_unique<boost::asio::steady_timer>(context, start + action.at));
      timers.back()->async_wait([&, action](const boost::system::error_code&) {
        switch (action.step) {
          case Step::Arm:
            deadline->arm(action.deadline == 0ms ? SendDeadline::Clock::time_point::max() : start + action.deadline);
            break;
          case Step::Disarm:
            deadline->disarm();
            break;
          case Step::Stop:
            deadline->stop();
            break;
          case Step::StopIfIdle:
            deadline->stopIfIdle();
            break;
          case Step::Destroy:
            deadline.reset();
            break;
        }
      });
    }
    // Until it expires, or well past every deadline it could have expired at.
    context.run_for(c.expiry ? c.before : 800ms);
    if (!c.expiry) {
      EXPECT_TRUE(expiries.empty());
      continue;
    }
    ASSERT_EQ(expiries.size(), 1u);
    EXPECT_GE(expiries[0], *c.expiry);
    EXPECT_LT(expiries[0], c.before);
  }
}

}  // namespace
