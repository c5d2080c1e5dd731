#include "core/reactor/reactor.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <set>
#include <utility>

#include "core/base/file_log.h"
#include "core/base/tick.h"
#include "platform/timer_clock.h"

namespace {
// The tracker whose work thread this is; lets Wake skip the write when the
// caller will start a new cycle anyway before it waits.
thread_local const void* t_workTracker = nullptr;

constexpr uint64_t kNever = UINT64_MAX;

uint64_t DeadlineAfter(uint64_t now, unsigned long ms) {
  // A time-out of 0xFFFFFFFF or more (all bits set) never fires.
  if (ms >= kInfiniteMs) return kNever;
  return now + ms;
}

uint64_t TimerNow() { return quorv::platform::TimerClockMs(); }

// When the next sweep is due after one that found the earliest time-out of
// the watched tasks `left` ms away: then, but at least once in
// kReactorIdleWaitMs, and never at once (a task answers 0 only once it has
// timed out, and the sweep has completed it).
uint64_t SweepDelayMs(unsigned long left) {
  return std::max<uint64_t>(1, std::min<uint64_t>(left, kReactorIdleWaitMs));
}

using quorv::platform::WatchSet;

// The key of the wake-up descriptor's registration; a socket's key holds its
// descriptor (at most INT_MAX) in the low half.
constexpr uint64_t kWakeKey = UINT64_MAX;

int KeyDescriptor(uint64_t key) { return static_cast<int>(key & 0xFFFFFFFFu); }

template <class TASK>
uint32_t Interest(const TASK& task) {
  return task->WriteInterest() ? WatchSet::kWrite : WatchSet::kRead;
}

template <class TASK>
void CompleteWithError(TASK&& task, std::vector<TASK>& done) {
  task->SetOp(kTaskOpError);
  done.push_back(std::move(task));
}

// The wake-up descriptors of the live reactors, for WakeAllReactors. Never
// destroyed, so that a reactor living until the process ends can still leave.
struct LiveReactors {
  std::mutex lock;  // guards wakes
  std::set<quorv::platform::WakeEvent*> wakes;
};
LiveReactors& Live() {
  static LiveReactors* live = new LiveReactors;
  return *live;
}
}  // namespace

void WakeAllReactors() {
  LiveReactors& live = Live();
  std::lock_guard<std::mutex> lock(live.lock);
  for (quorv::platform::WakeEvent* wake : live.wakes) wake->Signal();
}

template <class TASK>
CSelectTracker_T<TASK>::CSelectTracker_T() {
  // Without a wake-up descriptor the loop still wakes at the end of each wait.
  if (m_wake.fd() >= 0) m_set.AddWake(m_wake.fd(), kWakeKey);
  LiveReactors& live = Live();
  std::lock_guard<std::mutex> lock(live.lock);
  live.wakes.insert(&m_wake);
}

template <class TASK>
CSelectTracker_T<TASK>::~CSelectTracker_T() {
  {
    LiveReactors& live = Live();
    std::lock_guard<std::mutex> lock(live.lock);
    live.wakes.erase(&m_wake);
  }
  StopTracker();
}

template <class TASK>
bool CSelectTracker_T<TASK>::SetTimer(ITask* task, unsigned long ms, bool once) {
  if (!task) return false;
  CRefObj<ITask> keep(task);  // a new binder has count 0: hold it until stored
  CRefObj<ITask> replaced;
  {
    std::lock_guard<CMutexLock> lock(m_timerLock);
    uint64_t deadline = DeadlineAfter(TimerNow(), ms);
    uint64_t period = ms >= kInfiniteMs ? kNever : ms;
    auto it = m_timers.insert({deadline, TimerEntry{once, period, keep, m_timerSeq++}});
    auto found = m_timerIndex.find(task);
    if (found != m_timerIndex.end()) {
      replaced = std::move(found->second->second.task);
      m_timers.erase(found->second);
      found->second = it;
    } else {
      m_timerIndex.emplace(task, it);
    }
  }
  Wake();
  return true;  // `replaced` and `keep` drop their references outside the lock
}

template <class TASK>
bool CSelectTracker_T<TASK>::KillTimer(ITask* task) {
  CRefObj<ITask> removed;
  std::lock_guard<CMutexLock> lock(m_timerLock);
  auto found = m_timerIndex.find(task);
  if (found == m_timerIndex.end()) return false;
  removed = std::move(found->second->second.task);
  m_timers.erase(found->second);
  m_timerIndex.erase(found);
  // The lock is released before `removed` (declared first) drops the task.
  return true;
}

template <class TASK>
bool CSelectTracker_T<TASK>::Push(const TASK& task) {
  if (!task) return false;
  {
    std::lock_guard<std::mutex> lock(m_queueLock);
    if (!m_open || m_stopped.load()) return false;
    m_pending.push_back(task);
  }
  Wake();
  return true;
}

template <class TASK>
bool CSelectTracker_T<TASK>::OpenTracker() {
  if (!m_set.ok()) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[reactor] no watch set: %s", std::strerror(errno));
    return false;
  }
  std::lock_guard<std::mutex> lock(m_queueLock);
  m_stopped.store(false);
  m_open = true;
  return true;
}

template <class TASK>
void CSelectTracker_T<TASK>::StopTracker() {
  std::deque<TASK> pending, completed;
  TimerList timers;
  WatchedMap watched;
  m_stopped.store(true);
  {
    std::lock_guard<std::mutex> lock(m_queueLock);
    m_open = false;
    pending.swap(m_pending);
    completed.swap(m_completed);
  }
  {
    std::lock_guard<std::mutex> lock(m_watchLock);
    watched.swap(m_watched);
    for (const auto& entry : watched) m_set.Remove(entry.first);
  }
  {
    std::lock_guard<CMutexLock> lock(m_timerLock);
    timers.swap(m_timers);
    m_timerIndex.clear();
  }
  m_wake.Signal();
  // The dropped tasks and timers are released here, outside every lock: their
  // destructors may call back into the tracker.
}

template <class TASK>
bool CSelectTracker_T<TASK>::OnWorkThread() const {
  return t_workTracker == this;
}

template <class TASK>
void CSelectTracker_T<TASK>::EnterWorkThread() {
  t_workTracker = this;
}

template <class TASK>
void CSelectTracker_T<TASK>::LeaveWorkThread() {
  t_workTracker = nullptr;
}

template <class TASK>
void CSelectTracker_T<TASK>::Wake() {
  if (OnWorkThread()) return;
  // One signal per cycle is enough; the work thread clears the flag once its
  // wait reported the signal and before it looks at the queues again.
  if (!m_wakePending.exchange(true)) m_wake.Signal();
}

template <class TASK>
bool CSelectTracker_T<TASK>::PeekTimeoutTask(CRefObj<ITask>& out, uint64_t seq_limit) {
  std::lock_guard<CMutexLock> lock(m_timerLock);
  if (m_timers.empty()) return false;
  auto first = m_timers.begin();
  uint64_t now = TimerNow();
  if (now < first->first || first->second.seq >= seq_limit) return false;
  TimerEntry& entry = first->second;
  out = entry.task;
  auto index = m_timerIndex.find(entry.task.get());
  if (entry.once) {
    if (index != m_timerIndex.end()) m_timerIndex.erase(index);
  } else {
    auto again =
        m_timers.insert({DeadlineAfter(now, entry.period), TimerEntry{false, entry.period, entry.task, m_timerSeq++}});
    if (index != m_timerIndex.end()) index->second = again;
  }
  m_timers.erase(first);
  return true;
}

template <class TASK>
void CSelectTracker_T<TASK>::RunDueTimers() {
  uint64_t limit;
  {
    std::lock_guard<CMutexLock> lock(m_timerLock);
    limit = m_timerSeq;
  }
  // Timers set while this batch runs (a periodic one re-armed with period 0
  // among them) wait for the next cycle, so one batch always ends.
  CRefObj<ITask> task;
  while (!m_stopped.load() && PeekTimeoutTask(task, limit)) {
    task->Done();
    task = nullptr;
  }
}

template <class TASK>
int CSelectTracker_T<TASK>::TimerWaitMs(int cap) {
  std::lock_guard<CMutexLock> lock(m_timerLock);
  if (m_timers.empty()) return cap;
  uint64_t deadline = m_timers.begin()->first;
  uint64_t now = TimerNow();
  if (deadline <= now) return 0;
  uint64_t left = deadline - now;
  return left < static_cast<uint64_t>(cap) ? static_cast<int>(left) : cap;
}

template <class TASK>
void CSelectTracker_T<TASK>::Watch(TASK task, uint64_t now, std::vector<TASK>& done) {
  if (task->timeout()) {
    done.push_back(std::move(task));
    return;
  }
  m_nextSweepMs = std::min(m_nextSweepMs, now + SweepDelayMs(task->timeleft()));
  const int fd = task->Socket();
  if (fd < 0) {
    CompleteWithError(std::move(task), done);
    return;
  }
  auto it = m_watched.find(fd);
  if (it != m_watched.end()) {
    // Armed again even for the same interests: that is how a number closed
    // and taken by another socket since shows.
    Watched& entry = it->second;
    const uint32_t what = entry.what | Interest(task);
    if (m_set.Arm(fd, entry.key, what) == WatchSet::Result::kOk) {
      entry.what = what;
      entry.tasks.push_back(std::move(task));
      return;
    }
    FailAll(it, done);  // the new task is watched afresh
  }
  Watched entry{(uint64_t{++m_generation} << 32) | static_cast<uint32_t>(fd), Interest(task), {}};
  WatchSet::Result result = m_set.Add(fd, entry.key, entry.what);
  // A registration of this very descriptor the set kept (its number was
  // closed while a duplicate lived, and it came back): take it over.
  if (result == WatchSet::Result::kExists) result = m_set.Arm(fd, entry.key, entry.what);
  switch (result) {
    case WatchSet::Result::kOk:
      entry.tasks.push_back(std::move(task));
      m_watched.emplace(fd, std::move(entry));
      break;
    case WatchSet::Result::kAlwaysReady:
      // A descriptor that cannot be waited on, which select reports ready.
      done.push_back(std::move(task));
      break;
    default:
      CompleteWithError(std::move(task), done);
      break;
  }
}

template <class TASK>
void CSelectTracker_T<TASK>::OnEvent(const WatchSet::Event& event, std::vector<TASK>& done) {
  auto it = m_watched.find(KeyDescriptor(event.key));
  // A registration left behind by a closed descriptor: one-shot, it is silent now.
  if (it == m_watched.end() || it->second.key != event.key) return;
  // The tasks the event completes move to the front, the others keep their order.
  std::vector<TASK>& tasks = it->second.tasks;
  const size_t ready = static_cast<size_t>(
      std::stable_partition(tasks.begin(), tasks.end(),
                            [&event](const TASK& task) {
                              return (event.what & (Interest(task) | WatchSet::kUrgent | WatchSet::kError)) != 0;
                            }) -
      tasks.begin());
  // An event of a registration whose number was closed since (a duplicate
  // kept the socket alive) is no readiness of the number's descriptor.
  if (!Settle(it, ready)) {
    FailAll(it, done);
    return;
  }
  for (size_t i = 0; i < ready; ++i) {
    if (event.what & WatchSet::kUrgent) {
      // select's exception condition: the task ends with the error code.
      CompleteWithError(std::move(tasks[i]), done);
    } else {
      // As select does, an error or hang-up counts as ready: the transfer
      // that follows meets the failure itself.
      done.push_back(std::move(tasks[i]));
    }
  }
  if (ready == tasks.size()) {
    m_watched.erase(it);
  } else {
    tasks.erase(tasks.begin(), tasks.begin() + static_cast<std::ptrdiff_t>(ready));
  }
}

template <class TASK>
unsigned long CSelectTracker_T<TASK>::Sweep(std::vector<TASK>& done) {
  unsigned long earliest = kInfiniteMs;
  for (auto it = m_watched.begin(); it != m_watched.end();) {
    auto next = std::next(it);
    std::vector<TASK>& tasks = it->second.tasks;
    const size_t expired = static_cast<size_t>(
        std::stable_partition(tasks.begin(), tasks.end(), [](const TASK& task) { return task->timeout(); }) -
        tasks.begin());
    // Re-armed also when nothing changed: the sweep's check that the
    // descriptor is still open.
    const bool open = Settle(it, expired);
    for (size_t i = 0; i < expired; ++i) done.push_back(std::move(tasks[i]));
    tasks.erase(tasks.begin(), tasks.begin() + static_cast<std::ptrdiff_t>(expired));
    if (!open || tasks.empty()) {
      FailAll(it, done);
    } else {
      for (auto& task : tasks) earliest = std::min(earliest, task->timeleft());
    }
    it = next;
  }
  return earliest;
}

template <class TASK>
bool CSelectTracker_T<TASK>::Settle(typename WatchedMap::iterator it, size_t first_waiting) {
  Watched& entry = it->second;
  uint32_t what = 0;
  for (size_t i = first_waiting; i < entry.tasks.size(); ++i) what |= Interest(entry.tasks[i]);
  if (what == 0) return m_set.Remove(it->first) == WatchSet::Result::kOk;
  if (m_set.Arm(it->first, entry.key, what) != WatchSet::Result::kOk) return false;
  entry.what = what;
  return true;
}

template <class TASK>
void CSelectTracker_T<TASK>::FailAll(typename WatchedMap::iterator it, std::vector<TASK>& done) {
  for (auto& task : it->second.tasks) CompleteWithError(std::move(task), done);
  m_watched.erase(it);
}

template <class TASK>
bool CSelectTracker_T<TASK>::GetComeleted(TASK& out) {
  if (m_stopped.load()) return false;
  {
    std::lock_guard<std::mutex> lock(m_queueLock);
    if (!m_completed.empty()) {
      out = std::move(m_completed.front());
      m_completed.pop_front();
      return true;
    }
  }

  RunDueTimers();
  if (m_stopped.load()) return false;

  std::vector<TASK> posted;
  {
    std::lock_guard<std::mutex> lock(m_queueLock);
    while (!m_pending.empty() && posted.size() < kMaxTasksPerCycle) {
      posted.push_back(std::move(m_pending.front()));
      m_pending.pop_front();
    }
  }
  // Tasks whose wait is over; a task whose own time-out has passed, or whose
  // descriptor cannot be watched, is among them without waiting.
  std::vector<TASK> done;
  int wait_cap = kReactorIdleWaitMs;
  {
    std::lock_guard<std::mutex> lock(m_watchLock);
    const uint64_t now = gettickcount();
    for (auto& task : posted) Watch(std::move(task), now, done);
    if (now >= m_nextSweepMs) m_nextSweepMs = now + SweepDelayMs(Sweep(done));
    if (!m_watched.empty()) wait_cap = static_cast<int>(m_nextSweepMs - now);
  }

  constexpr int kEventsPerWait = 64;
  WatchSet::Event events[kEventsPerWait];
  const int n = m_set.Wait(events, kEventsPerWait, done.empty() ? TimerWaitMs(wait_cap) : 0);
  if (n < 0) {
    // A failure of the wait itself; the work thread ends, as it would for select.
    const int err = errno;
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[reactor] wait failed with %d (%s)", err, std::strerror(err));
    return false;
  }
  bool woken = false;
  {
    std::lock_guard<std::mutex> lock(m_watchLock);
    for (int i = 0; i < n; ++i) {
      if (events[i].key == kWakeKey) {
        woken = true;
      } else {
        OnEvent(events[i], done);
      }
    }
  }
  if (woken) {
    // Each Signal is reported once (the descriptor needs no draining); a post
    // after this store signals again.
    m_wakePending.store(false);
    // Most wake-ups are posted work: run it before the socket tasks.
    RunDueTimers();
  }
  if (m_stopped.load()) return false;

  std::lock_guard<std::mutex> lock(m_queueLock);
  if (!m_open) return false;
  for (auto& t : done) m_completed.push_back(std::move(t));
  if (!m_completed.empty()) {
    out = std::move(m_completed.front());
    m_completed.pop_front();
  }
  return true;
}

template <class TRACKER>
CReactor_T<TRACKER>::~CReactor_T() {
  Stop();
}

template <class TRACKER>
bool CReactor_T<TRACKER>::Run(unsigned long threads) {
  std::lock_guard<std::mutex> lock(m_runLock);
  if (m_running.load()) return true;
  m_stopping.store(false);
  m_threadCount = threads;
  if (!this->OpenTracker()) return false;
  for (unsigned long i = 0; i < threads; ++i) {
    auto* thread = new CWorkThread(this);
    if (!thread->Run()) {
      delete thread;
      break;
    }
    m_threads.push_back(thread);
  }
  if (m_threads.empty()) {
    this->StopTracker();
    return false;
  }
  m_running.store(true);
  return true;
}

template <class TRACKER>
bool CReactor_T<TRACKER>::Stop() {
  if (this->OnWorkThread()) {
    // Joining the thread that is running this call cannot end; refuse.
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[reactor] Stop called from the reactor's own work thread");
    return false;
  }
  std::lock_guard<std::mutex> lock(m_runLock);
  if (!m_running.load()) return true;
  m_stopping.store(true);
  this->StopTracker();
  bool ok = true;
  for (CWorkThread* thread : m_threads) {
    if (!thread->Stop()) ok = false;
    delete thread;
  }
  m_threads.clear();
  m_running.store(false);
  return ok;
}

template <class TRACKER>
int CReactor_T<TRACKER>::DoWork() {
  this->EnterWorkThread();
  CTCPTask task;
  while (!m_stopping.load() && this->GetComeleted(task)) {
    if (task) {
      task->Done();
      task = CTCPTask();
    }
  }
  this->LeaveWorkThread();
  return 0;
}

template class CSelectTracker_T<CTCPTask>;
template class CReactor_T<CTCPSelectTaskTracker>;
