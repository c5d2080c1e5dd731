// The census of a listener the network reaches, shared by source: a source's
// bound on connections short of the gate, the part of the cap kept for known
// sources, and who is closed to make room (by network, here the address
// without its last number). Seats here stand for connections:
// a seat's evictor records its close and gives the seat up, as a stream's
// deadline does.
#include "core/base/connection_census.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace {

using quorv::ConnectionCensus;

class SourceCensus : public ::testing::Test {
 protected:
  void SetUp() override {
    census.set_max_connections(12);
    census.set_source_bounds(4, 4);
    census.set_known_source([](const std::string& source) { return source == "10.0.0.9"; });
    census.set_source_network([](const std::string& source) { return source.substr(0, source.rfind('.')); });
  }
  // Admits a closable connection from `source`; its number, or -1 when refused.
  int Connect(const std::string& source, bool closable = true) {
    std::unique_ptr<ConnectionCensus::Seat> seat = census.admit_source(source);
    if (!seat) return -1;
    const int id = next++;
    ConnectionCensus::Seat* raw = seat.get();
    seats[id] = {source, std::move(seat)};
    if (closable) {
      raw->set_evictor([this, raw, id] {
        raw->evicted();
        closed.push_back(seats[id].source);
        gone.push_back(id);
        return true;
      });
    }
    return id;
  }
  // The closed connections go (their streams are destroyed later).
  void Reap() {
    for (int id : gone) seats.erase(id);
    gone.clear();
  }

  ConnectionCensus census{"[test]"};
  struct Held {
    std::string source;
    std::unique_ptr<ConnectionCensus::Seat> seat;
  };
  std::map<int, Held> seats;
  std::vector<std::string> closed;
  std::vector<int> gone;
  int next = 0;
};

TEST_F(SourceCensus, OneSourceAtItsBoundGivesUpItsOldest) {
  std::vector<int> mine;
  for (int i = 0; i < 4; ++i) mine.push_back(Connect("192.0.2.1"));
  EXPECT_TRUE(closed.empty());
  const int fifth = Connect("192.0.2.1");
  ASSERT_GE(fifth, 0) << "the newcomer is not the one refused";
  ASSERT_EQ(1u, gone.size());
  EXPECT_EQ(mine[0], gone[0]);
  Reap();
  EXPECT_EQ(4, census.unpassed("192.0.2.1"));
  // Another source is not touched by that.
  ASSERT_GE(Connect("192.0.2.2"), 0);
  EXPECT_EQ(1u, closed.size());
}

TEST_F(SourceCensus, AFullCensusClosesOneOfTheNetworkHoldingMostAtRandom) {
  // Unknown sources fill their part (12 - 4): three addresses of one network
  // hold one each, five networks one each.
  for (int i = 10; i < 13; ++i) Connect("192.0.2." + std::to_string(i));
  for (int i = 1; i <= 5; ++i) Connect("198.51." + std::to_string(i) + ".1");
  ASSERT_EQ(8, census.live());
  // Newcomers of networks of their own: the crowded network gives one up,
  // twice, until it holds one like every other.
  ASSERT_GE(Connect("203.0.1.1"), 0);
  ASSERT_GE(Connect("203.0.2.1"), 0);
  ASSERT_EQ(2u, closed.size());
  EXPECT_EQ("192.0.2.", closed[0].substr(0, 8));
  EXPECT_EQ("192.0.2.", closed[1].substr(0, 8));
  Reap();
  // Every network holds one: a draw picks among all of them, not the oldest
  // every time (an owner's connection outlives a churn now and then).
  int oldest_closed = 0, others_closed = 0;
  for (int i = 0; i < 64; ++i) {
    const int oldest = seats.begin()->first;
    ASSERT_GE(Connect("203.1." + std::to_string(i) + ".1"), 0) << i;
    ASSERT_EQ(1u, gone.size());
    ++(gone[0] == oldest ? oldest_closed : others_closed);
    Reap();
  }
  EXPECT_GT(others_closed, 0) << oldest_closed << " of 64 closed the oldest";
  EXPECT_EQ(8, census.live());
}

// The lots, each time with the crowding held as it was: a newcomer that cannot
// be closed makes room, goes, and the network that gave a seat up gets one
// back (room is left for it, so nobody is closed for that).
TEST_F(SourceCensus, TiedNetworksAreDrawnByLot) {
  // Eight networks of one closable seat each fill the unknown sources' part.
  for (int n = 1; n <= 8; ++n) ASSERT_GE(Connect("198.51." + std::to_string(n) + ".1"), 0);
  std::set<std::string> drawn;
  for (int i = 0; i < 64; ++i) {
    const int newcomer = Connect("203.0.113.1", false);
    ASSERT_GE(newcomer, 0) << i;
    ASSERT_EQ(1u, closed.size()) << i;
    drawn.insert(closed[0]);
    Reap();
    seats.erase(newcomer);
    ASSERT_GE(Connect(closed[0]), 0) << i;
    ASSERT_EQ(1u, closed.size()) << i;
    closed.clear();
  }
  // A fair draw closes a single one of them 64 times with chance 8^-63.
  EXPECT_GT(drawn.size(), 1u) << *drawn.begin() << " closed every time";
}

TEST_F(SourceCensus, TheSeatWithinTheDrawnNetworkIsDrawnByLot) {
  // One network holds three closable seats, five others one each: the first
  // is the one that gives a seat up, and its oldest is not the one every time.
  for (int i = 1; i <= 3; ++i) ASSERT_GE(Connect("192.0.2." + std::to_string(i)), 0);
  for (int n = 1; n <= 5; ++n) ASSERT_GE(Connect("198.51." + std::to_string(n) + ".1"), 0);
  int oldest_closed = 0;
  for (int i = 0; i < 30; ++i) {
    int oldest = -1;
    for (const auto& held : seats) {
      if (held.second.source.rfind("192.0.2.", 0) == 0) {
        oldest = held.first;
        break;
      }
    }
    const int newcomer = Connect("203.0.113.1", false);
    ASSERT_GE(newcomer, 0) << i;
    ASSERT_EQ(1u, gone.size()) << i;
    ASSERT_EQ("192.0.2.", closed.back().substr(0, 8)) << i;
    if (gone[0] == oldest) ++oldest_closed;
    Reap();
    seats.erase(newcomer);
    ASSERT_GE(Connect(closed.back()), 0) << i;  // topped up to three again
    ASSERT_EQ(static_cast<size_t>(i + 1), closed.size()) << i;
  }
  // A fair draw closes the oldest all 30 times with chance 3^-30.
  EXPECT_LT(oldest_closed, 30);
}

TEST_F(SourceCensus, AChurnFromOneNetworkClosesOnlyItsOwn) {
  // One address of its own network came first; then addresses of a single
  // network open and close connections without pause.
  ASSERT_GE(Connect("198.51.100.7"), 0);
  for (int i = 0; i < 200; ++i) {
    ASSERT_GE(Connect("192.0.2." + std::to_string(i % 254 + 1)), 0) << i;
    Reap();
  }
  EXPECT_EQ(193u, closed.size());
  EXPECT_EQ(0, std::count(closed.begin(), closed.end(), "198.51.100.7"));
  EXPECT_EQ(1, census.unpassed("198.51.100.7"));
}

TEST_F(SourceCensus, KnownSourcesKeepTheirPartAndPassedSeatsStay) {
  // The owner's session from a known source passes the gate.
  const int session = Connect("10.0.0.9");
  seats[session].seat->pass();
  EXPECT_EQ(0, census.unpassed("10.0.0.9"));
  // A hundred unknown sources flood: they take turns within their part.
  for (int i = 0; i < 100; ++i) {
    ASSERT_GE(Connect("127.3." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1)), 0) << i;
    Reap();
  }
  EXPECT_EQ(9, census.live());
  EXPECT_EQ(92u, closed.size());
  // The known source gets in without a close while the kept part lasts,
  // and then by closing one of the flood's, never its own session.
  for (int i = 0; i < 3; ++i) ASSERT_GE(Connect("10.0.0.9"), 0);
  EXPECT_EQ(92u, closed.size());
  ASSERT_GE(Connect("10.0.0.9"), 0);
  ASSERT_EQ(93u, closed.size());
  EXPECT_NE("10.0.0.9", closed.back());
  Reap();
  EXPECT_EQ(1u, seats.count(session));
  EXPECT_EQ(4, census.unpassed("10.0.0.9"));
  // Its passed session did not count against its bound of 4.
  EXPECT_EQ(12, census.live());
}

TEST_F(SourceCensus, OnlyConnectionsThatCanBeClosedMakeRoom) {
  // Eleven sessions past the gate and one page connection still short of
  // it: a newcomer closes the page connection, never a session.
  for (int i = 0; i < 11; ++i) seats[Connect("192.0.2." + std::to_string(i + 1))].seat->pass();
  ASSERT_GE(Connect("198.51.100.1"), 0);
  ASSERT_GE(Connect("192.0.2.100"), 0);
  EXPECT_EQ((std::vector<std::string>{"198.51.100.1"}), closed);
  Reap();
  // Nothing left that can be closed: the next newcomer, known or not, is
  // refused and nobody is closed.
  seats[11 + 1].seat->pass();
  EXPECT_EQ(-1, Connect("198.51.100.2"));
  EXPECT_EQ(-1, Connect("10.0.0.9"));
  EXPECT_EQ(1u, closed.size());
  // One goes; a connection whose evictor is cleared (its owner no longer
  // lets it be closed) holds its seat, and the next newcomer is refused too.
  seats.erase(0);
  ASSERT_GE(Connect("192.0.2.101", false), 0);
  EXPECT_EQ(-1, Connect("10.0.0.9"));
  EXPECT_EQ(1u, closed.size());
}

// A census full of connections past the gate refuses every newcomer: a flood
// of them writes a line or two, not one each.
TEST_F(SourceCensus, RefusalsWithNothingClosableWriteALineOrTwice) {
  quorv::test::LogCapture log;
  for (int i = 0; i < 12; ++i) seats[Connect("192.0.2." + std::to_string(i + 1))].seat->pass();
  for (int i = 0; i < 100; ++i) ASSERT_EQ(-1, Connect("198.51.100." + std::to_string(i + 1))) << i;
  int lines = 0;
  for (const std::string& message : log.Messages()) {
    if (message.find("12 connections live, closing new ones") != std::string::npos) ++lines;
  }
  EXPECT_GE(lines, 1);
  EXPECT_LE(lines, 2);
}

TEST_F(SourceCensus, AnUnknownNewcomerNeverClosesAKnownAddresss) {
  // The known address holds its four closable connections; unknown sources
  // hold the rest of the cap, past the gate.
  std::vector<int> known;
  for (int i = 0; i < 4; ++i) known.push_back(Connect("10.0.0.9"));
  std::vector<int> sessions;
  for (int i = 0; i < 8; ++i) {
    sessions.push_back(Connect("192.0.2." + std::to_string(i + 1)));
    seats[sessions.back()].seat->pass();
  }
  ASSERT_EQ(12, census.live());
  // Full, and only the known address's connections could be closed: an
  // unknown newcomer is refused, from any network.
  EXPECT_EQ(-1, Connect("198.51.100.1"));
  EXPECT_EQ(-1, Connect("10.0.0.77"));
  EXPECT_TRUE(closed.empty());
  // With an unknown connection that can be closed, that one goes.
  seats.erase(sessions[0]);
  ASSERT_GE(Connect("198.51.100.2"), 0);
  ASSERT_GE(Connect("198.51.100.3"), 0);
  EXPECT_EQ((std::vector<std::string>{"198.51.100.2"}), closed);
  Reap();
  for (int id : known) EXPECT_EQ(1u, seats.count(id));
}

}  // namespace
