// The census of a listener the network reaches, shared by source: a source's
// bound on connections short of the gate, the part of the cap kept for known
// sources, and who is closed to make room. Seats here stand for connections:
// a seat's evictor records its close and gives the seat up, as a stream's
// deadline does.
#include "core/base/connection_census.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using quorv::ConnectionCensus;

class SourceCensus : public ::testing::Test {
 protected:
  void SetUp() override {
    census.set_max_connections(12);
    census.set_source_bounds(4, 4);
    census.set_known_source([](const std::string& source) { return source == "10.0.0.9"; });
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

TEST_F(SourceCensus, AFullCensusClosesOneOfTheSourceHoldingMostElseTheOldest) {
  // Unknown sources fill their part (12 - 4): A holds 3, five others 1.
  for (int i = 0; i < 3; ++i) Connect("192.0.2.10");
  std::vector<int> singles;
  for (int i = 1; i <= 5; ++i) singles.push_back(Connect("198.51.100." + std::to_string(i)));
  ASSERT_EQ(8, census.live());
  // The next unknown source: A gives one up, twice, until it holds one.
  ASSERT_GE(Connect("203.0.113.1"), 0);
  ASSERT_GE(Connect("203.0.113.2"), 0);
  EXPECT_EQ((std::vector<std::string>{"192.0.2.10", "192.0.2.10"}), closed);
  Reap();
  // Every source holds one: the oldest goes, not the newcomer.
  ASSERT_GE(Connect("203.0.113.3"), 0);
  ASSERT_EQ(3u, closed.size());
  EXPECT_EQ("192.0.2.10", closed[2]);
  ASSERT_GE(Connect("203.0.113.4"), 0);
  EXPECT_EQ("198.51.100.1", closed[3]);
  Reap();
  EXPECT_EQ(8, census.live());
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
  // Twelve sessions past the gate: a newcomer is refused, nobody closed.
  for (int i = 0; i < 12; ++i) seats[Connect("192.0.2." + std::to_string(i + 1))].seat->pass();
  EXPECT_EQ(-1, Connect("192.0.2.100"));
  EXPECT_TRUE(closed.empty());
  // One goes; a connection that cannot be closed (its head answered) holds
  // its seat, and the next newcomer is refused too.
  seats.erase(0);
  ASSERT_GE(Connect("192.0.2.101", false), 0);
  EXPECT_EQ(-1, Connect("10.0.0.9"));
  EXPECT_TRUE(closed.empty());
}

}  // namespace
