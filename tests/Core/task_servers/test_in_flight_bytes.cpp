// The bound of the bytes of frames in flight: which inputs it admits (the bound, the share of an
// address, a frame alone in flight, the later inputs of a frame begun up to twice the bound), and
// that every lease, a stream's ledger and a waiter give back what they hold whichever way they go.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qv_in_flight_bytes.h"

using QV::InFlightBytes;
using QV::InFlightLedger;

namespace {

enum class Act { Grow, InputEnd, Release };

struct Step {
  int lease;  // which of the case's leases
  Act act;
  uint64_t bytes;  // for Grow
  bool taken;      // for Grow: whether it is admitted
};

struct Case {
  const char* name;
  uint64_t bound;
  uint64_t share;
  std::vector<std::string> peers;  // of each lease
  std::vector<Step> steps;
  uint64_t used;  // at the end, before the leases go
};

TEST(InFlightBytes, AdmitsInputsByTheBoundTheAddressShareAndTheFrameBegun) {
  const std::vector<Case> cases = {
      {"inputs within the bound", 100, 0, {"a", "b"},
       {{0, Act::Grow, 60, true}, {1, Act::Grow, 40, true}, {1, Act::Grow, 1, false}}, 100},
      {"a frame larger than the bound, alone in flight", 100, 0, {"a", "b"},
       {{0, Act::Grow, 500, true}, {1, Act::Grow, 1, false}}, 500},
      {"a frame larger than the bound waits while another is in flight", 100, 0, {"a", "b"},
       {{0, Act::Grow, 1, true}, {1, Act::Grow, 500, false}, {0, Act::Release, 0, false}, {1, Act::Grow, 500, true}},
       500},
      {"the bound given back admits again", 100, 0, {"a", "b"},
       {{0, Act::Grow, 100, true}, {1, Act::Grow, 10, false}, {0, Act::Release, 0, false}, {1, Act::Grow, 10, true}},
       10},
      // Two unread results of one address must not take all the room from another.
      {"an address beyond its share waits; another is served", 16, 2, {"a", "a", "b"},
       {{0, Act::Grow, 8, true}, {1, Act::Grow, 8, false}, {2, Act::Grow, 8, true}}, 16},
      {"an address that holds nothing takes one frame beyond its share", 100, 2, {"a", "a"},
       {{0, Act::Grow, 50, true}, {1, Act::Grow, 1, false}}, 50},
      {"within the share an address takes several frames", 100, 20, {"a", "a", "a"},
       {{0, Act::Grow, 10, true}, {1, Act::Grow, 10, true}, {2, Act::Grow, 1, false}}, 20},
      {"the share does not lift the bound", 20, 10, {"a", "b", "c"},
       {{0, Act::Grow, 10, true}, {1, Act::Grow, 10, true}, {2, Act::Grow, 1, false}}, 20},
      // A frame's later inputs never wait for room that another stream's first input took: two
      // two-input streams whose first inputs filled the bound both complete.
      {"later inputs of a frame begun are taken at once", 100, 0, {"a", "b"},
       {{0, Act::Grow, 50, true},
        {1, Act::Grow, 50, true},
        {0, Act::InputEnd, 0, false},
        {1, Act::InputEnd, 0, false},
        {0, Act::Grow, 50, true},
        {1, Act::Grow, 50, true}},
       200},
      // A client of a model of several inputs cannot make later inputs take memory without bound.
      {"later inputs stop at twice the bound", 10, 0, {"a", "b"},
       {{0, Act::Grow, 5, true},
        {1, Act::Grow, 5, true},
        {0, Act::InputEnd, 0, false},
        {1, Act::InputEnd, 0, false},
        {0, Act::Grow, 10, true},
        {1, Act::Grow, 1, false},
        {0, Act::Release, 0, false},
        {1, Act::Grow, 15, true}},
       20},
      {"the share does not hold back later inputs either", 100, 10, {"a"},
       {{0, Act::Grow, 10, true}, {0, Act::InputEnd, 0, false}, {0, Act::Grow, 30, true}}, 40},
      {"pieces of one input are held to the bound", 100, 0, {"a", "b"},
       {{1, Act::Grow, 50, true}, {0, Act::Grow, 30, true}, {0, Act::Grow, 30, false}}, 80},
      {"an input end with nothing held begins no frame", 10, 0, {"a", "b"},
       {{0, Act::InputEnd, 0, false}, {1, Act::Grow, 10, true}, {0, Act::Grow, 1, false}}, 10},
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
        EXPECT_EQ(lease.grow(step.bytes), step.taken) << "step " << i;
        EXPECT_EQ(lease.heldGet(), before + (step.taken ? step.bytes : 0)) << "step " << i;
      } else if (step.act == Act::InputEnd) {
        lease.inputEnd();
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
  InFlightBytes::Lease a(&bound, "a"), a2(&bound, "a"), b(&bound, "b"), c(&bound, "c");
  ASSERT_TRUE(a.grow(8 << 20));
  EXPECT_FALSE(a2.grow(1));
  EXPECT_EQ(a2.fullTextGet(),
            "the frames in flight of its address hold their share of 2 MiB of the server's bound of 16 MiB");
  ASSERT_TRUE(b.grow(8 << 20));
  EXPECT_FALSE(c.grow(1));
  EXPECT_EQ(c.fullTextGet(), "the frames in flight of all streams hold the server's bound of 16 MiB");
}

TEST(InFlightBytes, LeasesGiveBackWhereverTheyGo) {
  InFlightBytes bound(100);
  {
    InFlightBytes::Lease moved;
    {
      InFlightBytes::Lease lease(&bound, "a");
      ASSERT_TRUE(lease.grow(30));
      moved = std::move(lease);
      EXPECT_EQ(lease.heldGet(), 0u);
    }
    EXPECT_EQ(bound.usedGet(), 30u) << "the moved lease holds the bytes";
    InFlightBytes::Lease other(&bound, "a");
    ASSERT_TRUE(other.grow(20));
    moved = std::move(other);
    EXPECT_EQ(bound.usedGet(), 20u) << "assigning gives back what the lease held before";
  }
  EXPECT_EQ(bound.usedGet(), 0u);
  EXPECT_EQ(bound.peerUsedGet("a"), 0u);

  InFlightBytes::Lease none;
  EXPECT_TRUE(none.grow(1u << 30)) << "a lease of no bound never waits";
  EXPECT_EQ(none.heldGet(), 0u);
}

TEST(InFlightBytes, TheLedgerHoldsEachFrameUntilItsResultGoes) {
  InFlightBytes bound(100);
  {
    InFlightLedger ledger(&bound, "a");
    ASSERT_TRUE(ledger.pendingGrow(10));
    ledger.inputEnd();
    ASSERT_TRUE(ledger.pendingGrow(5));
    ledger.frameComplete(0);
    EXPECT_EQ(ledger.pendingGet(), 0u);
    ASSERT_TRUE(ledger.pendingGrow(20));
    ledger.frameComplete(1);
    ASSERT_TRUE(ledger.pendingGrow(7));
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
    ASSERT_TRUE(ledger.pendingGrow(85));
    EXPECT_FALSE(ledger.pendingGrow(1));
    ledger.pendingDrop();

    ASSERT_TRUE(ledger.pendingGrow(3));
    ledger.frameComplete(2);
    ledger.clear();
    EXPECT_EQ(bound.usedGet(), 0u);
    ASSERT_TRUE(ledger.pendingGrow(4));
    ledger.frameComplete(3);
  }
  EXPECT_EQ(bound.usedGet(), 0u) << "what a ledger holds when it goes is given back";

  InFlightLedger unbounded(nullptr, "a");
  EXPECT_TRUE(unbounded.pendingGrow(1u << 30));
  unbounded.frameComplete(0);
  EXPECT_EQ(unbounded.frameTake(0).heldGet(), 0u);
}

TEST(InFlightBytes, WaitersAreWokenWhileTheyLive) {
  InFlightBytes bound(10);
  InFlightBytes::Lease held(&bound, "a");
  ASSERT_TRUE(held.grow(10));
  int woken = 0;
  {
    const InFlightBytes::Waiter waiter(bound, [&woken] { ++woken; });
    held.release();
    EXPECT_EQ(woken, 1);
    held.release();
    EXPECT_EQ(woken, 1) << "nothing given back wakes nobody";
    ASSERT_TRUE(held.grow(5));
  }
  held.release();
  EXPECT_EQ(woken, 1) << "a waiter gone is not called";
}

}  // namespace
