// The budget of bytes that requests hold while they arrive: which takes it admits (the capacity,
// the share of one address), what a refused client is told, and that a lease gives back what it
// holds whichever way it goes.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qv_request_budget.h"

using QV::RequestBudget;

namespace {

// The 64-bit type carries over into products such as 16 * kBudgetMiB, matching the byte counts
// they are compared with.
constexpr uint64_t kBudgetMiB = uint64_t{1} << 20;

enum class BudgetAct { Grow, Release };

// One call on one lease. The refusal text also says what grow() must return: empty means true,
// anything else means false with exactly this text. Release uses neither bytes nor refusal.
struct BudgetStep {
  int lease;  // which of the case's leases
  BudgetAct act;
  uint64_t bytes;       // for Grow
  std::string refusal;  // for Grow: the refused client's text, "" when the bytes are taken
};

struct BudgetCase {
  const char* name;
  uint64_t capacity;
  // Zero sets no limit per address: with it, one lease may take all 16 MiB.
  uint64_t share;
  // Leases that name the same peer draw on one common share; a step's lease number is an index
  // into this list.
  std::vector<std::string> peers;  // of each lease
  std::vector<BudgetStep> steps;
  uint64_t used;  // at the end, before the leases go
};

const std::string kFull16 = "the server's memory budget for requests arriving is used up (16 MiB)";
const std::string kFull10 = "the server's memory budget for requests arriving is used up (10 bytes)";

// Runs each case's steps in order on a fresh budget. In the share case, "a" holds 3 MiB, so 2 more
// would make 5 of its 4 and are refused, while 1 more fits; "b" then takes 4 of its own, which
// makes 8 in use. Where a take breaks both limits, as 6 + 5 does with a capacity of 10 and a share
// of 6, the capacity is named.
TEST(RequestBudget, TakesBytesByTheCapacityAndTheAddressShare) {
  const std::vector<BudgetCase> cases = {
      {"takes within the capacity", 16 * kBudgetMiB, 0, {"a", "b"},
       {{0, BudgetAct::Grow, 10 * kBudgetMiB, ""},
        {1, BudgetAct::Grow, 6 * kBudgetMiB, ""},
        {1, BudgetAct::Grow, 1, kFull16}},
       16 * kBudgetMiB},
      {"a refused take holds nothing more", 16 * kBudgetMiB, 0, {"a"},
       {{0, BudgetAct::Grow, 10 * kBudgetMiB, ""},
        {0, BudgetAct::Grow, 7 * kBudgetMiB, kFull16},
        {0, BudgetAct::Grow, 6 * kBudgetMiB, ""}},
       16 * kBudgetMiB},
      {"bytes given back are taken again", 16 * kBudgetMiB, 0, {"a", "b"},
       {{0, BudgetAct::Grow, 16 * kBudgetMiB, ""},
        {1, BudgetAct::Grow, 1, kFull16},
        {0, BudgetAct::Release, 0, ""},
        {1, BudgetAct::Grow, 1, ""}},
       1},
      {"one address within its share, another beside it", 16 * kBudgetMiB, 4 * kBudgetMiB, {"a", "a", "b"},
       {{0, BudgetAct::Grow, 3 * kBudgetMiB, ""},
        {1, BudgetAct::Grow, 2 * kBudgetMiB,
         "the share of the server's memory budget for requests arriving that one address may hold is used up "
         "(4 MiB of 16 MiB)"},
        {1, BudgetAct::Grow, kBudgetMiB, ""},
        {2, BudgetAct::Grow, 4 * kBudgetMiB, ""}},
       8 * kBudgetMiB},
      {"the capacity is told before the share", 10, 6, {"a", "a"},
       {{0, BudgetAct::Grow, 6, ""}, {1, BudgetAct::Grow, 5, kFull10}},
       6},
      {"a share above the capacity is the capacity", 10, 50, {"a"},
       {{0, BudgetAct::Grow, 10, ""}, {0, BudgetAct::Grow, 1, kFull10}},
       10},
      {"the share given back by one lease serves the address's next", 16 * kBudgetMiB, 4 * kBudgetMiB, {"a", "a"},
       {{0, BudgetAct::Grow, 4 * kBudgetMiB, ""},
        {1, BudgetAct::Grow, 1,
         "the share of the server's memory budget for requests arriving that one address may hold is used up "
         "(4 MiB of 16 MiB)"},
        {0, BudgetAct::Release, 0, ""},
        {1, BudgetAct::Grow, 4 * kBudgetMiB, ""}},
       4 * kBudgetMiB},
      {"nothing is taken for no bytes, also from a full budget", 4, 0, {"a", "b"},
       {{0, BudgetAct::Grow, 4, ""}, {1, BudgetAct::Grow, 0, ""}}, 4},
      {"a take larger than the capacity never wraps", 4, 0, {"a"},
       {{0, BudgetAct::Grow, UINT64_MAX, "the server's memory budget for requests arriving is used up (4 bytes)"}}, 0},
  };
  for (const BudgetCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the inner block so that it outlives the leases, which point to it and give
    // their bytes back when they end.
    RequestBudget budget(c.capacity, c.share);
    {
      std::vector<std::unique_ptr<RequestBudget::Lease>> leases;
      for (const std::string& peer : c.peers)
        leases.push_back(std::make_unique<RequestBudget::Lease>(&budget, peer));
      for (size_t i = 0; i < c.steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        const BudgetStep& s = c.steps[i];
        RequestBudget::Lease& lease = *leases[s.lease];
        if (s.act == BudgetAct::Release) {
          lease.release();
          // A release gives back everything the lease holds; there is no partial one.
          EXPECT_EQ(lease.heldGet(), 0u);
          continue;
        }
        // Taken before the call, because a refused grow() must leave the lease with what it had:
        // 10 MiB stay 10 after 7 more are refused.
        const uint64_t held = lease.heldGet();
        EXPECT_EQ(lease.grow(s.bytes), s.refusal.empty());
        EXPECT_EQ(lease.heldGet(), held + (s.refusal.empty() ? s.bytes : 0));
        if (!s.refusal.empty()) {
          EXPECT_EQ(lease.refusalTextGet(), s.refusal);
        }
      }
      // Has to be read while the leases still live; after the block the figure is zero.
      EXPECT_EQ(budget.usedGet(), c.used);
    }
    EXPECT_EQ(budget.usedGet(), 0u) << "the leases gave back what they held";
    // What every address gave back is whole again: one take of the share (or all) is admitted.
    RequestBudget::Lease after(&budget, c.peers.front());
    // With a share of 4 MiB, a single byte still counted under this address would get the take
    // refused, even if the total were back at zero.
    EXPECT_TRUE(after.grow(budget.peerShareGet()));
  }
}

// First a lease without a budget: it admits any size, counts nothing and has no refusal to tell.
// Then a lease on a real budget, released twice and used again.
TEST(RequestBudget, ALeaseOfNoBudgetHoldsNothingAndALeaseGivesBackOnce) {
  RequestBudget::Lease none;
  EXPECT_TRUE(none.grow(UINT64_MAX));
  EXPECT_EQ(none.heldGet(), 0u);
  EXPECT_EQ(none.refusalTextGet(), "");
  none.release();

  RequestBudget budget(100, 60);
  {
    RequestBudget::Lease lease(&budget);
    // The peer is set before the first take, so that the bytes count towards the share of "a",
    // which the last take of this test checks.
    lease.peerSet("a");
    ASSERT_TRUE(lease.grow(60));
    lease.release();
    // The second release finds nothing held and must subtract nothing, or the 60 bytes would be
    // taken off the budget twice.
    lease.release();
    EXPECT_EQ(budget.usedGet(), 0u);
    // A released lease can be used again. These 30 bytes are left for its destructor to give back.
    ASSERT_TRUE(lease.grow(30));
  }
  EXPECT_EQ(budget.usedGet(), 0u);
  RequestBudget::Lease full(&budget, "a");
  // The capacity of 100 would admit this take even with 30 bytes left over, but the share of 60
  // would not, so it shows that the address's own count was cleared.
  EXPECT_TRUE(full.grow(60)) << "the address's share came back whole";
}

// Only exact multiples of 1 MiB, zero among them, are told in MiB. One byte more gives "1048577
// bytes", so a limit in a refusal text is never rounded.
TEST(RequestBudget, SizesAreToldInMiBWhenWhole) {
  const std::map<uint64_t, std::string> cases = {
      {0, "0 MiB"}, {kBudgetMiB, "1 MiB"}, {64 * kBudgetMiB, "64 MiB"}, {kBudgetMiB + 1, "1048577 bytes"},
      {1000, "1000 bytes"}};
  for (const auto& [bytes, text] : cases)
    EXPECT_EQ(QV::byteSizeText(bytes), text) << bytes;
}

}  // namespace
