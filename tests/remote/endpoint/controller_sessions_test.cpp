// Sessions issued to controllers: their ids, life and number, the password
// check, and the refusal of an address after repeated failures. The clock is
// the test's.
#include "remote/endpoint/controller_sessions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "support/log_capture.h"
#include "support/wait_until.h"

namespace {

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
  CControllerSessions sessions(CControllerSessions::Settings(), [&now] { return now.load(); });
  std::mutex lock;  // guards answers
  std::map<std::string, bool> answers;
  auto ask = [&](const std::string& name, const std::string& given, const std::string& source) {
    sessions.CheckAccessPasswordInTurn(given, "right", source.c_str(), [&, name](bool match) {
      std::lock_guard<std::mutex> hold(lock);
      answers[name] = match;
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
    ASSERT_TRUE(quorv::test::wait_until([&] { return answered() == 31u + turns; })) << turns;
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
