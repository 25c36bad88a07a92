// The bound of the bytes of frames in flight: which pieces it admits (the bound, the share of an
// address with a frame's later inputs, a frame alone in flight, the pieces of frames begun up to
// twice the bound and the oldest beyond), the texts of what was full, and that every lease, a
// stream's ledger and a waiter give back what they hold whichever way they go.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qv_in_flight_bytes.h"

using QV::InFlightBytes;
using QV::InFlightLedger;

namespace {

enum class Act { Grow, InputEnd, FrameEnd, Release };
using Growth = InFlightBytes::Growth;
constexpr Growth T = Growth::Taken, F = Growth::Full, R = Growth::Refused;

struct Step {
  int lease;  // which of the case's leases
  Act act;
  uint64_t bytes;  // for Grow
  Growth growth;   // for Grow: what it does
};

struct Case {
  const char* name;
  uint64_t bound;
  uint64_t share;
  std::vector<std::string> peers;  // of each lease
  std::vector<Step> steps;
  uint64_t used;  // at the end, before the leases go
};

TEST(InFlightBytes, AdmitsPiecesByTheBoundTheAddressShareAndTheFramesBegun) {
  const std::vector<Case> cases = {
      {"frames within the bound", 100, 0, {"a", "b", "c"},
       {{0, Act::Grow, 60, T}, {1, Act::Grow, 40, T}, {2, Act::Grow, 1, F}}, 100},
      {"a frame larger than the bound, alone in flight", 100, 0, {"a", "b"},
       {{0, Act::Grow, 500, T}, {1, Act::Grow, 1, F}}, 500},
      {"a frame larger than the bound waits while another is in flight", 100, 0, {"a", "b"},
       {{0, Act::Grow, 1, T}, {1, Act::Grow, 500, F}, {0, Act::Release, 0, T}, {1, Act::Grow, 500, T}}, 500},
      {"the bound given back admits again", 100, 0, {"a", "b"},
       {{0, Act::Grow, 100, T}, {1, Act::Grow, 10, F}, {0, Act::Release, 0, T}, {1, Act::Grow, 10, T}}, 10},
      // Two unread results of one address must not take all the room from another.
      {"an address beyond its share waits; another is served", 16, 2, {"a", "a", "b"},
       {{0, Act::Grow, 8, T}, {0, Act::FrameEnd, 0, T}, {1, Act::Grow, 8, F}, {2, Act::Grow, 8, T}}, 16},
      {"an address that holds nothing takes the first input of a frame beyond its share, piece by piece", 100, 2,
       {"a", "a"},
       {{0, Act::Grow, 1, T}, {0, Act::Grow, 49, T}, {1, Act::Grow, 1, F}}, 50},
      {"a first input beyond the share waits while the address holds another frame", 100, 2, {"a", "a"},
       {{0, Act::Grow, 1, T}, {0, Act::FrameEnd, 0, T}, {1, Act::Grow, 1, T}, {1, Act::Grow, 5, F},
        {0, Act::Release, 0, T}, {1, Act::Grow, 5, T}},
       6},
      {"within the share an address takes several frames", 100, 20, {"a", "a", "a"},
       {{0, Act::Grow, 10, T}, {1, Act::Grow, 10, T}, {2, Act::Grow, 1, F}}, 20},
      {"the share does not lift the bound", 20, 10, {"a", "b", "c"},
       {{0, Act::Grow, 10, T}, {0, Act::FrameEnd, 0, T}, {1, Act::Grow, 10, T}, {1, Act::FrameEnd, 0, T},
        {2, Act::Grow, 1, F}},
       20},
      // A frame's later pieces never wait for room that another stream's first pieces took: two
      // streams whose first pieces filled the bound both go on.
      {"later pieces of frames begun go beyond the bound", 100, 0, {"a", "b"},
       {{0, Act::Grow, 50, T}, {1, Act::Grow, 50, T}, {0, Act::Grow, 40, T}, {1, Act::Grow, 40, T}}, 180},
      {"a new frame's first piece waits at the bound", 100, 0, {"a", "b", "c"},
       {{0, Act::Grow, 50, T}, {1, Act::Grow, 50, T}, {2, Act::Grow, 1, F}, {0, Act::Grow, 1, T}}, 101},
      // Beyond twice the bound only the oldest frame being read goes on, so that however their
      // pieces interleave, frames begun never all wait for each other.
      {"beyond twice the bound the oldest frame being read goes on, the others wait", 10, 0, {"a", "b"},
       {{0, Act::Grow, 5, T}, {1, Act::Grow, 5, T}, {1, Act::Grow, 5, T}, {0, Act::Grow, 5, T},
        {1, Act::Grow, 1, F}, {0, Act::Grow, 3, T}, {0, Act::FrameEnd, 0, T}, {1, Act::Grow, 1, T}},
       24},
      {"a frame whole is no longer the oldest being read", 10, 0, {"a", "b"},
       {{0, Act::Grow, 5, T}, {1, Act::Grow, 5, T}, {0, Act::Grow, 10, T}, {0, Act::FrameEnd, 0, T},
        {1, Act::Grow, 5, T}, {1, Act::Grow, 1, T}},
       26},
      // An address holds no more than its share with a frame's later inputs either.
      {"later inputs beyond the share refuse the frame", 100, 10, {"a"},
       {{0, Act::Grow, 8, T}, {0, Act::InputEnd, 0, T}, {0, Act::Grow, 2, T}, {0, Act::Grow, 1, R}}, 10},
      {"a later input after a first one beyond the share refuses the frame", 100, 10, {"a"},
       {{0, Act::Grow, 30, T}, {0, Act::InputEnd, 0, T}, {0, Act::Grow, 1, R}}, 30},
      {"later inputs wait while the address's other frames hold the share", 100, 10, {"a", "a"},
       {{0, Act::Grow, 6, T}, {0, Act::FrameEnd, 0, T}, {1, Act::Grow, 3, T}, {1, Act::InputEnd, 0, T},
        {1, Act::Grow, 3, F}, {0, Act::Release, 0, T}, {1, Act::Grow, 3, T}},
       6},
      {"an input end with nothing held begins no frame", 10, 0, {"a", "b"},
       {{0, Act::InputEnd, 0, T}, {1, Act::Grow, 10, T}, {0, Act::Grow, 1, F}}, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InFlightBytes bound(c.bound, c.share);
    std::vector<std::unique_ptr<InFlightBytes::Lease>> leases;
    for (const std::string& peer : c.peers)
      leases.push_back(std::make_unique<InFlightBytes::Lease>(&bound, peer));
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      InFlightBytes::Lease& lease = *leases[static_cast<size_t>(step.lease)];
      if (step.act == Act::Grow) {
        const uint64_t before = lease.heldGet();
        EXPECT_EQ(lease.grow(step.bytes), step.growth) << "step " << i;
        EXPECT_EQ(lease.heldGet(), before + (step.growth == T ? step.bytes : 0)) << "step " << i;
      } else if (step.act == Act::InputEnd) {
        lease.inputEnd();
      } else if (step.act == Act::FrameEnd) {
        lease.frameEnd();
      } else {
        lease.release();
      }
    }
    EXPECT_EQ(bound.usedGet(), c.used);
    leases.clear();
    EXPECT_EQ(bound.usedGet(), 0u);
    for (const std::string& peer : c.peers)
      EXPECT_EQ(bound.peerUsedGet(peer), 0u);
  }
}

TEST(InFlightBytes, NamesWhatWasFull) {
  InFlightBytes bound(16 << 20, 2 << 20);
  InFlightBytes::Lease a(&bound, "a"), a2(&bound, "a"), b(&bound, "b"), c(&bound, "c"), d(&bound, "d");
  ASSERT_EQ(a.grow(8 << 20), Growth::Taken);
  EXPECT_EQ(a2.grow(1), Growth::Full);
  EXPECT_EQ(a2.fullTextGet(),
            "the frames in flight of its address hold their share of 2 MiB of the server's bound of 16 MiB");
  EXPECT_EQ(a2.roomTimeoutTextGet(3000),
            "Timeout waiting for space in inference queue: the frames in flight of its address hold their share of "
            "2 MiB of the server's bound of 16 MiB and got no result in 3000 ms");
  ASSERT_EQ(b.grow(8 << 20), Growth::Taken);
  EXPECT_EQ(c.grow(1), Growth::Full);
  EXPECT_EQ(c.fullTextGet(), "the frames in flight of all streams hold the server's bound of 16 MiB");
  a.release();
  b.release();
  ASSERT_EQ(d.grow(1 << 20), Growth::Taken);
  d.inputEnd();
  EXPECT_EQ(d.grow(1 << 20), Growth::Taken);
  EXPECT_EQ(d.grow(1), Growth::Refused);
  EXPECT_EQ(d.fullTextGet(),
            "with it the frame would hold 2097153 bytes in flight, beyond its address's share of 2 MiB of the "
            "server's bound of 16 MiB");
}

TEST(InFlightBytes, LeasesGiveBackWhereverTheyGo) {
  InFlightBytes bound(100);
  {
    InFlightBytes::Lease moved;
    {
      InFlightBytes::Lease lease(&bound, "a");
      ASSERT_EQ(lease.grow(30), Growth::Taken);
      moved = std::move(lease);
      EXPECT_EQ(lease.heldGet(), 0u);
    }
    EXPECT_EQ(bound.usedGet(), 30u) << "the moved lease holds the bytes";
    InFlightBytes::Lease other(&bound, "a");
    ASSERT_EQ(other.grow(20), Growth::Taken);
    moved = std::move(other);
    EXPECT_EQ(bound.usedGet(), 20u) << "assigning gives back what the lease held before";
  }
  EXPECT_EQ(bound.usedGet(), 0u);
  EXPECT_EQ(bound.peerUsedGet("a"), 0u);

  InFlightBytes::Lease none;
  EXPECT_EQ(none.grow(1u << 30), Growth::Taken) << "a lease of no bound never waits";
  EXPECT_EQ(none.heldGet(), 0u);
}

TEST(InFlightBytes, TheLedgerHoldsEachFrameUntilItsResultGoes) {
  InFlightBytes bound(100);
  {
    InFlightLedger ledger(&bound, "a");
    ASSERT_EQ(ledger.pendingGrow(10), Growth::Taken);
    ledger.inputEnd();
    ASSERT_EQ(ledger.pendingGrow(5), Growth::Taken);
    ledger.frameComplete(0);
    EXPECT_EQ(ledger.pendingGet(), 0u);
    ASSERT_EQ(ledger.pendingGrow(20), Growth::Taken);
    ledger.frameComplete(1);
    ASSERT_EQ(ledger.pendingGrow(7), Growth::Taken);
    EXPECT_EQ(bound.usedGet(), 42u);

    // A result out of order takes its own frame's bytes.
    InFlightBytes::Lease second = ledger.frameTake(1);
    EXPECT_EQ(second.heldGet(), 20u);
    EXPECT_EQ(ledger.frameTake(1).heldGet(), 0u) << "a frame's bytes are taken once";
    second.release();
    EXPECT_EQ(bound.usedGet(), 22u);

    ledger.pendingDrop();
    EXPECT_EQ(bound.usedGet(), 15u);
    // A later input of the dropped frame is none: the next frame begins afresh.
    ASSERT_EQ(ledger.pendingGrow(85), Growth::Taken);
    EXPECT_EQ(ledger.pendingGrow(1), Growth::Full);
    ledger.pendingDrop();

    ASSERT_EQ(ledger.pendingGrow(3), Growth::Taken);
    ledger.frameComplete(2);
    ledger.clear();
    EXPECT_EQ(bound.usedGet(), 0u);
    ASSERT_EQ(ledger.pendingGrow(4), Growth::Taken);
    ledger.frameComplete(3);
  }
  EXPECT_EQ(bound.usedGet(), 0u) << "what a ledger holds when it goes is given back";

  InFlightLedger unbounded(nullptr, "a");
  EXPECT_EQ(unbounded.pendingGrow(1u << 30), Growth::Taken);
  unbounded.frameComplete(0);
  EXPECT_EQ(unbounded.frameTake(0).heldGet(), 0u);
}

TEST(InFlightBytes, WaitersAreWokenWhileTheyLive) {
  InFlightBytes bound(10);
  InFlightBytes::Lease held(&bound, "a");
  ASSERT_EQ(held.grow(10), Growth::Taken);
  int woken = 0;
  {
    const InFlightBytes::Waiter waiter(bound, [&woken] { ++woken; });
    held.release();
    EXPECT_EQ(woken, 1);
    held.release();
    EXPECT_EQ(woken, 1) << "nothing given back wakes nobody";
    ASSERT_EQ(held.grow(5), Growth::Taken);
  }
  held.release();
  EXPECT_EQ(woken, 1) << "a waiter gone is not called";
}

}  // namespace
