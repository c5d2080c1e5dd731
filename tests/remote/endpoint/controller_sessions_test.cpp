// Sessions issued to controllers: their ids, life and number, the password
// check, and the refusal of an address after repeated failures. The clock is
// the test's.
#include "remote/endpoint/controller_sessions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/wait_until.h"

namespace {

using TurnAnswer = CControllerSessions::TurnAnswer;

class ControllerSessions : public ::testing::Test {
 protected:
  uint64_t now = 1000000;
  CControllerSessions sessions{CControllerSessions::Settings(), [this] { return now; }};
};

TEST_F(ControllerSessions, IssuedIdsLiveWhileUsed) {
  quorv::test::LogCapture log;
  std::set<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    const std::string id = sessions.Issue("127.0.0.2:5000");
    ASSERT_EQ(32u, id.size());
    EXPECT_EQ(std::string::npos,
              id.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"));
    ids.insert(id);
  }
  EXPECT_EQ(20u, ids.size());
  const std::string id = *ids.begin();
  EXPECT_TRUE(sessions.Check(id.c_str(), "127.0.0.2"));
  EXPECT_FALSE(sessions.Check(id.substr(0, 31).c_str(), "127.0.0.9"));
  EXPECT_FALSE(sessions.Check("", "127.0.0.9"));
  // Used within 30 minutes it stays; unused for 30 minutes it is gone.
  now += 29 * 60 * 1000;
  EXPECT_TRUE(sessions.Check(id.c_str(), "127.0.0.2"));
  now += 29 * 60 * 1000;
  EXPECT_TRUE(sessions.Check(id.c_str(), "127.0.0.2"));
  now += 30 * 60 * 1000;
  EXPECT_FALSE(sessions.Check(id.c_str(), "127.0.0.2"));
  for (const std::string& issued : ids) EXPECT_FALSE(log.AnyHolds(issued)) << "a whole session id in the log";
  EXPECT_EQ(id.substr(0, 4), CControllerSessions::LogName(id));
}

TEST_F(ControllerSessions, AtMost64TheOldestGoes) {
  const std::string first = sessions.Issue("10.0.0.1");
  const std::string second = sessions.Issue("10.0.0.1");
  for (int i = 0; i < 62; ++i) sessions.Issue("10.0.0.1");
  EXPECT_TRUE(sessions.Check(first.c_str(), "10.0.0.1"));
  sessions.Issue("10.0.0.1");  // the 65th
  EXPECT_FALSE(sessions.Check(first.c_str(), "10.0.0.1"));
  EXPECT_TRUE(sessions.Check(second.c_str(), "10.0.0.1"));
}

TEST_F(ControllerSessions, RepeatedFailuresRefuseTheAddressForAWhile) {
  const std::string id2 = sessions.Issue("127.0.0.2");
  const std::string id3 = sessions.Issue("127.0.0.3");
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(sessions.Check("wrong", "127.0.0.2:4000"));
  EXPECT_TRUE(sessions.Throttled("127.0.0.2"));
  EXPECT_FALSE(sessions.Check(id2.c_str(), "127.0.0.2")) << "refused without a compare";
  EXPECT_FALSE(sessions.CheckAccessPassword("pw", "pw", "127.0.0.2"));
  EXPECT_TRUE(sessions.Check(id3.c_str(), "127.0.0.3")) << "another address is not held back";
  now += 60 * 1000;
  EXPECT_FALSE(sessions.Throttled("127.0.0.2"));
  EXPECT_TRUE(sessions.Check(id2.c_str(), "127.0.0.2"));
  // Failures spread wider than the window never add up to a refusal.
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(sessions.Check("wrong", "127.0.0.4"));
    now += 20 * 1000;
  }
  EXPECT_FALSE(sessions.Throttled("127.0.0.4"));
}

TEST_F(ControllerSessions, AccessPasswords) {
  quorv::test::LogCapture log;
  struct Row {
    const char* given;
    const char* stored;
    bool ok;
  };
  const Row rows[] = {
      {"s3cret", "s3cret", true}, {"s3cret", "s3cre", false},  {"", "", false},
      {"x", "", false},           {"S3CRET", "s3cret", false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.ok, sessions.CheckAccessPassword(r.given, r.stored, "10.1.1.1")) << r.given << "/" << r.stored;
  }
  EXPECT_FALSE(sessions.Throttled("10.1.1.1")) << "four failures";
  EXPECT_FALSE(sessions.CheckAccessPassword("guess", "s3cret", "10.1.1.1"));
  EXPECT_TRUE(sessions.Throttled("10.1.1.1")) << "the fifth";
  EXPECT_FALSE(sessions.CheckAccessPassword("s3cret", "s3cret", "10.1.1.1"));
  EXPECT_FALSE(log.AnyHolds("s3cret"));
}

// 100,000 session-id failures, each from a new address, a millisecond apart
// on the test clock, 256 addresses to a /24; every 1,000th address, alone in
// a /24 of its own, fails five times and is refused. The tables stay within
// their bound, a failure looks at a few entries however many addresses
// failed before, each refused address stays refused until its time ends,
// and no longer; past the addresses' table the flood's networks are refused.
TEST(FailureTable, AFloodFromNewAddressesKeepsTheTableSmallAndItsRefusals) {
  uint64_t now = 1000000;
  const CControllerSessions::Settings settings;
  CControllerSessions sessions(settings, [&now] { return now; });
  struct Refusal {
    std::string source;
    uint64_t until;
  };
  std::vector<Refusal> refusals;
  constexpr int kAddresses = 100000;
  uint64_t most_visited_first = 0, most_visited = 0;  // per failure: over the first 1,000 addresses, over all
  int refused_by_network = 0;  // flood checks refused without a failure of their own
  for (int i = 0; i < kAddresses; ++i) {
    const bool alone = i % 1000 == 0;
    const std::string source =
        alone ? "172.16." + std::to_string(i / 1000) + ".1"
              : "10." + std::to_string(i >> 16) + "." + std::to_string(i >> 8 & 255) + "." + std::to_string(i & 255);
    const int failures = alone ? settings.max_failures : 1;
    for (int f = 0; f < failures; ++f) {
      const bool refused = sessions.Throttled(source.c_str());
      const auto before = sessions.FailureTable();
      ASSERT_FALSE(sessions.Check("0123456789abcdef0123456789abcdef", source.c_str()));
      const auto after = sessions.FailureTable();
      ASSERT_EQ(before.failures + (refused ? 0 : 1), after.failures);
      ASSERT_FALSE(alone && refused) << source;
      refused_by_network += refused;
      ASSERT_LE(after.entries, settings.failure_sources) << "address " << i;
      ASSERT_LE(after.networks, settings.failure_sources) << "address " << i;
      const uint64_t visited = after.visited - before.visited;
      most_visited = std::max(most_visited, visited);
      if (i < 1000) most_visited_first = std::max(most_visited_first, visited);
      ASSERT_LE(visited, 16u) << "address " << i << ", table of " << after.entries;
    }
    if (failures > 1) refusals.push_back({source, now + settings.refuse_ms});
    if (i % 97 == 0) {
      for (const Refusal& r : refusals) ASSERT_EQ(now < r.until, sessions.Throttled(r.source.c_str())) << r.source;
    }
    now += 1;
  }
  RecordProperty("most_visited_first_1000", static_cast<int>(most_visited_first));
  RecordProperty("most_visited", static_cast<int>(most_visited));
  RecordProperty("entries", static_cast<int>(sessions.FailureTable().entries));
  RecordProperty("refused_by_network", refused_by_network);
  EXPECT_EQ(0u, sessions.FailureTable().untracked);
  EXPECT_GT(refused_by_network, 0);
}

// At its bound the table gives up no address that still fails, and no
// refusal still running: the failures of further addresses count against
// their network (/24) in the networks' table, which refuses the network as
// the first refuses an address. An address is refused only for its own
// failures or its network's, never a known address for its network's. With
// both tables full of refusals, failures are only counted. The refusals end
// on time, and an address that did not fail is never refused.
TEST(FailureTable, AtItsBoundFailuresCountByNetworkAndTheTablesKeepTheirRefusals) {
  uint64_t now = 1000000;
  CControllerSessions::Settings settings;
  settings.failure_sources = 8;
  CControllerSessions sessions(settings, [&now] { return now; });
  const std::string owner = sessions.Issue("10.7.0.1");
  auto fail = [&](const std::string& source, int times) {
    for (int i = 0; i < times; ++i) {
      EXPECT_FALSE(sessions.Check("wrong", source.c_str()));
      now += 1;
    }
  };
  // Known before the flood: the password matched from it.
  ASSERT_TRUE(sessions.CheckAccessPassword("right", "right", "10.8.3.251"));
  fail("10.5.0.1", 4);  // each one failure short of a refusal
  fail("10.5.0.2", 4);
  std::vector<std::pair<std::string, uint64_t>> refused;  // source, refused until
  for (int i = 1; i <= 6; ++i) {
    const std::string source = "10.6.0." + std::to_string(i);
    fail(source, 5);
    refused.emplace_back(source, now - 1 + settings.refuse_ms);
  }
  ASSERT_EQ(8u, sessions.FailureTable().entries);

  // No place: counted against 10.5.0.0/24, which is not refused for one.
  fail("10.5.0.3", 1);
  EXPECT_EQ(8u, sessions.FailureTable().entries);
  EXPECT_EQ(1u, sessions.FailureTable().networks);
  EXPECT_FALSE(sessions.Throttled("10.5.0.3"));
  // The addresses in the table kept their failures: the fifth refuses.
  for (const char* source : {"10.5.0.2", "10.5.0.1"}) {
    fail(source, 1);
    EXPECT_TRUE(sessions.Throttled(source)) << source << ": its earlier failures were kept";
    refused.emplace_back(source, now - 1 + settings.refuse_ms);
  }

  // Addresses failing in turn, one failure each, none of them with a place:
  // their networks are refused, each after five of its addresses' failures.
  for (int i = 0; i < 1000; ++i) fail("10.8." + std::to_string(i % 4) + "." + std::to_string(i / 4 + 1), 1);
  auto figures = sessions.FailureTable();
  EXPECT_EQ(8u, figures.entries);
  EXPECT_EQ(5u, figures.networks);
  EXPECT_EQ(0u, figures.untracked);
  EXPECT_EQ(8u + 4 * 5 + 1 + 2 + 30, figures.failures) << "the others were refused without a check";
  for (int n = 0; n < 4; ++n) {
    const std::string network = "10.8." + std::to_string(n) + ".";
    EXPECT_TRUE(sessions.Throttled((network + "200").c_str())) << network << ": never failed, its network did";
  }
  EXPECT_FALSE(sessions.Throttled("10.8.4.1")) << "another network";
  EXPECT_FALSE(sessions.Throttled("10.5.0.4")) << "a network with one failure";
  EXPECT_FALSE(sessions.Throttled("10.8.3.251")) << "known: refused only for its own failures";
  EXPECT_TRUE(sessions.CheckAccessPassword("right", "right", "10.8.3.251"));
  EXPECT_TRUE(sessions.Check(owner.c_str(), "10.7.0.1"));
  for (const auto& r : refused) EXPECT_TRUE(sessions.Throttled(r.first.c_str())) << r.first;

  // Networks fill the second table with refusals; past it failures are only
  // counted, refusing no one.
  for (int n = 0; n < 3; ++n) fail("10.9." + std::to_string(n) + ".1", 5);
  EXPECT_EQ(8u, sessions.FailureTable().networks);
  for (int i = 0; i < 100; ++i) fail("10.10.0." + std::to_string(i), 5);
  figures = sessions.FailureTable();
  EXPECT_EQ(500u, figures.untracked);
  EXPECT_FALSE(sessions.Throttled("10.10.0.1"));

  // The first refusals end; their places go to new addresses again.
  now = refused.front().second;
  EXPECT_FALSE(sessions.Throttled(refused.front().first.c_str()));
  for (size_t i = 1; i < refused.size(); ++i) EXPECT_TRUE(sessions.Throttled(refused[i].first.c_str()));
  fail("10.11.0.1", 5);
  EXPECT_TRUE(sessions.Throttled("10.11.0.1"));
  EXPECT_EQ(500u, sessions.FailureTable().untracked);
}

// More addresses than the table's bound, failing in turn (a made-up session
// each, one address after the other, round after round within the window):
// while the table has room, each address is refused at its fifth failure;
// past the bound the addresses without a place are refused by network, so
// the flood is refused all the same, and no address outside it is.
TEST(FailureTable, AddressesFailingInTurnPastTheBoundAreRefused) {
  uint64_t now = 1000000;
  const CControllerSessions::Settings settings;
  CControllerSessions sessions(settings, [&now] { return now; });
  constexpr int kAddresses = 4500;
  ASSERT_GT(static_cast<size_t>(kAddresses), settings.failure_sources);
  auto address = [](int i) { return "10.1." + std::to_string(i >> 8) + "." + std::to_string(i & 255); };
  int refusals = 0;  // checks refused without a comparison
  std::set<int> refused_addresses;
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < kAddresses; ++i) {
      const std::string source = address(i);
      if (sessions.Throttled(source.c_str())) {
        ++refusals;
        refused_addresses.insert(i);
      }
      ASSERT_FALSE(sessions.Check("0123456789abcdef0123456789abcdef", source.c_str()));
      now += 1;  // 4.5 s a round: five rounds within the minute's window
    }
  }
  RecordProperty("checks", 10 * kAddresses);
  RecordProperty("refusals", refusals);
  RecordProperty("refused_addresses", static_cast<int>(refused_addresses.size()));
  RecordProperty("untracked", static_cast<int>(sessions.FailureTable().untracked));
  EXPECT_EQ(static_cast<size_t>(kAddresses), refused_addresses.size()) << "every address of the flood was refused";
  EXPECT_GT(refusals, 4 * kAddresses);
  EXPECT_FALSE(sessions.Throttled("10.2.0.1"));
  EXPECT_FALSE(sessions.Throttled("192.168.1.1"));
}

// Asks checks in turn by name and keeps their answers (the turns' thread
// answers some). The answers are held by the callbacks too: a test's asker
// may go before its sessions, whose turns' thread may be answering then.
class TurnAsker {
 public:
  explicit TurnAsker(CControllerSessions& sessions) : sessions_(sessions) {}
  void Ask(const std::string& name, const std::string& given, const std::string& source) {
    sessions_.CheckAccessPasswordInTurn(given, "right", source.c_str(), [answers = answers_, name](TurnAnswer answer) {
      std::lock_guard<std::mutex> hold(answers->lock);
      answers->by_name[name] = answer == TurnAnswer::kMatched ? 1 : answer == TurnAnswer::kWrong ? 0 : kBusy;
    });
  }
  size_t Answered() {
    std::lock_guard<std::mutex> hold(answers_->lock);
    return answers_->by_name.size();
  }
  // Answer() of a check not compared: the host had no turn or place for it.
  static constexpr int kBusy = 2;
  // -1: not answered (yet); else 1 for a match, 0 for a wrong password, kBusy.
  int Answer(const std::string& name) {
    std::lock_guard<std::mutex> hold(answers_->lock);
    auto it = answers_->by_name.find(name);
    return it == answers_->by_name.end() ? -1 : it->second;
  }

 private:
  struct Answers {
    std::mutex lock;
    std::map<std::string, int> by_name;
  };
  CControllerSessions& sessions_;
  const std::shared_ptr<Answers> answers_ = std::make_shared<Answers>();
};

// Which sources wait in the known lane: those the password matched from
// within 30 days, the newest `known_sources` of them. With one turn a second
// and a queue of one, a probe from a known source waits beside the queued
// check; any other source without failures takes its place.
TEST(PasswordTurns, TheLaneKeepsTheNewestSourcesThePasswordMatchedFromFor30Days) {
  constexpr uint64_t kDay = 24ull * 60 * 60 * 1000;
  const struct {
    const char* name;
    std::vector<std::pair<const char*, uint64_t>> matched;  // source, when (ms after the start)
    const char* probe;
    uint64_t probe_at;
    bool lane;
  } rows[] = {
      {"matched a second ago", {{"10.0.8.1", 0}}, "10.0.8.1", 1000, true},
      {"matched 29 days ago", {{"10.0.8.1", 0}}, "10.0.8.1", 29 * kDay, true},
      {"matched 30 days ago", {{"10.0.8.1", 0}}, "10.0.8.1", 30 * kDay, false},
      {"never matched from", {{"10.0.8.2", 0}}, "10.0.8.1", 1000, false},
      {"the oldest of three goes", {{"10.0.8.1", 0}, {"10.0.8.2", 10}, {"10.0.8.3", 20}}, "10.0.8.1", 1000, false},
      {"the newest of three stays", {{"10.0.8.1", 0}, {"10.0.8.2", 10}, {"10.0.8.3", 20}}, "10.0.8.3", 1000, true},
      {"matched again, a source is new again",
       {{"10.0.8.1", 0}, {"10.0.8.2", 10}, {"10.0.8.1", 15}, {"10.0.8.3", 20}},
       "10.0.8.1",
       1000,
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::atomic<uint64_t> now{1000000};
    const uint64_t start = now;
    CControllerSessions::Settings settings;
    settings.failed_checks_per_s = 1;
    settings.waiting_checks = 1;
    settings.known_sources = 2;
    CControllerSessions sessions(settings, [&now] { return now.load(); });
    TurnAsker asker(sessions);
    for (const auto& match : row.matched) {
      now = start + 1000 + match.second;
      asker.Ask(std::string("match ") + match.first, "right", match.first);
    }
    now = start + 1000 + row.probe_at;
    asker.Ask("burn", "wrong", "10.0.7.1");  // uses the turn up
    asker.Ask("queued", "wrong", "10.0.7.2");
    ASSERT_EQ(1u, sessions.WaitingChecks());
    asker.Ask("probe", "right", row.probe);
    if (row.lane) {
      EXPECT_EQ(2u, sessions.WaitingChecks());
      EXPECT_EQ(-1, asker.Answer("queued"));
      // The lane takes the next turn; its match gives the turn back.
      now += 1000;
      ASSERT_TRUE(quorv::test::wait_until([&] { return asker.Answer("queued") != -1; }));
      EXPECT_EQ(1, asker.Answer("probe"));
    } else {
      // The probe drew lots with the queued check for its place: the loser
      // was not compared.
      EXPECT_EQ(1, (asker.Answer("queued") == TurnAsker::kBusy) + (asker.Answer("probe") == TurnAsker::kBusy));
      EXPECT_EQ(1u, sessions.WaitingChecks());
    }
  }
}

// The draws of a sessions' random source, scripted by a test: each answers
// the next number scripted (0 once the script is used up), from any thread
// (the turns' thread draws too).
class ScriptedDraws {
 public:
  void Script(const std::vector<uint64_t>& next) {
    std::lock_guard<std::mutex> hold(lock_);
    draws_.insert(draws_.end(), next.begin(), next.end());
  }
  size_t Drawn() {
    std::lock_guard<std::mutex> hold(lock_);
    return drawn_;
  }
  std::function<uint64_t()> Source() {
    return [this] {
      std::lock_guard<std::mutex> hold(lock_);
      return drawn_ < draws_.size() ? draws_[drawn_++] : uint64_t{0};
    };
  }

 private:
  std::mutex lock_;
  std::vector<uint64_t> draws_;
  size_t drawn_ = 0;
};

// The places of a full queue by network, with the draws scripted. A check
// whose source failed is refused without a draw. A check from a network
// holding no place takes one of the network holding most (a draw picks
// which); one from that network draws lots: of the checks that came since
// the last turn, as many as the queue holds stay, each with the same chance.
// The known source's check goes before the queue; then a network is drawn,
// and a check of it.
TEST(PasswordTurns, AFullQueueSharesItsPlacesByNetworkAndByLot) {
  std::atomic<uint64_t> now{1000000};
  ScriptedDraws draws;
  CControllerSessions sessions(
      CControllerSessions::Settings(), [&now] { return now.load(); }, draws.Source());
  TurnAsker asker(sessions);
  asker.Ask("owner before", "right", "10.0.9.1");
  for (int i = 0; i < 5; ++i) asker.Ask("burst" + std::to_string(i), "wrong", "10.0.2." + std::to_string(i));
  for (int i = 0; i < 10; ++i) asker.Ask("fresh" + std::to_string(i), "wrong", "10.0.3." + std::to_string(i));
  ASSERT_EQ(6u, asker.Answered());
  ASSERT_EQ(10u, sessions.WaitingChecks());

  asker.Ask("failed before", "right", "10.0.2.0");
  EXPECT_EQ(TurnAsker::kBusy, asker.Answer("failed before")) << "refused at once, no place taken";
  EXPECT_EQ(0u, draws.Drawn());

  // 10.0.4.0/24 holds no place, 10.0.3.0/24 all ten: one of them goes.
  draws.Script({3});
  asker.Ask("newcomer", "right", "10.0.4.1");
  EXPECT_EQ(TurnAsker::kBusy, asker.Answer("fresh3")) << "draw 3 picks the fourth of the network's checks";
  EXPECT_EQ(-1, asker.Answer("newcomer"));
  // A twelfth check of the turn from 10.0.3.0/24: kept with a chance of 10
  // in 12; draw 11 refuses it.
  draws.Script({11});
  asker.Ask("lost the lot", "wrong", "10.0.3.77");
  EXPECT_EQ(TurnAsker::kBusy, asker.Answer("lost the lot"));
  // The thirteenth: draw 5 keeps it, in the place of one of its network's
  // nine (draw 0: fresh0), never in the newcomer's.
  draws.Script({5, 0});
  asker.Ask("won the lot", "wrong", "10.0.3.78");
  EXPECT_EQ(TurnAsker::kBusy, asker.Answer("fresh0"));
  EXPECT_EQ(4u, draws.Drawn());
  asker.Ask("known", "right", "10.0.9.1");
  EXPECT_EQ(11u, sessions.WaitingChecks());

  // Turn 1: the known source's check (its turn given back), then network
  // 1 of 2 (10.0.4.0/24) and its one check: the newcomer, which gives the
  // turn back too; then network 0 and its check 8 of 9 (fresh9).
  draws.Script({1, 0, 0, 8});
  now += 200;
  sessions.ClockMoved();
  ASSERT_TRUE(quorv::test::wait_until([&] { return asker.Answer("fresh9") != -1; }));
  EXPECT_EQ(1, asker.Answer("known"));
  EXPECT_EQ(1, asker.Answer("newcomer"));
  EXPECT_EQ(0, asker.Answer("fresh9"));
  EXPECT_EQ(-1, asker.Answer("won the lot"));
  EXPECT_EQ(8u, sessions.WaitingChecks());
  EXPECT_EQ(8u, draws.Drawn());
}

// Sessions with the default settings on a test clock and a fixed-seed
// random source. Asks checks in turn and keeps, for each, whether it was
// compared: answered on the turns' thread, or at once with a match. A check
// refused is answered at once on the asking thread. Turn() moves the clock
// on by one turn and waits until the turns' thread used it.
class Flood {
 public:
  explicit Flood(CControllerSessions::Settings settings = CControllerSessions::Settings())
      : sessions_(settings, [this] { return now_.load(); }, [this] { return random_(); }) {}
  // Checks a turn for a flood at 100 times the compared-check bound.
  static constexpr int kPerTurn = 100;
  enum Fate { kWaiting, kRefused, kCompared };
  size_t Ask(const std::string& source, bool right) {
    size_t index;
    {
      std::lock_guard<std::mutex> hold(lock_);
      index = fates_.size();
      fates_.push_back(kWaiting);
      matched_.push_back(false);
    }
    const std::thread::id asking = std::this_thread::get_id();
    sessions_.CheckAccessPasswordInTurn(right ? "right" : "wrong", "right", source.c_str(),
                                        [this, index, asking](TurnAnswer answer) {
                                          const bool match = answer == TurnAnswer::kMatched;
                                          std::lock_guard<std::mutex> hold(lock_);
                                          const bool in_turn = std::this_thread::get_id() != asking;
                                          fates_[index] = in_turn || match ? kCompared : kRefused;
                                          matched_[index] = match;
                                          if (in_turn) {
                                            ++turn_answers_;
                                            if (match) ++turn_matches_;
                                          }
                                          changed_.notify_all();
                                        });
    return index;
  }
  Fate FateOf(size_t index) {
    std::lock_guard<std::mutex> hold(lock_);
    return fates_[index];
  }
  bool Matched(size_t index) {
    std::lock_guard<std::mutex> hold(lock_);
    return matched_[index];
  }
  CControllerSessions& sessions() { return sessions_; }
  // One turn: one check compared, and one more for each that matched (its
  // turn given back). The queue stays full under the flood.
  bool Turn() {
    std::unique_lock<std::mutex> hold(lock_);
    const size_t answers = turn_answers_;
    const size_t matches = turn_matches_;
    hold.unlock();
    now_ += 1000 / CControllerSessions::Settings().failed_checks_per_s;
    sessions_.ClockMoved();
    hold.lock();
    return changed_.wait_for(hold, std::chrono::seconds(10),
                             [&] { return turn_answers_ >= answers + 1 + (turn_matches_ - matches); });
  }

 private:
  std::atomic<uint64_t> now_{1000000};
  std::mt19937_64 random_{58};
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Fate> fates_;
  std::vector<bool> matched_;
  size_t turn_answers_ = 0;
  size_t turn_matches_ = 0;
  // Last: it goes first, with its turns' thread, which answers into the above.
  CControllerSessions sessions_;
};

// 100 checks a turn, 100 times the compared-check bound (5 a second), from
// 254 addresses of one /24, none with the password. The owner, each time
// from a new address of another /24 and at another point of the turn, is
// never refused: its network holds one place and the flood's network loses
// its own; and a network drawn per turn compares it within a few turns.
TEST(PasswordTurns, AFloodFromOneNetworkKeepsTheOwnerOutAFewTurnsAtMost) {
  Flood flood;
  constexpr int kPerTurn = Flood::kPerTurn;
  int sent = 0;
  auto flood_check = [&] { flood.Ask("10.9.9." + std::to_string(sent++ % 254 + 1), false); };
  for (int i = 0; i < 10 * kPerTurn; ++i) {
    flood_check();
    if (i % kPerTurn == kPerTurn - 1) {
      ASSERT_TRUE(flood.Turn());
    }
  }
  std::vector<int> turns_taken;
  for (int attempt = 0; attempt < 40; ++attempt) {
    SCOPED_TRACE(attempt);
    const int phase = attempt * 37 % kPerTurn;
    for (int i = 0; i < phase; ++i) flood_check();
    const size_t owner = flood.Ask("10.20.0." + std::to_string(attempt + 1), true);
    for (int i = phase + 1; i < kPerTurn; ++i) flood_check();
    int turns = 0;
    while (flood.FateOf(owner) == Flood::kWaiting && turns < 64) {
      ASSERT_TRUE(flood.Turn());
      ++turns;
      for (int i = 0; i < kPerTurn && flood.FateOf(owner) == Flood::kWaiting; ++i) flood_check();
    }
    ASSERT_EQ(Flood::kCompared, flood.FateOf(owner));
    ASSERT_TRUE(flood.Matched(owner));
    turns_taken.push_back(turns);
  }
  const int most = *std::max_element(turns_taken.begin(), turns_taken.end());
  double mean = 0;
  for (int t : turns_taken) mean += t;
  mean /= turns_taken.size();
  RecordProperty("owner_turns_most", most);
  RecordProperty("owner_turns_mean_x100", static_cast<int>(mean * 100));
  EXPECT_LE(most, 16);
  EXPECT_LE(mean, 4.0);
}

// 100 checks a turn, 100 times the compared-check bound, each from a new
// address in one of 1,000 /24s; the first two and the last two checks of
// each turn are the owner's, each from a new address of a /24 of its own. Whenever in the
// turn a check came, it is compared at about the bound over the rate (1 in
// 100): a check that came just after a turn has as much chance as one that
// came just before the next. The owner is compared at that share too.
TEST(PasswordTurns, AFloodFromManyNetworksLeavesANewAddressItsFairShareWheneverItCame) {
  Flood flood;
  constexpr int kPerTurn = Flood::kPerTurn;
  constexpr int kTurns = 1000;
  constexpr int kWarm = 10;  // turns before the counting starts
  constexpr int kTail = 10;  // turns after it ends, for the last checks' answers
  constexpr int kBuckets = 10;
  struct Counted {
    size_t check;
    int bucket;
    bool owner;
  };
  std::vector<Counted> counted;
  int sent = 0, owners = 0;
  for (int turn = 0; turn < kWarm + kTurns + kTail; ++turn) {
    for (int k = 0; k < kPerTurn; ++k) {
      const bool owner = k < 2 || k >= kPerTurn - 2;
      std::string source;
      if (owner) {
        const int n = owners++;
        source = "11." + std::to_string(n >> 8 & 255) + "." + std::to_string(n & 255) + ".1";
      } else {
        const int n = sent++;
        const int network = n % 1000 * 7919 % 1000;
        source = "10." + std::to_string(network >> 8) + "." + std::to_string(network & 255) + "." +
                 std::to_string(n / 1000 % 254 + 1);
      }
      const size_t check = flood.Ask(source, owner);
      if (turn >= kWarm && turn < kWarm + kTurns) counted.push_back({check, k * kBuckets / kPerTurn, owner});
    }
    ASSERT_TRUE(flood.Turn()) << turn;
  }
  std::vector<int> arrived(kBuckets), compared(kBuckets);
  int owner_tries = 0, owner_compared = 0;
  for (const Counted& c : counted) {
    const bool was_compared = flood.FateOf(c.check) == Flood::kCompared;
    ++arrived[c.bucket];
    compared[c.bucket] += was_compared;
    if (c.owner) {
      ++owner_tries;
      owner_compared += was_compared;
    }
  }
  const double fair = 1.0 / kPerTurn;  // the bound over the arrival rate
  for (int b = 0; b < kBuckets; ++b) {
    const double share = static_cast<double>(compared[b]) / arrived[b];
    RecordProperty("share_bucket" + std::to_string(b) + "_x10000", static_cast<int>(share * 10000));
    EXPECT_GE(share, fair / 2) << "checks that came in tenth " << b << " of the turn";
    EXPECT_LE(share, fair * 2) << "checks that came in tenth " << b << " of the turn";
  }
  const double owner_share = static_cast<double>(owner_compared) / owner_tries;
  RecordProperty("owner_share_x10000", static_cast<int>(owner_share * 10000));
  EXPECT_GE(owner_share, fair / 2);
  EXPECT_LE(owner_share, fair * 2);
}

// A network refused for its addresses' failures (the address table held
// full, so they counted against the network) while a flood from 1,000 other
// /24s keeps the queue full: a new address of the refused network is not
// shut out. Its check is compared in the refused networks' lane, which has
// one turn in five: the right password matches, a wrong one fails; the
// second waits the five turns the lane's share takes to come back.
TEST(PasswordTurns, ARefusedNetworksNewAddressIsComparedWhileOtherNetworksKeepTheQueueFull) {
  Flood flood;
  CControllerSessions& sessions = flood.sessions();
  const size_t bound = CControllerSessions::Settings().failure_sources;
  for (size_t i = 0; i < bound; ++i) {
    ASSERT_FALSE(sessions.Check("made-up", ("172.16." + std::to_string(i >> 8) + "." + std::to_string(i & 255)).c_str()));
  }
  for (int i = 1; i <= 5; ++i) ASSERT_FALSE(sessions.Check("made-up", ("10.30.0." + std::to_string(i)).c_str()));
  ASSERT_TRUE(sessions.Throttled("10.30.0.77")) << "the owner's network is refused";

  int sent = 0;
  auto flood_turn = [&] {
    for (int k = 0; k < Flood::kPerTurn; ++k) {
      const int n = sent++;
      flood.Ask("10." + std::to_string(n % 1000 >> 8) + "." + std::to_string(n % 1000 & 255) + "." +
                    std::to_string(n / 1000 % 254 + 1),
                false);
    }
  };
  flood_turn();
  ASSERT_TRUE(flood.Turn());
  flood_turn();
  ASSERT_EQ(CControllerSessions::Settings().waiting_checks, sessions.WaitingChecks());

  // Turns until the check is answered, the flood going on: -1 when it was
  // refused at once.
  auto turns_until_answered = [&](size_t check) {
    if (flood.FateOf(check) == Flood::kRefused) return -1;
    int turns = 0;
    while (flood.FateOf(check) == Flood::kWaiting && turns < 20) {
      EXPECT_TRUE(flood.Turn());
      ++turns;
      flood_turn();
    }
    return turns;
  };
  const size_t right = flood.Ask("10.30.0.77", true);
  EXPECT_EQ(1, turns_until_answered(right)) << "the lane's share is free after a quiet second";
  EXPECT_EQ(Flood::kCompared, flood.FateOf(right));
  EXPECT_TRUE(flood.Matched(right));
  const size_t wrong = flood.Ask("10.30.0.78", false);
  EXPECT_EQ(5, turns_until_answered(wrong))
      << "one turn in five, the flood taking the others";
  EXPECT_EQ(Flood::kCompared, flood.FateOf(wrong));
  EXPECT_FALSE(flood.Matched(wrong));
  EXPECT_EQ(CControllerSessions::Settings().waiting_checks, sessions.WaitingChecks());
}

// A network whose addresses failed twice, short of its refusal (the
// address table full, so the failures count against the network), while
// one-use addresses of fresh networks keep the queue full, three a turn.
// Ten new addresses of that network, each asking once the one before was
// answered, are slowed, not shut out: none is answered busy at once, each
// is compared within the refused networks' lane's share (one turn in five)
// and gets in; a wrong password so compared is answered as one. Guessing
// stays at one compared wrong check a turn.
TEST(PasswordTurns, ANetworkWithFailuresShortOfItsRefusalIsSlowedNotShutOutByAFullQueue) {
  CControllerSessions::Settings settings;
  settings.failure_sources = 8;
  Flood flood(settings);
  CControllerSessions& sessions = flood.sessions();
  for (size_t i = 0; i < settings.failure_sources; ++i) {
    ASSERT_FALSE(sessions.Check("made-up", ("172.16.0." + std::to_string(i + 1)).c_str()));
  }
  for (const char* source : {"10.40.0.1", "10.40.0.2"}) ASSERT_FALSE(sessions.Check("made-up", source));
  ASSERT_EQ(1u, sessions.FailureTable().networks) << "10.40.0.0/24 counts its addresses' failures";
  ASSERT_FALSE(sessions.Throttled("10.40.0.100"));

  int sent = 0;
  auto flood_checks = [&](int count) {
    for (int k = 0; k < count; ++k, ++sent) {
      flood.Ask("11." + std::to_string(sent >> 8 & 255) + "." + std::to_string(sent & 255) + ".1", false);
    }
  };
  // The quiet second's turns, then a full queue.
  flood_checks(static_cast<int>(settings.failed_checks_per_s + settings.waiting_checks));
  ASSERT_EQ(settings.waiting_checks, sessions.WaitingChecks());

  const int kMostTurns = static_cast<int>(CControllerSessions::kRefusedLaneShare);
  const uint64_t failures_before = sessions.FailureTable().failures;
  int turns_total = 0, turns_most = 0;
  // Each newcomer's turns; -1 when answered at once.
  auto turns_until_answered = [&](size_t check) {
    if (flood.FateOf(check) != Flood::kWaiting) return -1;
    int turns = 0;
    while (flood.FateOf(check) == Flood::kWaiting && turns < 4 * kMostTurns) {
      EXPECT_TRUE(flood.Turn());
      ++turns;
      flood_checks(3);
    }
    turns_total += turns;
    return turns;
  };
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(settings.waiting_checks, sessions.WaitingChecks()) << "the queue is full";
    const size_t owner = flood.Ask("10.40.0." + std::to_string(100 + i), true);
    const int turns = turns_until_answered(owner);
    ASSERT_NE(-1, turns) << "answered busy at once";
    EXPECT_LE(turns, kMostTurns);
    ASSERT_EQ(Flood::kCompared, flood.FateOf(owner));
    EXPECT_TRUE(flood.Matched(owner));
    turns_most = std::max(turns_most, turns);
  }
  RecordProperty("newcomer_turns_most", turns_most);
  const size_t wrong = flood.Ask("10.40.0.200", false);
  const int turns = turns_until_answered(wrong);
  EXPECT_NE(-1, turns) << "answered busy at once";
  EXPECT_LE(turns, kMostTurns);
  EXPECT_EQ(Flood::kCompared, flood.FateOf(wrong));
  EXPECT_FALSE(flood.Matched(wrong));
  EXPECT_LE(sessions.FailureTable().failures - failures_before, static_cast<uint64_t>(turns_total))
      << "one compared wrong check a turn at most";
}

// A network's failures slow its new addresses for the failure window and no
// longer. With no turns (nothing is compared) and the queue full of one
// network's checks: a new address of a network whose addresses failed
// twice just short of a minute ago waits for the network's place in the
// refused networks' lane, the queue untouched, and is no entrant of the
// queue's lot (draw 11 keeps the eleventh check of the queue's network, 10
// in 11); once the failures are a minute old, the next new address is a
// clean newcomer and takes a place of the network holding most of the queue.
TEST(PasswordTurns, ANetworksFailuresSlowItsNewAddressesForTheirMinuteOnly) {
  std::atomic<uint64_t> now{1000000};
  ScriptedDraws draws;
  CControllerSessions::Settings settings;
  settings.failure_sources = 8;
  settings.failed_checks_per_s = 0;
  CControllerSessions sessions(settings, [&now] { return now.load(); }, draws.Source());
  TurnAsker asker(sessions);
  for (size_t i = 0; i < settings.failure_sources; ++i) {
    ASSERT_FALSE(sessions.Check("made-up", ("172.16.0." + std::to_string(i + 1)).c_str()));
  }
  const uint64_t failed_at = now;
  for (const char* source : {"10.40.0.1", "10.40.0.2"}) ASSERT_FALSE(sessions.Check("made-up", source));
  for (int i = 0; i < 10; ++i) asker.Ask("queued" + std::to_string(i), "wrong", "10.0.3." + std::to_string(i + 1));
  ASSERT_EQ(settings.waiting_checks, sessions.WaitingChecks());

  now = failed_at + settings.failure_window_ms - 1;
  asker.Ask("slowed", "right", "10.40.0.100");
  EXPECT_EQ(-1, asker.Answer("slowed"));
  EXPECT_EQ(settings.waiting_checks + 1, sessions.WaitingChecks()) << "in the lane, beside the full queue";
  EXPECT_EQ(0u, asker.Answered());
  draws.Script({11, 0});
  asker.Ask("lot", "wrong", "10.0.3.77");
  EXPECT_EQ(-1, asker.Answer("lot")) << "kept by the lot, in the place of the first queued";
  EXPECT_EQ(TurnAsker::kBusy, asker.Answer("queued0"));

  now = failed_at + settings.failure_window_ms;
  asker.Ask("clean", "right", "10.40.0.101");
  EXPECT_EQ(-1, asker.Answer("clean"));
  EXPECT_EQ(-1, asker.Answer("slowed")) << "the lane's place is not the clean newcomer's";
  EXPECT_EQ(TurnAsker::kBusy, asker.Answer("lot")) << "its place in the queue went to the newcomer";
  EXPECT_EQ(settings.waiting_checks + 1, sessions.WaitingChecks());
}

// A new address of a network with failures short of its refusal waits for
// the network's place in the refused networks' lane even when the queue has
// room: in the queue its network's failures would make it the check the
// next newcomer finding the queue full replaces. With the turns used up
// and nine checks waiting, it waits beside them; two clean newcomers fill
// the queue and take a place there; at the next turn the lane's share
// compares it first.
TEST(PasswordTurns, ANetworksNewAddressWaitsInTheLaneEvenWithRoomInTheQueue) {
  std::atomic<uint64_t> now{1000000};
  CControllerSessions::Settings settings;
  settings.failure_sources = 8;
  CControllerSessions sessions(settings, [&now] { return now.load(); }, [] { return uint64_t{0}; });
  TurnAsker asker(sessions);
  for (size_t i = 0; i < settings.failure_sources; ++i) {
    ASSERT_FALSE(sessions.Check("made-up", ("172.16.0." + std::to_string(i + 1)).c_str()));
  }
  ASSERT_FALSE(sessions.Check("made-up", "10.40.0.1"));
  for (int i = 0; i < 5; ++i) asker.Ask("burn" + std::to_string(i), "wrong", "10.1." + std::to_string(i) + ".1");
  for (int i = 0; i < 9; ++i) asker.Ask("queued" + std::to_string(i), "wrong", "10.0.3." + std::to_string(i + 1));
  asker.Ask("slowed", "right", "10.40.0.100");
  EXPECT_EQ(10u, sessions.WaitingChecks());
  asker.Ask("tenth", "wrong", "10.0.4.1");
  asker.Ask("eleventh", "wrong", "10.0.5.1");
  EXPECT_EQ(-1, asker.Answer("slowed")) << "not the check a newcomer replaces";
  EXPECT_EQ(-1, asker.Answer("tenth"));
  EXPECT_EQ(-1, asker.Answer("eleventh"));
  EXPECT_EQ(TurnAsker::kBusy, asker.Answer("queued0")) << "the largest network gave a place";
  EXPECT_EQ(11u, sessions.WaitingChecks());
  const size_t answered = asker.Answered();
  now += 1000 / settings.failed_checks_per_s;
  sessions.ClockMoved();
  // The lane's match gives its turn back: a queued check is compared too.
  ASSERT_TRUE(quorv::test::wait_until([&] { return asker.Answered() >= answered + 2; }));
  EXPECT_EQ(1, asker.Answer("slowed"));
}

// A refused network's checks draw lots for its one place, the draws
// scripted: of the checks that came since the place's last turn, each is
// kept with the same chance (draw 1 of 2 keeps the first, draw 0 of 3 the
// newest), and the loser is answered at once, as not compared. Another
// refused network has a place of its own; a check whose connection closed
// leaves its place unanswered.
TEST(PasswordTurns, ARefusedNetworksChecksDrawLotsForItsOnePlace) {
  std::atomic<uint64_t> now{1000000};
  ScriptedDraws draws;
  CControllerSessions::Settings settings;
  settings.failure_sources = 4;
  CControllerSessions sessions(settings, [&now] { return now.load(); }, draws.Source());
  for (int i = 1; i <= 4; ++i) ASSERT_FALSE(sessions.Check("made-up", ("10.0.8." + std::to_string(i)).c_str()));
  for (const char* network : {"10.30.0.", "10.31.0."}) {
    for (int i = 1; i <= 5; ++i) ASSERT_FALSE(sessions.Check("made-up", (network + std::to_string(i)).c_str()));
    ASSERT_TRUE(sessions.Throttled((network + std::string("200")).c_str())) << network;
  }
  TurnAsker asker(sessions);
  for (int i = 0; i < 5; ++i) asker.Ask("burn" + std::to_string(i), "wrong", "10.1." + std::to_string(i) + ".1");
  ASSERT_EQ(5u, asker.Answered());

  asker.Ask("first", "wrong", "10.30.0.77");
  EXPECT_EQ(1u, sessions.WaitingChecks());
  draws.Script({1});
  asker.Ask("second", "wrong", "10.30.0.78");
  EXPECT_EQ(TurnAsker::kBusy, asker.Answer("second")) << "lost the lot, not compared";
  EXPECT_EQ(-1, asker.Answer("first"));
  draws.Script({0});
  asker.Ask("third", "right", "10.30.0.79");
  EXPECT_EQ(TurnAsker::kBusy, asker.Answer("first")) << "the third won the lot";
  EXPECT_EQ(-1, asker.Answer("third"));
  int token = 0;  // its address names the other network's connection; never read
  const auto* connection = reinterpret_cast<const IBaseStream*>(&token);
  std::atomic<bool> other_answered{false};
  sessions.CheckAccessPasswordInTurn(
      "right", "right", "10.31.0.77", [&other_answered](TurnAnswer) { other_answered = true; }, connection);
  EXPECT_TRUE(sessions.Answering(connection));
  EXPECT_EQ(2u, sessions.WaitingChecks());
  sessions.Withdraw(connection);
  EXPECT_EQ(1u, sessions.WaitingChecks());
  EXPECT_FALSE(sessions.Answering(connection));

  now += 1000;
  sessions.ClockMoved();
  ASSERT_TRUE(quorv::test::wait_until([&] { return asker.Answer("third") != -1; }));
  EXPECT_EQ(1, asker.Answer("third"));
  EXPECT_EQ(0u, sessions.WaitingChecks());
  EXPECT_FALSE(other_answered);
}

// The known lane holds five checks of a source; its sixth waits as any
// other source's, in a full queue. The source's network has failures of
// its addresses counted against it (the address table is full): they are
// not the known source's, so its sixth takes a stranger's place and is
// compared in its turn. Draws are scripted to 0.
TEST(PasswordTurns, AKnownSourcesSixthCheckTakesAStrangersPlaceDespiteItsNetworksFailures) {
  std::atomic<uint64_t> now{1000000};
  CControllerSessions::Settings settings;
  settings.failure_sources = 4;
  CControllerSessions sessions(settings, [&now] { return now.load(); }, [] { return uint64_t{0}; });
  TurnAsker asker(sessions);
  ASSERT_TRUE(sessions.CheckAccessPassword("right", "right", "10.0.5.9"));
  for (int i = 1; i <= 4; ++i) ASSERT_FALSE(sessions.Check("made-up", ("10.0.8." + std::to_string(i)).c_str()));
  for (int i = 1; i <= 4; ++i) ASSERT_FALSE(sessions.Check("made-up", ("10.0.5." + std::to_string(i)).c_str()));
  ASSERT_EQ(1u, sessions.FailureTable().networks) << "10.0.5.0/24 counts its addresses' failures";

  for (int i = 0; i < 5; ++i) asker.Ask("burn" + std::to_string(i), "wrong", "10.1." + std::to_string(i) + ".1");
  for (int i = 0; i < 10; ++i) asker.Ask("stranger" + std::to_string(i), "wrong", "10.0.6." + std::to_string(i + 1));
  for (int i = 0; i < 5; ++i) asker.Ask("lane" + std::to_string(i), "right", "10.0.5.9");
  ASSERT_EQ(15u, sessions.WaitingChecks());
  asker.Ask("sixth", "right", "10.0.5.9");
  EXPECT_EQ(-1, asker.Answer("sixth")) << "it waits in a stranger's place";
  EXPECT_EQ(TurnAsker::kBusy, asker.Answer("stranger0"));
  EXPECT_EQ(15u, sessions.WaitingChecks());
  // One turn: the lane's five and the sixth match, each giving its turn back.
  now += 200;
  sessions.ClockMoved();
  ASSERT_TRUE(quorv::test::wait_until([&] { return asker.Answer("sixth") != -1; }));
  EXPECT_EQ(1, asker.Answer("sixth"));
}

// Refuses networks for their addresses' failures: the address table (of
// `bound` places) is held full by addresses of 172.16.0.0/16, then five
// addresses of each network fail.
void RefuseNetworks(CControllerSessions& sessions, size_t bound, const std::vector<std::string>& networks) {
  for (size_t i = 0; i < bound; ++i) {
    ASSERT_FALSE(
        sessions.Check("made-up", ("172.16." + std::to_string(i >> 8) + "." + std::to_string(i & 255)).c_str()));
  }
  for (const std::string& network : networks) {
    for (int i = 1; i <= 5; ++i) ASSERT_FALSE(sessions.Check("made-up", (network + std::to_string(i)).c_str()));
    ASSERT_TRUE(sessions.Throttled((network + "200").c_str())) << network;
  }
}

// 100 refused networks each keep a wrong check waiting in the refused
// networks' lane, each place taken again the moment its check was answered,
// and the queue is idle. Ten newcomers of other refused networks, one after
// another, each arriving at another point of the lane's round, are each
// compared within 30 s of turns: the lane has every turn the queue leaves,
// and its places are served in the order they were taken, so the
// attackers' refills wait behind the newcomer. Guessing stays at one
// compared wrong check a turn. Once the 100 stop, a newcomer is compared at
// once.
TEST(PasswordTurns, ANewcomerOfARefusedNetworkIsComparedWithinARoundOfAHundredRefusedNetworks) {
  constexpr int kAttackers = 100;
  constexpr int kNewcomers = 10;
  const unsigned rate = CControllerSessions::Settings().failed_checks_per_s;
  const int kMostTurns = 30 * static_cast<int>(rate);  // 30 s of turns
  std::atomic<uint64_t> now{1000000};
  std::mt19937_64 random(74);
  CControllerSessions::Settings settings;
  settings.failure_sources = 256;          // room for the 111 refused networks
  settings.refuse_ms = 60ull * 60 * 1000;  // refused while the test runs, as the flood would keep them
  std::mutex lock;                         // guards the counts below
  std::condition_variable changed;
  size_t compared = 0, matched = 0, attacker_busy = 0;
  std::vector<int> served(kAttackers, 0);  // compared checks per network
  std::vector<int> sent(kAttackers, 0);    // addresses used per network; only the asking thread of its turn
  std::atomic<bool> flooding{true};
  // After what its callbacks answer into: it goes first, with its turns'
  // thread, which may still be answering when the test ends.
  CControllerSessions sessions(
      settings, [&now] { return now.load(); }, [&random] { return random(); });
  auto attacker_network = [](int n) { return "10.50." + std::to_string(n) + "."; };
  auto newcomer_network = [](int n) { return "10.60." + std::to_string(n) + "."; };
  std::vector<std::string> refused;
  for (int n = 0; n < kAttackers; ++n) refused.push_back(attacker_network(n));
  for (int n = 0; n <= kNewcomers; ++n) refused.push_back(newcomer_network(n));
  RefuseNetworks(sessions, settings.failure_sources, refused);

  std::function<void(int)> attack = [&](int n) {
    const std::string source = attacker_network(n) + std::to_string(10 + sent[n]++ % 200);
    sessions.CheckAccessPasswordInTurn("wrong", "right", source.c_str(), [&, n](TurnAnswer answer) {
      // Taken again at once, before the turn is counted.
      if (answer != TurnAnswer::kBusy && flooding) attack(n);
      std::lock_guard<std::mutex> hold(lock);
      if (answer == TurnAnswer::kBusy) ++attacker_busy;
      if (answer == TurnAnswer::kWrong) {
        ++compared;
        ++served[n];
      }
      changed.notify_all();
    });
  };
  // Uses the turns a quiet second left, from networks not refused.
  for (unsigned i = 0; i < rate; ++i) {
    sessions.CheckAccessPasswordInTurn("wrong", "right", ("10.1." + std::to_string(i) + ".1").c_str(),
                                       [](TurnAnswer) {});
  }
  for (int n = 0; n < kAttackers; ++n) attack(n);
  ASSERT_EQ(static_cast<size_t>(kAttackers), sessions.WaitingChecks());

  // One turn: a wrong check compared, and one more for each match (its
  // turn given back).
  auto turn = [&] {
    std::unique_lock<std::mutex> hold(lock);
    const size_t before = compared + matched;
    const size_t matches = matched;
    hold.unlock();
    now += 1000 / rate;
    sessions.ClockMoved();
    hold.lock();
    return changed.wait_for(hold, std::chrono::seconds(10),
                            [&] { return compared + matched >= before + 1 + (matched - matches); });
  };
  std::vector<int> turns_taken;
  for (int i = 0; i < kNewcomers; ++i) {
    SCOPED_TRACE(i);
    for (int k = 0; k < i * 7; ++k) ASSERT_TRUE(turn());
    std::atomic<int> answer{-1};
    sessions.CheckAccessPasswordInTurn("right", "right", (newcomer_network(i) + "77").c_str(), [&](TurnAnswer a) {
      std::lock_guard<std::mutex> hold(lock);
      if (a == TurnAnswer::kMatched) ++matched;
      answer = static_cast<int>(a);
      changed.notify_all();
    });
    int turns = 0;
    while (answer == -1 && turns <= kMostTurns) {
      ASSERT_TRUE(turn());
      ++turns;
    }
    ASSERT_EQ(static_cast<int>(TurnAnswer::kMatched), answer.load()) << "compared within 30 s of turns";
    turns_taken.push_back(turns);
    EXPECT_EQ(static_cast<size_t>(kAttackers), sessions.WaitingChecks()) << "every attacker keeps its place";
  }
  RecordProperty("newcomer_turns_most", *std::max_element(turns_taken.begin(), turns_taken.end()));
  {
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_EQ(0u, attacker_busy);
    // In turn: no network was served a second time before every other was.
    const auto fewest_most = std::minmax_element(served.begin(), served.end());
    EXPECT_LE(*fewest_most.second - *fewest_most.first, 1);
    EXPECT_GE(*fewest_most.first, 10);
  }

  // The 100 stop: once their last checks are answered and a quiet second
  // passed, a newcomer is compared at once, on the asking thread.
  flooding = false;
  for (int k = 0; k < kAttackers && sessions.WaitingChecks() > 0; ++k) ASSERT_TRUE(turn());
  ASSERT_EQ(0u, sessions.WaitingChecks());
  now += 1000;
  int at_once = -1;
  sessions.CheckAccessPasswordInTurn("right", "right", (newcomer_network(kNewcomers) + "77").c_str(),
                                     [&at_once](TurnAnswer a) { at_once = static_cast<int>(a); });
  EXPECT_EQ(static_cast<int>(TurnAnswer::kMatched), at_once);
}

// A check is answered as a wrong password only when it was compared, or
// when its address is refused for its own failures; a check the turns had
// no place for is answered busy. Each row's probe comes with the turns used
// up (by checks compared wrong), the queue full of 10.0.3.0/24's checks, and
// 10.30.0.0/24 and 10.31.0.0/24 refused, a check of the latter waiting in
// the refused networks' lane.
TEST(PasswordTurns, OnlyACheckComparedOrAnAddressRefusedIsAnsweredAsAWrongPassword) {
  struct Row {
    const char* name;
    int own_failures;  // of `source`, counted before the rest
    const char* source;
    int probe;  // its answer: 1 match, 0 wrong, kBusy, -1 waits
  } rows[] = {
      {"the full queue refuses a source with a failure", 1, "10.0.4.1", TurnAsker::kBusy},
      {"an address refused for its own failures", 5, "10.0.4.1", 0},
      {"a refused network's address with a failure of its own", 1, "10.30.0.9", TurnAsker::kBusy},
      {"a refused network's address without", 0, "10.30.0.9", -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::atomic<uint64_t> now{1000000};
    CControllerSessions::Settings settings;
    settings.failure_sources = 8;
    CControllerSessions sessions(
        settings, [&now] { return now.load(); }, [] { return uint64_t{0}; });
    TurnAsker asker(sessions);
    for (int i = 0; i < row.own_failures; ++i) {
      ASSERT_FALSE(sessions.CheckAccessPassword("wrong", "right", row.source));
    }
    // The address table's other places, then the two networks' refusals.
    for (size_t i = sessions.FailureTable().entries; i < settings.failure_sources; ++i) {
      ASSERT_FALSE(sessions.Check("made-up", ("10.0.8." + std::to_string(i + 1)).c_str()));
    }
    for (const char* network : {"10.30.0.", "10.31.0."}) {
      for (int i = 1; i <= 5; ++i) ASSERT_FALSE(sessions.Check("made-up", (network + std::to_string(i)).c_str()));
    }
    for (int i = 0; i < 5; ++i) asker.Ask("burn" + std::to_string(i), "wrong", "10.1." + std::to_string(i) + ".1");
    EXPECT_EQ(0, asker.Answer("burn0")) << "compared";
    for (int i = 0; i < 10; ++i) asker.Ask("queued" + std::to_string(i), "wrong", "10.0.3." + std::to_string(i + 1));
    asker.Ask("other network", "wrong", "10.31.0.9");
    ASSERT_EQ(11u, sessions.WaitingChecks());
    asker.Ask("probe", "right", row.source);
    EXPECT_EQ(row.probe, asker.Answer("probe"));
  }
}

// Sessions on a test clock (draws 0, a table of 8 sources) with the turns
// used up: 10.0.5.9 is known, 10.30.0.0/24 refused for its addresses'
// failures. Use() prepares them.
struct UsedTurns {
  std::atomic<uint64_t> now{1000000};
  CControllerSessions sessions{Eight(), [this] { return now.load(); }, [] { return uint64_t{0}; }};
  TurnAsker asker{sessions};
  static CControllerSessions::Settings Eight() {
    CControllerSessions::Settings settings;
    settings.failure_sources = 8;
    return settings;
  }
  void Use() {
    ASSERT_TRUE(sessions.CheckAccessPassword("right", "right", "10.0.5.9"));
    RefuseNetworks(sessions, Eight().failure_sources, {"10.30.0."});
    for (int i = 0; i < 5; ++i) asker.Ask("burn" + std::to_string(i), "wrong", "10.1." + std::to_string(i) + ".1");
  }
};

// The refused networks' lane holds no more places than the failure table
// holds sources, even when networks whose refusal ended still wait there
// and others were refused since. No check is compared here (no turns).
TEST(PasswordTurns, TheRefusedNetworksLaneHoldsAtMostTheTablesBound) {
  std::atomic<uint64_t> now{1000000};
  CControllerSessions::Settings settings;
  settings.failure_sources = 2;
  settings.failed_checks_per_s = 0;
  CControllerSessions sessions(settings, [&now] { return now.load(); });
  TurnAsker asker(sessions);
  RefuseNetworks(sessions, settings.failure_sources, {"10.30.0."});
  asker.Ask("first", "wrong", "10.30.0.9");
  ASSERT_EQ(1u, sessions.WaitingChecks());
  // The failures and the refusal are over: the tables make room for others.
  now += settings.failure_window_ms + settings.refuse_ms;
  ASSERT_FALSE(sessions.Throttled("10.30.0.10"));
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(sessions.Check("made-up", ("172.17.0." + std::to_string(i)).c_str()));
  for (const char* network : {"10.31.0.", "10.32.0."}) {
    for (int i = 1; i <= 5; ++i) ASSERT_FALSE(sessions.Check("made-up", (network + std::to_string(i)).c_str()));
    ASSERT_TRUE(sessions.Throttled((network + std::string("200")).c_str())) << network;
  }
  asker.Ask("second", "wrong", "10.31.0.9");
  EXPECT_EQ(-1, asker.Answer("second"));
  asker.Ask("third", "wrong", "10.32.0.9");
  EXPECT_EQ(TurnAsker::kBusy, asker.Answer("third")) << "the lane is full";
  EXPECT_EQ(2u, sessions.WaitingChecks());
}

// The known lane goes before the refused networks' lane, even when the
// latter's share is due (as it is after a quiet second): with one turn, a
// known source's waiting check is compared and a refused network's waits.
TEST(PasswordTurns, TheKnownLaneGoesBeforeTheRefusedNetworksLane) {
  UsedTurns used;
  ASSERT_NO_FATAL_FAILURE(used.Use());
  auto& now = used.now;
  auto& sessions = used.sessions;
  auto& asker = used.asker;
  asker.Ask("refused network", "wrong", "10.30.0.9");
  asker.Ask("known", "wrong", "10.0.5.9");
  ASSERT_EQ(2u, sessions.WaitingChecks());
  now += 200;
  sessions.ClockMoved();
  ASSERT_TRUE(quorv::test::wait_until([&] { return asker.Answered() == 6; }));
  EXPECT_EQ(0, asker.Answer("known"));
  EXPECT_EQ(-1, asker.Answer("refused network"));
  EXPECT_EQ(1u, sessions.WaitingChecks());
}

// The refused networks' lane pays its share only for a turn the queue
// waited for. With its share due (after a quiet second) the lane takes a
// turn nothing else waited for; then another refused network takes a place
// and the queue fills: the next turn is still the lane's.
TEST(PasswordTurns, TheRefusedNetworksLaneKeepsItsShareAfterATurnNothingElseWaitedFor) {
  std::atomic<uint64_t> now{1000000};
  CControllerSessions::Settings settings;
  settings.failure_sources = 8;
  CControllerSessions sessions(settings, [&now] { return now.load(); }, [] { return uint64_t{0}; });
  TurnAsker asker(sessions);
  RefuseNetworks(sessions, settings.failure_sources, {"10.30.0.", "10.31.0."});
  for (int i = 0; i < 5; ++i) asker.Ask("burn" + std::to_string(i), "wrong", "10.1." + std::to_string(i) + ".1");
  asker.Ask("alone", "wrong", "10.30.0.9");
  ASSERT_EQ(1u, sessions.WaitingChecks());
  const uint64_t turn_ms = 1000 / settings.failed_checks_per_s;
  now += turn_ms;
  sessions.ClockMoved();
  ASSERT_TRUE(quorv::test::wait_until([&] { return asker.Answer("alone") != -1; }));
  EXPECT_EQ(0, asker.Answer("alone"));

  asker.Ask("lane", "wrong", "10.31.0.9");
  for (int i = 0; i < 10; ++i) asker.Ask("queued" + std::to_string(i), "wrong", "10.0.3." + std::to_string(i + 1));
  ASSERT_EQ(11u, sessions.WaitingChecks());
  const size_t answered = asker.Answered();
  now += turn_ms;
  sessions.ClockMoved();
  ASSERT_TRUE(quorv::test::wait_until([&] { return asker.Answered() > answered; }));
  EXPECT_EQ(0, asker.Answer("lane")) << "the lane's share was still due";
  EXPECT_EQ(10u, sessions.WaitingChecks());
}

// A check whose address is refused for its own failures while it waits is
// not compared when its turn comes (the password given is the right one):
// it is answered as a wrong password, as an address refused before it asked
// is, no failure is counted, and its turn goes to the check after it.
TEST(PasswordTurns, ACheckWhoseAddressIsRefusedWhileItWaitsIsAnsweredWrongWithoutAComparison) {
  const struct {
    const char* lane;
    bool known;
  } rows[] = {{"queue", false}, {"known", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.lane);
    std::atomic<uint64_t> now{1000000};
    CControllerSessions sessions(
        CControllerSessions::Settings(), [&now] { return now.load(); }, [] { return uint64_t{0}; });
    TurnAsker asker(sessions);
    const char* source = "10.0.6.1";  // its network goes before the next check's in the draw
    if (row.known) {
      ASSERT_TRUE(sessions.CheckAccessPassword("right", "right", source));
    }
    for (int i = 0; i < 5; ++i) asker.Ask("burn" + std::to_string(i), "wrong", "10.1." + std::to_string(i) + ".1");
    asker.Ask("probe", "right", source);
    asker.Ask("next", "wrong", "10.0.7.1");
    ASSERT_EQ(2u, sessions.WaitingChecks());
    for (int i = 0; i < 5; ++i) ASSERT_FALSE(sessions.Check("made-up", source));
    ASSERT_TRUE(sessions.Throttled(source));
    const uint64_t failures = sessions.FailureTable().failures;
    now += 200;
    sessions.ClockMoved();
    ASSERT_TRUE(quorv::test::wait_until([&] { return asker.Answer("next") != -1; }));
    EXPECT_EQ(0, asker.Answer("probe"));
    EXPECT_EQ(0, asker.Answer("next")) << "compared in the turn the probe gave back";
    EXPECT_EQ(failures + 1, sessions.FailureTable().failures) << "only the next check's failure";
  }
}

// With no turns at all (`failed_checks_per_s` 0) a check waits unanswered,
// however often the turns' thread wakes to look at the clock again.
TEST(PasswordTurns, WithNoTurnsACheckWaitsWhileTheTurnsThreadLooksAgainAndAgain) {
  std::atomic<uint64_t> now{1000000};
  std::atomic<int> looks{0};  // clock reads by the turns' thread
  const std::thread::id asking = std::this_thread::get_id();
  CControllerSessions::Settings settings;
  settings.failed_checks_per_s = 0;
  CControllerSessions sessions(settings, [&] {
    if (std::this_thread::get_id() != asking) ++looks;
    return now.load();
  });
  TurnAsker asker(sessions);
  asker.Ask("waits", "right", "10.0.6.1");
  ASSERT_EQ(1u, sessions.WaitingChecks());
  for (int i = 0; i < 5; ++i) {
    const int before = looks;
    now += 1000;
    sessions.ClockMoved();
    ASSERT_TRUE(quorv::test::wait_until([&] { return looks > before + 1; })) << i;
  }
  EXPECT_EQ(-1, asker.Answer("waits"));
  EXPECT_EQ(1u, sessions.WaitingChecks());
}

// A check waits for the connection it answers on, in whichever lane: while
// it waits the connection is answered for (its page is not idle), and once
// the connection closed the check leaves without an answer and without a
// comparison.
TEST(PasswordTurns, AClosedConnectionsCheckLeavesEachLaneUnanswered) {
  const struct {
    const char* lane;
    const char* source;
  } rows[] = {
      {"known", "10.0.5.9"},
      {"queue", "10.0.6.1"},
      {"refused networks", "10.30.0.9"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.lane);
    UsedTurns used;
    ASSERT_NO_FATAL_FAILURE(used.Use());
    auto& now = used.now;
    auto& sessions = used.sessions;
    auto& asker = used.asker;
    int token = 0;  // its address names the connection; never read
    const auto* connection = reinterpret_cast<const IBaseStream*>(&token);
    std::atomic<bool> answered{false};
    sessions.CheckAccessPasswordInTurn(
        "wrong", "right", row.source, [&answered](TurnAnswer) { answered = true; }, connection);
    ASSERT_EQ(1u, sessions.WaitingChecks());
    EXPECT_TRUE(sessions.Answering(connection));
    sessions.Withdraw(connection);
    EXPECT_FALSE(sessions.Answering(connection));
    EXPECT_EQ(0u, sessions.WaitingChecks());
    const auto failures = sessions.FailureTable().failures;
    now += 1000;
    sessions.ClockMoved();
    // A check that waits after it lets the turns' thread show it looked.
    asker.Ask("after", "wrong", "10.0.7.1");
    EXPECT_EQ(0, asker.Answer("after"));
    EXPECT_FALSE(answered);
    EXPECT_EQ(failures + 1, sessions.FailureTable().failures) << "only the check after was compared";
  }
}

}  // namespace

TEST(PasswordBoundSessions, AnIdIssuedUnderOnePasswordEndsWhenItChanges) {
  CControllerSessions sessions;
  std::string stored = "first";
  const std::string unbound = sessions.Issue("10.0.0.1");  // issued before any source: bound to nothing
  sessions.SetPasswordSource([&stored] { return stored; });
  const std::string id = sessions.Issue("10.0.0.1");
  EXPECT_TRUE(sessions.Check(id.c_str(), "10.0.0.1"));
  EXPECT_FALSE(sessions.Check(unbound.c_str(), "10.0.0.1"));
  stored = "second";
  EXPECT_FALSE(sessions.Check(id.c_str(), "10.0.0.1"));
  stored = "first";
  EXPECT_FALSE(sessions.Check(id.c_str(), "10.0.0.1")) << "an ended session stays ended";
  const std::string again = sessions.Issue("10.0.0.1");
  EXPECT_TRUE(sessions.Check(again.c_str(), "10.0.0.1"));
  EXPECT_EQ(32u, CControllerSessions::NewSessionId().size());
}

TEST(PasswordBoundSessions, WatchersHearTheChangeThatEndsTheirSessionOnce) {
  uint64_t now = 1000;
  CControllerSessions::Settings settings;
  settings.idle_ms = 1000;
  CControllerSessions sessions(settings, [&now] { return now; });
  std::string stored = "first";
  sessions.SetPasswordSource([&stored] { return stored; });
  int ended = 0, expired_ended = 0, unwatched_ended = 0;
  const std::string id = sessions.Issue("10.0.0.1");
  const std::string idle = sessions.Issue("10.0.0.2");
  ASSERT_NE(0u, sessions.Watch(id, [&] { ++ended; }));
  ASSERT_NE(0u, sessions.Watch(idle, [&] { ++expired_ended; }));
  const uint64_t dropped = sessions.Watch(id, [&] { ++unwatched_ended; });
  ASSERT_NE(0u, dropped);
  sessions.Unwatch(dropped);
  EXPECT_EQ(0u, sessions.Watch("0123456789abcdef0123456789abcdef", [] {})) << "no such session";

  now += 2000;  // the sessions expire; what they admitted stays theirs
  sessions.PasswordChanged();
  EXPECT_EQ(0, ended) << "the password is the same";
  stored = "second";
  sessions.PasswordChanged();
  sessions.PasswordChanged();
  EXPECT_EQ(1, ended);
  EXPECT_EQ(1, expired_ended);
  EXPECT_EQ(0, unwatched_ended);
}

// Access-password checks over all sources take turns: 5 failed ones a second
// (5 at once after a quiet second), 10 waiting; a full queue refuses, except
// that a source without failures takes the place of one that failed.
TEST(PasswordTurns, GuessesFromManySourcesWaitTheirTurnAndTheOwnerWaitsAtMostTheQueue) {
  std::atomic<uint64_t> now{1000000};
  std::mt19937_64 random(58);  // draws the network compared next
  std::mutex lock;             // guards answers
  std::map<std::string, bool> answers;
  // After what its callbacks answer into: it goes first, with its turns'
  // thread, which may still be answering when the test ends.
  CControllerSessions sessions(
      CControllerSessions::Settings(), [&now] { return now.load(); }, [&random] { return random(); });
  auto ask = [&](const std::string& name, const std::string& given, const std::string& source) {
    sessions.CheckAccessPasswordInTurn(given, "right", source.c_str(), [&, name](TurnAnswer answer) {
      std::lock_guard<std::mutex> hold(lock);
      answers[name] = answer == TurnAnswer::kMatched;
    });
  };
  auto answered = [&] {
    std::lock_guard<std::mutex> hold(lock);
    return answers.size();
  };
  auto owner_answered = [&] {
    std::lock_guard<std::mutex> hold(lock);
    return answers.count("owner") != 0;
  };

  // Twenty sources guess once each, a turn apart: each is answered at once.
  for (int i = 0; i < 20; ++i) {
    ask("warm" + std::to_string(i), "wrong", "10.0.1." + std::to_string(i));
    now += 200;
  }
  EXPECT_EQ(20u, answered());
  now += 1000;

  // Then all at once: five compared, ten wait, five refused.
  for (int i = 0; i < 20; ++i) ask("burst" + std::to_string(i), "wrong", "10.0.1." + std::to_string(i));
  EXPECT_EQ(30u, answered());
  EXPECT_EQ(10u, sessions.WaitingChecks());

  // The owner, from an address without failures, takes a waiting place and
  // is answered within ten turns.
  ask("owner", "right", "10.0.9.9");
  EXPECT_EQ(31u, answered()) << "the place it took was answered";
  EXPECT_EQ(10u, sessions.WaitingChecks());
  size_t turns = 0;
  while (!owner_answered() && turns < 12) {
    ++turns;
    now += 200;
    // A matching check gives its turn back, which answers one more.
    ASSERT_TRUE(quorv::test::wait_until([&] { return answered() >= 31u + turns; })) << turns;
  }
  EXPECT_LE(turns, 10u);
  ASSERT_TRUE(owner_answered());
  std::lock_guard<std::mutex> hold(lock);
  EXPECT_TRUE(answers["owner"]);
  for (const auto& a : answers) {
    if (a.first != "owner") {
      EXPECT_FALSE(a.second) << a.first;
    }
  }
}

// The warnings a flood causes come once a minute on the sessions' clock, the
// next one with the count held back: checks refused by the full password
// queue (one line for all sources: every check of a flood is refused), and
// refused addresses (a line each, at most a bounded number a minute however
// many addresses a flood refuses).
TEST(FloodWarnings, AreWrittenOnceAMinuteWithTheCountHeldBack) {
  std::atomic<uint64_t> now{1000000};  // the turns' thread reads it too
  std::atomic<int> answered{0};        // before the sessions, whose turns' thread answers into it
  CControllerSessions::Settings settings;
  CControllerSessions sessions(settings, [&now] { return now.load(); });
  quorv::test::LogCapture log;
  auto lines = [&](const std::string& text) {
    int n = 0;
    for (const std::string& m : log.Messages()) n += m.find(text) != std::string::npos;
    return n;
  };
  // A new /24 for each check: none has failed, so each full-queue refusal
  // draws lots and is logged, not answered quietly.
  auto address = [](int i) { return "10." + std::to_string(i >> 8 & 255) + "." + std::to_string(i & 255) + ".1"; };
  constexpr int kChecks = 2000;
  for (int i = 0; i < kChecks; ++i) {
    sessions.CheckAccessPasswordInTurn("wrong", "right", address(i).c_str(), [&answered](TurnAnswer) { ++answered; });
  }
  const int queue_full = kChecks - static_cast<int>(settings.failed_checks_per_s + settings.waiting_checks);
  ASSERT_EQ(queue_full + static_cast<int>(settings.failed_checks_per_s), answered.load());
  EXPECT_EQ(1, lines("password checks waiting: the one from"));
  RecordProperty("queue_full_refusals", queue_full);
  RecordProperty("queue_full_lines", lines("password checks waiting: the one from"));

  // A minute later, once the turns it brought are used and the queue is
  // full again, the next refusal is written with the count of the others.
  now += CLogRateLimit::kDefaultIntervalMs;
  sessions.ClockMoved();
  ASSERT_TRUE(quorv::test::wait_until(
      [&] { return sessions.WaitingChecks() == settings.waiting_checks - settings.failed_checks_per_s; }));
  for (int i = 0; i <= static_cast<int>(settings.failed_checks_per_s); ++i) {
    sessions.CheckAccessPasswordInTurn("wrong", "right", address(kChecks + i).c_str(), [](TurnAnswer) {});
  }
  EXPECT_EQ(2, lines("password checks waiting: the one from"));
  EXPECT_TRUE(log.AnyHolds("(" + std::to_string(queue_full - 1) + " more like it suppressed)"));

  // Addresses refused after their failures: a line each for the first ones
  // of the minute, then one for all the others.
  constexpr int kRefused = 3000;
  for (int i = 0; i < kRefused; ++i) {
    const std::string source = "10.200." + std::to_string(i >> 8 & 255) + "." + std::to_string(i & 255);
    for (int f = 0; f < settings.max_failures; ++f) sessions.Check("0123456789abcdef0123456789abcdef", source.c_str());
    ASSERT_TRUE(sessions.Throttled(source.c_str()));
  }
  const int refusal_lines = lines("failures");
  RecordProperty("refused_addresses", kRefused);
  RecordProperty("refusal_lines", refusal_lines);
  EXPECT_LE(refusal_lines, static_cast<int>(CLogRateLimit::kMaxKeys) + 1);
  EXPECT_GE(refusal_lines, 1);
}
