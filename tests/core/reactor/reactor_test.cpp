#include "core/reactor/reactor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/base/task_bind.h"
#include "core/base/tick.h"
#include "support/fake_clock.h"
#include "support/ports.h"
#include "support/thread_wakeups.h"
#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;

std::atomic<int> g_liveTasks{0};

// A socket task whose Done records the operation code it saw.
class ProbeTask : public ITCPTask {
 public:
  ProbeTask(int write_interest, int fd, std::function<void(int op)> done, std::function<bool()> timed_out = {})
      : ITCPTask(write_interest, fd, write_interest ? eWrite : eRead),
        m_done(std::move(done)),
        m_timedOut(std::move(timed_out)) {
    ++g_liveTasks;
  }
  ~ProbeTask() override { --g_liveTasks; }
  bool Done() override {
    m_done(Op());
    return true;
  }
  bool timeout() override {
    ++timeout_calls;
    return m_timedOut && m_timedOut();
  }
  unsigned long timeleft() override { return left; }
  std::atomic<int> timeout_calls{0};
  unsigned long left = kInfiniteMs;  // what timeleft() answers

 private:
  std::function<void(int)> m_done;
  std::function<bool()> m_timedOut;
};

// A counting work item; its count of live instances shows nothing is leaked.
class Counter : public CUnknownTask2 {
 public:
  Counter() { ++g_liveTasks; }
  ~Counter() override { --g_liveTasks; }
  void Done() override {
    ++runs;
    thread = std::this_thread::get_id();
  }
  std::atomic<int> runs{0};
  std::thread::id thread;
};

class ReactorTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(reactor.Run(1)); }
  void TearDown() override {
    EXPECT_TRUE(reactor.Stop());
    for (int fd : fds) ::close(fd);
    EXPECT_EQ(0, g_liveTasks.load()) << "a task outlived the reactor";
  }
  // Runs `step` in a task on the work thread, where a stream's handler closes
  // or opens its socket, and waits until it ran.
  void OnWorkThread(const std::function<void()>& step) {
    std::atomic<bool> ran{false};
    reactor.SetTimer(ITaskBind([&ran, &step] {
                       step();
                       ran = true;
                     }),
                     0, true);
    ASSERT_TRUE(quorv::test::wait_until([&] { return ran.load(); }));
  }
  // A connected pair of stream sockets, closed at the end of the test.
  std::pair<int, int> SocketPair() {
    int sv[2];
    EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv));
    fds.push_back(sv[0]);
    fds.push_back(sv[1]);
    return {sv[0], sv[1]};
  }
  CReactor_T<CTCPSelectTaskTracker> reactor;
  std::vector<int> fds;
};

TEST_F(ReactorTest, ZeroDelayOneShotRunsOnceOnTheWorkThread) {
  CRefObj<Counter> c(new Counter);
  ASSERT_TRUE(reactor.SetTimer(c, 0, true));
  ASSERT_TRUE(quorv::test::wait_until([&] { return c->runs.load() == 1; }));
  std::this_thread::sleep_for(250ms);  // more than two cycles
  EXPECT_EQ(1, c->runs.load());
  EXPECT_NE(std::this_thread::get_id(), c->thread);
  EXPECT_FALSE(reactor.KillTimer(c)) << "a one-shot timer ends after its run";
}

TEST_F(ReactorTest, PostedBinderRunsAndIsReleased) {
  std::atomic<int> runs{0};
  ASSERT_TRUE(reactor.SetTimer(ITaskBind([&] { ++runs; }), 0, true));
  struct Target {
    void Add(int n) { total += n; }
    std::atomic<int> total{0};
  } target;
  ASSERT_TRUE(reactor.SetTimer(ITaskBind(&Target::Add, &target, 5), 0, true));
  ASSERT_TRUE(quorv::test::wait_until([&] { return runs.load() == 1 && target.total.load() == 5; }));
}

TEST_F(ReactorTest, ResettingAPeriodicTimerReplacesIt) {
  CRefObj<Counter> c(new Counter);
  ASSERT_TRUE(reactor.SetTimer(c, 1, false));
  ASSERT_TRUE(quorv::test::wait_until([&] { return c->runs.load() >= 3; })) << "a periodic timer runs again";
  ASSERT_TRUE(reactor.SetTimer(c, 3600 * 1000, false));
  std::this_thread::sleep_for(50ms);  // let a Done that was already running end
  int after = c->runs.load();
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(after, c->runs.load()) << "only the new period applies";
  EXPECT_TRUE(reactor.KillTimer(c));
  EXPECT_FALSE(reactor.KillTimer(c));
}

TEST_F(ReactorTest, ZeroPeriodTimerDoesNotStarveTheLoop) {
  // A periodic timer of 0 ms is due again at once; each cycle must still
  // reach the sockets and other timers.
  CRefObj<Counter> busy(new Counter);
  CRefObj<Counter> other(new Counter);
  ASSERT_TRUE(reactor.SetTimer(busy, 0, false));
  ASSERT_TRUE(reactor.SetTimer(other, 20, true));
  auto [a, b] = SocketPair();
  std::atomic<int> ready{0};
  ASSERT_TRUE(reactor.AddTask(CTCPTask(new ProbeTask(0, a, [&](int) { ++ready; }))));
  ASSERT_EQ(1, ::write(b, "x", 1));
  EXPECT_TRUE(quorv::test::wait_until([&] { return other->runs.load() == 1 && ready.load() == 1; }));
  EXPECT_TRUE(reactor.KillTimer(busy));
}

TEST_F(ReactorTest, StopFromItsOwnWorkThreadIsRefused) {
  std::atomic<int> answer{-1};
  reactor.SetTimer(ITaskBind([&] { answer = reactor.Stop() ? 1 : 0; }), 0, true);
  ASSERT_TRUE(quorv::test::wait_until([&] { return answer.load() != -1; }));
  EXPECT_EQ(0, answer.load());
  EXPECT_TRUE(reactor.IsRunning());
}

TEST_F(ReactorTest, EqualDeadlinesRunInTheOrderSet) {
  ASSERT_TRUE(reactor.Stop());  // set them all before the work thread can run any
  std::mutex lock;
  std::vector<int> order;
  for (int i = 0; i < 50; ++i) {
    reactor.SetTimer(ITaskBind([&, i] {
                       std::lock_guard<std::mutex> g(lock);
                       order.push_back(i);
                     }),
                     0, true);
  }
  ASSERT_TRUE(reactor.Run(1));
  ASSERT_TRUE(quorv::test::wait_until([&] {
    std::lock_guard<std::mutex> g(lock);
    return order.size() == 50;
  }));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(i, order[i]);
}

TEST_F(ReactorTest, AfterStopNothingRunsAndTasksAreRefused) {
  CRefObj<Counter> c(new Counter);
  ASSERT_TRUE(reactor.SetTimer(c, 100, true));
  auto [a, b] = SocketPair();
  std::atomic<int> done{0};
  ASSERT_TRUE(reactor.AddTask(CTCPTask(new ProbeTask(0, a, [&](int) { ++done; }))));
  ASSERT_TRUE(reactor.Stop());
  EXPECT_TRUE(reactor.Stop()) << "Stop of a stopped reactor";
  EXPECT_FALSE(reactor.AddTask(CTCPTask(new ProbeTask(0, a, [&](int) { ++done; }))));
  ASSERT_EQ(1, ::write(b, "x", 1));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(0, c->runs.load());
  EXPECT_EQ(0, done.load());
  EXPECT_EQ(0, g_liveTasks.load() - 1) << "queued socket tasks are dropped by Stop";
  EXPECT_FALSE(reactor.KillTimer(c)) << "Stop drops every timer";
  ASSERT_TRUE(reactor.Run(1));
  EXPECT_TRUE(reactor.Run(1)) << "Run of a running reactor";
}

TEST_F(ReactorTest, SocketTasksCompleteOnReadinessAndTheirOwnTimeOut) {
  auto [a, b] = SocketPair();
  std::atomic<int> readable{-1}, writable{-1}, expired{-1};
  std::atomic<bool> expire{false};
  auto* idle = new ProbeTask(
      0, b, [&](int op) { expired = op; }, [&] { return expire.load(); });
  CTCPTask idle_task(idle);
  ASSERT_TRUE(reactor.AddTask(CTCPTask(new ProbeTask(0, a, [&](int op) { readable = op; }))));
  ASSERT_TRUE(reactor.AddTask(CTCPTask(new ProbeTask(1, a, [&](int op) { writable = op; }))));
  ASSERT_TRUE(reactor.AddTask(idle_task));
  ASSERT_TRUE(quorv::test::wait_until([&] { return writable.load() == eWrite; }));
  ASSERT_EQ(1, ::write(b, "x", 1));
  ASSERT_TRUE(quorv::test::wait_until([&] { return readable.load() == eRead; }));
  // The task on a socket that never becomes readable is watched again every
  // cycle until its own time-out says it is over.
  ASSERT_TRUE(quorv::test::wait_until([&] { return idle->timeout_calls.load() >= 3; }));
  EXPECT_EQ(-1, expired.load());
  expire = true;
  ASSERT_TRUE(quorv::test::wait_until([&] { return expired.load() == eRead; }));
  idle_task = CTCPTask();
}

TEST_F(ReactorTest, ErrorConditionsCompleteOnlyTheirOwnTask) {
  // Urgent data is select's exception condition: the task completes with the
  // error code. A descriptor closed while watched completes its task with the
  // error code and is not watched again; the other tasks carry on.
  int tcp[2];
  ASSERT_TRUE(quorv::test::tcp_loopback_pair(tcp));
  fds.push_back(tcp[0]);
  fds.push_back(tcp[1]);

  auto [a, b] = SocketPair();
  int doomed = ::dup(a);
  std::atomic<int> urgent{-1}, closed{-1}, normal{-1};
  auto* doomed_task = new ProbeTask(0, doomed, [&](int op) { closed = op; });
  CTCPTask keep_doomed(doomed_task);
  ASSERT_TRUE(reactor.AddTask(CTCPTask(new ProbeTask(0, tcp[1], [&](int op) { urgent = op; }))));
  ASSERT_TRUE(reactor.AddTask(keep_doomed));
  ASSERT_TRUE(reactor.AddTask(CTCPTask(new ProbeTask(0, b, [&](int op) { normal = op; }))));
  ASSERT_TRUE(quorv::test::wait_until([&] { return doomed_task->timeout_calls.load() >= 1; })) << "being watched";
  OnWorkThread([doomed] { ::close(doomed); });
  ASSERT_EQ(1, ::send(tcp[0], "!", 1, MSG_OOB));
  ASSERT_TRUE(quorv::test::wait_until([&] { return urgent.load() == kTaskOpError && closed.load() == kTaskOpError; }));
  EXPECT_EQ(-1, normal.load());
  ASSERT_EQ(1, ::write(a, "x", 1));
  EXPECT_TRUE(quorv::test::wait_until([&] { return normal.load() == eRead; }));
  keep_doomed = CTCPTask();
}

TEST_F(ReactorTest, ANumberReusedWhileWatchedServesOnlyItsNewSocket) {
  // A descriptor closed while its task waits (a duplicate keeps its socket
  // open), its number taken at once by a new socket: the old task ends with
  // the error code, and a task for the new socket waits for that socket, not
  // for the old one, which becomes readable meanwhile.
  auto [a, b] = SocketPair();
  const int doomed = ::dup(a);
  std::atomic<int> old_op{-1}, new_op{-1};
  auto* old_task = new ProbeTask(0, doomed, [&](int op) { old_op = op; });
  CTCPTask keep_old(old_task);
  ASSERT_TRUE(reactor.AddTask(keep_old));
  ASSERT_TRUE(quorv::test::wait_until([&] { return old_task->timeout_calls.load() >= 1; })) << "being watched";
  int new_pair[2] = {-1, -1};
  OnWorkThread([&] {
    ::close(doomed);
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, new_pair);
  });
  fds.push_back(new_pair[0]);
  fds.push_back(new_pair[1]);
  ASSERT_EQ(doomed, new_pair[0]) << "the lowest free number is the one just closed";
  ASSERT_TRUE(reactor.AddTask(CTCPTask(new ProbeTask(0, new_pair[0], [&](int op) { new_op = op; }))));
  ASSERT_EQ(1, ::write(b, "x", 1));
  ASSERT_TRUE(quorv::test::wait_until([&] { return old_op.load() == kTaskOpError; }));
  EXPECT_EQ(-1, new_op.load());
  ASSERT_EQ(1, ::write(new_pair[1], "x", 1));
  EXPECT_TRUE(quorv::test::wait_until([&] { return new_op.load() == eRead; }));
  keep_old = CTCPTask();
}

TEST_F(ReactorTest, ASocketWaitingWithoutATimeOutLetsTheWorkThreadSleep) {
  // One socket watched by a task with no time-out, no timer set: the work
  // thread wakes only for its sweep, once in kReactorIdleWaitMs, so at most 3
  // times in 3 s and once more for the wait that was running when the window
  // opened. A sweep every 100 ms would wake it 30 times.
  auto [a, b] = SocketPair();
  std::atomic<int> readable{-1};
  auto* probe = new ProbeTask(0, a, [&](int op) { readable = op; });
  CTCPTask keep(probe);
  ASSERT_TRUE(reactor.AddTask(keep));
  ASSERT_TRUE(quorv::test::wait_until([&] { return probe->timeout_calls.load() >= 1; })) << "being watched";
  pid_t worker = 0;
  OnWorkThread([&worker] { worker = ::gettid(); });
  const long before = quorv::test::ThreadSwitches()[worker];
  std::this_thread::sleep_for(3s);
  const long woke = quorv::test::ThreadSwitches()[worker] - before;
  EXPECT_LE(woke, 3000 / kReactorIdleWaitMs + 1);
  // Asleep, not deaf: readiness still completes the task.
  ASSERT_EQ(1, ::write(b, "x", 1));
  EXPECT_TRUE(quorv::test::wait_until([&] { return readable.load() == eRead; }));
  keep = CTCPTask();
}

TEST_F(ReactorTest, TasksNearTheirTimeOutAreLookedAtWhenItFallsDue) {
  // The sweep comes when the earliest time-out of the watched tasks falls
  // due, not only once a second. Each task here is 20 ms from its time-out
  // and has timed out when looked at again after it was added: 100 of them,
  // each added when the one before completed, take about 2 s; a task left to
  // the once-a-second sweep would take some 50 s for them all.
  const auto [a, b] = SocketPair();
  const int quiet = a;  // never readable: nothing is written to b
  std::atomic<int> finished{0};
  std::function<void()> add_next = [&] {
    auto looks = std::make_shared<int>(0);
    auto* task = new ProbeTask(
        0, quiet, [&](int) {
          if (++finished < 100) add_next();
        },
        [looks] { return ++*looks >= 2; });
    task->left = 20;
    reactor.AddTask(CTCPTask(task));
  };
  add_next();
  EXPECT_TRUE(quorv::test::wait_until([&] { return finished.load() == 100; }, 30000)) << finished.load();

  // A task that stays 20 ms from its time-out is looked at every 20 ms.
  auto* near = new ProbeTask(0, b, [](int) {});
  near->left = 20;
  CTCPTask keep(near);
  ASSERT_TRUE(reactor.AddTask(keep));
  EXPECT_TRUE(quorv::test::wait_until([&] { return near->timeout_calls.load() >= 50; }, 30000))
      << near->timeout_calls.load();
  keep = CTCPTask();
}

TEST_F(ReactorTest, DescriptorsAbove1023AreWatched) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur <= 1500) GTEST_SKIP() << "descriptor limit too low";
  auto [a, b] = SocketPair();
  int high = ::fcntl(a, F_DUPFD_CLOEXEC, 1500);
  ASSERT_GE(high, 1500);
  fds.push_back(high);
  std::atomic<int> readable{-1};
  ASSERT_TRUE(reactor.AddTask(CTCPTask(new ProbeTask(0, high, [&](int op) { readable = op; }))));
  ASSERT_EQ(1, ::write(b, "x", 1));
  EXPECT_TRUE(quorv::test::wait_until([&] { return readable.load() == eRead; }));
}

TEST(Reactor, TimersSetInsideADoneAndStopFromOutside) {
  // A Done may set and kill timers (the timer lock is not held while it
  // runs); destroying a running reactor stops it.
  std::atomic<int> chain{0};
  {
    CReactor_T<CTCPSelectTaskTracker> reactor;
    ASSERT_TRUE(reactor.Run(1));
    std::function<void()> step;
    step = [&] {
      if (++chain < 10) reactor.SetTimer(ITaskBind(step), 0, true);
    };
    reactor.SetTimer(ITaskBind(step), 0, true);
    ASSERT_TRUE(quorv::test::wait_until([&] { return chain.load() == 10; }));
  }
  EXPECT_EQ(0, g_liveTasks.load());
}

// Timers read the installed clock: an hour's timer runs once the clock has
// moved an hour, however little real time passed, and a periodic timer runs
// once for each period the clock moves (once only when it jumps several).
TEST(Reactor, TimersFollowTheInstalledClock) {
  quorv::test::FakeClock clock;
  {
    CReactor_T<CTCPSelectTaskTracker> reactor;
    ASSERT_TRUE(reactor.Run(1));
    // What was due before this has run once this has.
    auto settle = [&] {
      CRefObj<Counter> mark(new Counter);
      return reactor.SetTimer(mark, 0, true) && quorv::test::wait_until([&] { return mark->runs.load() == 1; });
    };
    CRefObj<Counter> hour(new Counter);
    CRefObj<Counter> second(new Counter);
    ASSERT_TRUE(reactor.SetTimer(hour, 3600 * 1000, true));
    ASSERT_TRUE(reactor.SetTimer(second, 1000, false));

    clock.Advance(999);
    ASSERT_TRUE(settle());
    EXPECT_EQ(0, second->runs.load());
    clock.Advance(1);
    ASSERT_TRUE(quorv::test::wait_until([&] { return second->runs.load() == 1; }));
    for (int n = 2; n <= 4; ++n) {
      clock.Advance(1000);
      ASSERT_TRUE(settle());
      EXPECT_EQ(n, second->runs.load());
    }
    EXPECT_EQ(0, hour->runs.load());

    clock.Advance(3600 * 1000 - 4000);
    ASSERT_TRUE(quorv::test::wait_until([&] { return hour->runs.load() == 1; }));
    ASSERT_TRUE(settle());
    EXPECT_EQ(5, second->runs.load());
    EXPECT_FALSE(reactor.KillTimer(hour)) << "a one-shot timer ends after its run";
    EXPECT_TRUE(reactor.KillTimer(second));
  }
  EXPECT_EQ(0, g_liveTasks.load());
}

}  // namespace
