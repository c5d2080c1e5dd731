#include "core/reactor/reactor.h"

#include <poll.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <unordered_map>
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
void CSelectTracker_T<TASK>::OpenTracker() {
  std::lock_guard<std::mutex> lock(m_queueLock);
  m_stopped.store(false);
  m_open = true;
}

template <class TASK>
void CSelectTracker_T<TASK>::StopTracker() {
  std::deque<TASK> pending, completed;
  TimerList timers;
  m_stopped.store(true);
  {
    std::lock_guard<std::mutex> lock(m_queueLock);
    m_open = false;
    pending.swap(m_pending);
    completed.swap(m_completed);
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
  // One signal per cycle is enough; the work thread clears the flag after it
  // drained the descriptor and before it looks at the queues again.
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

  // Gather the pending socket tasks. A task whose own time-out has passed, or
  // whose descriptor cannot be watched, is completed without waiting.
  std::vector<TASK> watched;
  std::vector<TASK> done;
  {
    std::lock_guard<std::mutex> lock(m_queueLock);
    while (!m_pending.empty() && watched.size() + done.size() < kMaxTasksPerCycle) {
      watched.push_back(std::move(m_pending.front()));
      m_pending.pop_front();
    }
  }
  std::vector<TASK> keep;
  keep.reserve(watched.size());
  for (auto& task : watched) {
    if (task->timeout()) {
      done.push_back(std::move(task));
    } else if (task->Socket() < 0) {
      task->SetOp(kTaskOpError);
      done.push_back(std::move(task));
    } else {
      keep.push_back(std::move(task));
    }
  }
  watched.swap(keep);

  // One pollfd per descriptor (a stream may wait to read and to write at
  // once); slot 0 is the wake-up descriptor.
  std::vector<pollfd> fds;
  std::vector<size_t> slot(watched.size());
  fds.push_back(pollfd{m_wake.fd(), POLLIN, 0});
  {
    std::unordered_map<int, size_t> by_fd;
    for (size_t i = 0; i < watched.size(); ++i) {
      int fd = watched[i]->Socket();
      auto [it, added] = by_fd.emplace(fd, fds.size());
      if (added) fds.push_back(pollfd{fd, 0, 0});
      slot[i] = it->second;
      fds[slot[i]].events |= static_cast<short>((watched[i]->WriteInterest() ? POLLOUT : POLLIN) | POLLPRI);
    }
  }

  int wait_ms = 0;
  if (done.empty()) wait_ms = TimerWaitMs(watched.empty() ? kReactorIdleWaitMs : kReactorCycleMs);
  int n = ::poll(fds.data(), fds.size(), wait_ms);
  int err = errno;
  if (fds[0].revents & POLLIN) {
    m_wake.Drain();
    m_wakePending.store(false);
    // Most wake-ups are posted work: run it before sorting the sockets.
    RunDueTimers();
  }

  if (n < 0 && err != EINTR) {
    // poll reports bad descriptors per slot (POLLNVAL), so this is a failure
    // of the call itself; the work thread ends, as it would for select.
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[reactor] poll failed with %d (%s)", err, std::strerror(err));
    return false;
  }
  if (m_stopped.load()) return false;

  // Sort: ready or failed tasks complete, the others go back to pending.
  std::vector<TASK> again;
  for (size_t i = 0; i < watched.size(); ++i) {
    short revents = n > 0 ? fds[slot[i]].revents : 0;
    short ready = watched[i]->WriteInterest() ? POLLOUT : POLLIN;
    if (revents & (POLLNVAL | POLLPRI)) {
      // An exception condition, or a descriptor closed while it was watched:
      // only this task completes, with the error code; it is never watched
      // again under a number that may meanwhile belong to another socket.
      watched[i]->SetOp(kTaskOpError);
      done.push_back(std::move(watched[i]));
    } else if (revents & (ready | POLLERR | POLLHUP)) {
      // As select does, an error or hang-up counts as ready: the transfer
      // that follows meets the failure itself.
      done.push_back(std::move(watched[i]));
    } else {
      again.push_back(std::move(watched[i]));
    }
  }

  std::lock_guard<std::mutex> lock(m_queueLock);
  if (!m_open) return false;
  for (auto& t : again) m_pending.push_back(std::move(t));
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
  this->OpenTracker();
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
