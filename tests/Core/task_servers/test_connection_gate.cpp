// The cap on the connections the servers hold, in all and per peer address: which connections it
// admits, the text of a refusal, and that an admission counts until it goes, moved or not.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "qv_server_guards.h"

using QV::ConnectionGate;

namespace {

// One step of a case's script, run by the loop in the first test. A leave of 0 or more drops the
// admission that step made and the other two fields are not read; with -1, peer asks for admission
// and refusal is the exact text expected back.
struct GateStep {
  std::string peer;     // whose connection is admitted
  int leave;            // or which earlier step's admission goes (-1: none)
  std::string refusal;  // "" when admitted
};

GateStep admitted(const std::string& peer) { return {peer, -1, ""}; }
GateStep refused(const std::string& peer, const std::string& text) { return {peer, -1, text}; }
// The step is an index into the case's list, counted from 0 with refused and gone steps included,
// so gone(0) drops what the first step was given.
GateStep gone(int step) { return {"", step, ""}; }

// The list of steps runs against one gate built from total and perPeer. The open map is compared
// whole, so it must leave out an address whose last admission has gone rather than list it with 0.
struct GateCase {
  const char* name;
  uint64_t total;
  uint64_t perPeer;
  std::vector<GateStep> steps;
  std::map<std::string, uint64_t> open;  // at the end, by peer
};

// Compared in full with the gate's text, so wording and punctuation count; the leading "ASIO AI
// server" is the server name that the loop passes to admit.
std::string totalRefusal(const std::string& peer, uint64_t total) {
  return "ASIO AI server: connection from '" + peer + "' refused: the server holds as many connections as it may (" +
         std::to_string(total) + ", connections_max)";
}

std::string peerRefusal(const std::string& peer, uint64_t perPeer) {
  return "ASIO AI server: connection from '" + peer +
         "' refused: its address holds as many connections as one address may (" + std::to_string(perPeer) +
         ", connections_per_peer_max)";
}

TEST(ConnectionGate, AdmitsByTheTotalAndTheAddressCap) {
  const std::vector<GateCase> cases = {
      {"within both caps", 3, 2, {admitted("a"), admitted("a"), admitted("b")}, {{"a", 2}, {"b", 1}}},
      {"an address at its cap; another is admitted", 4, 2,
       {admitted("a"), admitted("a"), refused("a", peerRefusal("a", 2)), admitted("b")}, {{"a", 2}, {"b", 1}}},
      {"the total reached refuses every address", 2, 2,
       {admitted("a"), admitted("b"), refused("c", totalRefusal("c", 2)), refused("a", totalRefusal("a", 2))},
       {{"a", 1}, {"b", 1}}},
      // With both caps reached the total is named: no other address would be admitted either.
      {"the total is told before the address cap", 2, 1,
       {admitted("a"), admitted("b"), refused("a", totalRefusal("a", 2))}, {{"a", 1}, {"b", 1}}},
      {"a connection that goes makes room for its address", 3, 1,
       {admitted("a"), refused("a", peerRefusal("a", 1)), gone(0), admitted("a")}, {{"a", 1}}},
      {"a connection that goes makes room in all", 1, 1,
       {admitted("a"), refused("b", totalRefusal("b", 1)), gone(0), admitted("b")}, {{"b", 1}}},
      {"a cap of none refuses the first", 0, 4, {refused("a", totalRefusal("a", 0))}, {}},
      {"the empty address is an address", 2, 1, {admitted(""), refused("", peerRefusal("", 1))}, {{"", 1}}},
  };
  for (const GateCase& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionGate gate(c.total, c.perPeer);
    {
      // One slot per step keeps slot and step numbers equal, which leave relies on. The inner
      // scope ends the admissions while the gate still lives, so the checks after it see what
      // their destruction gives back.
      std::vector<ConnectionGate::Admission> admissions(c.steps.size());
      for (size_t i = 0; i < c.steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        const GateStep& s = c.steps[i];
        if (s.leave >= 0) {
          // Assigning an empty admission over the slot releases the one held there. With a cap of
          // 1 per address, the next admitted("a") passes only because of this.
          admissions[s.leave] = ConnectionGate::Admission();
          continue;
        }
        // A marker instead of an empty string shows that a successful admit leaves the text alone;
        // an empty start could not be told from a text that was cleared.
        std::string refusal = "untouched";
        admissions[i] = gate.admit(s.peer, "ASIO AI server", &refusal);
        EXPECT_EQ(admissions[i].admittedGet(), s.refusal.empty());
        EXPECT_EQ(refusal, s.refusal.empty() ? "untouched" : s.refusal);
      }
      // The expected total comes from the map, so the two counts must agree: {a: 2, b: 1} gives 3.
      uint64_t open = 0;
      for (const auto& [peer, count] : c.open)
        open += count;
      EXPECT_EQ(gate.openGet(), open);
      EXPECT_EQ(gate.openByPeerGet(), c.open) << "a refused address is not counted";
    }
    EXPECT_EQ(gate.openGet(), 0u);
    // The map itself must be empty: entries left behind with a count of 0 would fail here though
    // the total is right.
    EXPECT_TRUE(gate.openByPeerGet().empty());
  }
}

TEST(ConnectionGate, AnAdmissionCountsOnceWhereverItIsMoved) {
  ConnectionGate gate(2, 2);
  ConnectionGate::Admission first = gate.admit("a", "HTTP AI server", nullptr);
  ConnectionGate::Admission second = gate.admit("a", "HTTP AI server", nullptr);
  ConnectionGate::Admission moved(std::move(first));
  EXPECT_FALSE(first.admittedGet());  // NOLINT(bugprone-use-after-move): what a move leaves
  EXPECT_TRUE(moved.admittedGet());
  EXPECT_EQ(gate.openGet(), 2u);
  // Before this line moved holds the first place and second the other. The assignment must give
  // back the first and take over the second, so the count drops from 2 to 1, not to 0.
  moved = std::move(second);  // the one moved onto goes
  EXPECT_EQ(gate.openGet(), 1u);
  {
    const ConnectionGate::Admission last(std::move(moved));
  }
  EXPECT_EQ(gate.openGet(), 0u);
  // The returned admission is a temporary that dies at the end of this statement, so the next line
  // must count 0 again.
  EXPECT_TRUE(gate.admit("b", "HTTP AI server", nullptr).admittedGet());
  EXPECT_EQ(gate.openGet(), 0u) << "an admission nobody keeps goes at once";
}

}  // namespace
