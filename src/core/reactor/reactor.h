// The reactor: CSelectTracker_T (timers and the socket task queues),
// CTCPSelectTaskTracker (adds AddTask) and CReactor_T (work threads).
// Each cycle of a work thread runs the due timers, adds the newly posted
// socket tasks to a watch set the kernel keeps between cycles (so idle
// sockets cost nothing per cycle), waits for it until the next timer or
// sweep is due (a wake-up descriptor cuts the wait short when work is posted
// from another thread), then runs the Done of every ready or timed-out
// socket task. A sweep asks each watched task's own time-out and checks that
// its descriptor is still the one it was added with (a descriptor closed
// while watched completes its tasks with the error code); it runs when the
// earliest time-out of the watched tasks falls due, and at least once a
// second, so that a loop whose sockets wait without a time-out sleeps. A descriptor leaves the set when
// its last task completes. Every Done runs on a work thread; AddTask,
// SetTimer and KillTimer may be called from any thread. Run and Stop are
// called from outside the work threads.
// Timers read the timer clock (platform/timer_clock.h); the socket tasks'
// own time-outs read the real clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/base/base_thread.h"
#include "core/base/mutex_lock.h"
#include "core/base/reference.h"
#include "core/base/task.h"
#include "platform/wake_event.h"
#include "platform/watch_set.h"

// Longest wait when no timer and no socket task's time-out is nearer: the
// longest a descriptor closed while watched (or a time-out that a task's
// stream shortened after the task was added) goes unnoticed, and otherwise a
// safety net, since posting work wakes the thread.
constexpr int kReactorIdleWaitMs = 1000;
// Socket tasks added to the watch set in one cycle; the rest wait for the next.
constexpr size_t kMaxTasksPerCycle = 1024;

// Wakes the work threads of every reactor so that they read the timer clock
// again: for a test that moved the clock it installed. Any thread.
void WakeAllReactors();

template <class TASK>
class CSelectTracker_T : public ITimer {
 public:
  CSelectTracker_T();
  ~CSelectTracker_T() override;
  CSelectTracker_T(const CSelectTracker_T&) = delete;
  CSelectTracker_T& operator=(const CSelectTracker_T&) = delete;

  bool SetTimer(ITask* task, unsigned long ms, bool once) override;
  bool KillTimer(ITask* task) override;

 protected:
  // Queues a socket task; false when the queues are not open.
  bool Push(const TASK& task);
  // Opens the queues (Run); false when the watch set could not be made.
  bool OpenTracker();
  // Closes the queues and drops every queued task and timer without its Done.
  void StopTracker();
  // One cycle of a work thread: gives out a completed socket task (true), or
  // answers false when the tracker is stopped. Due timers run inside.
  bool GetComeleted(TASK& out);
  // True when called on a work thread of this tracker.
  bool OnWorkThread() const;
  void EnterWorkThread();
  void LeaveWorkThread();

 private:
  struct TimerEntry;
  using TimerList = std::multimap<uint64_t, TimerEntry>;
  struct TimerEntry {
    bool once;
    uint64_t period;
    CRefObj<ITask> task;
    uint64_t seq;  // order of setting; bounds one run of due timers
  };

  // Gives out the earliest due timer's task (re-arming a periodic one);
  // false when none is due or it was set after `seq_limit`.
  bool PeekTimeoutTask(CRefObj<ITask>& out, uint64_t seq_limit);
  void RunDueTimers();
  // Milliseconds until the earliest timer, capped at `cap`.
  int TimerWaitMs(int cap);
  // Cuts a work thread's wait short (not needed on the work thread itself).
  void Wake();

  // A watched descriptor: the socket tasks waiting on it, in the order they came.
  struct Watched {
    uint64_t key;   // of its registration: a generation above, the descriptor below
    uint32_t what;  // the WatchSet interests its registration waits for
    std::vector<TASK> tasks;
  };
  using WatchedMap = std::unordered_map<int, Watched>;
  // Adds a newly posted task to the watch set, or moves it to `done` when its
  // wait is over already; brings the next sweep forward to the task's own
  // time-out. Under m_watchLock, like the four below.
  void Watch(TASK task, uint64_t now, std::vector<TASK>& done);
  // Sorts the tasks of the descriptor an event is about.
  void OnEvent(const quorv::platform::WatchSet::Event& event, std::vector<TASK>& done);
  // Completes the timed-out tasks and those of descriptors closed meanwhile;
  // answers the milliseconds until the earliest time-out of the tasks still
  // watched (kInfiniteMs: none has one).
  unsigned long Sweep(std::vector<TASK>& done);
  // Re-arms the descriptor of `it` for its tasks from `first_waiting` on, or
  // drops its registration when there are none; either also shows whether
  // the number still names the descriptor that was added: false when not.
  bool Settle(typename WatchedMap::iterator it, size_t first_waiting);
  // Ends every task of a descriptor closed while watched with the error code
  // and forgets it: its number may belong to another socket by now.
  void FailAll(typename WatchedMap::iterator it, std::vector<TASK>& done);

  std::atomic<bool> m_stopped{false};

  CMutexLock m_timerLock;  // guards m_timers, m_timerIndex and m_timerSeq
  TimerList m_timers;
  std::map<ITask*, typename TimerList::iterator> m_timerIndex;
  uint64_t m_timerSeq = 0;

  std::mutex m_queueLock;  // guards m_open, m_pending and m_completed
  bool m_open = false;
  std::deque<TASK> m_pending;
  std::deque<TASK> m_completed;

  quorv::platform::WakeEvent m_wake;
  std::atomic<bool> m_wakePending{false};

  quorv::platform::WatchSet m_set;
  std::mutex m_watchLock;  // guards m_watched, m_generation and m_nextSweepMs; never held with m_queueLock
  WatchedMap m_watched;
  uint32_t m_generation = 0;
  uint64_t m_nextSweepMs = 0;
};

class CTCPSelectTaskTracker : public CSelectTracker_T<CTCPTask>, public ITCPTaskTracker {
 public:
  bool AddTask(const CTCPTask& task) override { return Push(task); }
};

template <class TRACKER>
class CReactor_T : public TRACKER {
 public:
  CReactor_T() = default;
  ~CReactor_T() override;

  // Starts `threads` work threads (the system always passes 1). True when
  // running already or when at least one thread started.
  bool Run(unsigned long threads);
  // Stops and joins the work threads; queued tasks and timers are dropped
  // without their Done. Called from a Done of this reactor it does nothing
  // and answers false.
  bool Stop();
  bool IsRunning() const { return m_running.load(); }

 private:
  class CWorkThread : public CBaseThread {
   public:
    explicit CWorkThread(CReactor_T* reactor) : m_reactor(reactor) {}
    bool ThreadLoop() override {
      m_reactor->DoWork();
      return false;
    }

   private:
    CReactor_T* m_reactor;
  };

  int DoWork();

  std::mutex m_runLock;  // serialises Run and Stop; guards m_threads, m_threadCount
  unsigned long m_threadCount = 0;
  std::vector<CWorkThread*> m_threads;
  std::atomic<bool> m_stopping{false};
  std::atomic<bool> m_running{false};
};

using CReactor = CReactor_T<CTCPSelectTaskTracker>;

extern template class CSelectTracker_T<CTCPTask>;
extern template class CReactor_T<CTCPSelectTaskTracker>;
