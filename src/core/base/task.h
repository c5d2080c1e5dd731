// Work items of a reactor: ITask (timers and posted work), ITimer (what sets
// them), ITCPTask (a one-shot wait for one socket), its queue element CTCPTask
// and ITCPTaskTracker (what watches socket tasks).
// Every Done runs on the reactor's work thread; the setters may be called
// from any thread, also from inside a Done.
#pragma once

#include "core/base/reference.h"
#include "core/base/thread_safty.h"

// A timer or posted work item. Whoever sets it as a timer hands the timer one
// reference; Done runs on the work thread when the timer is due.
class ITask : public virtual IReference {
 public:
  virtual void MarkedForDeletion() = 0;
  virtual void Done() = 0;
  virtual IThreadSafty* ThreadSaftyImpl() = 0;
};

class ITimer {
 public:
  virtual ~ITimer() = default;
  // Runs task->Done() on the work thread `ms` from now; with once false again
  // every `ms` (from the moment it ran) until killed. One timer per task: a
  // task that has one loses it. A time-out of 0xFFFFFFFF or more never fires.
  // The timer holds a reference to the task while it is set. Answers true.
  virtual bool SetTimer(ITask* task, unsigned long ms, bool once) = 0;
  // True when the task had a timer (it does not run again); false otherwise.
  // Does not wait for a Done that is already running.
  virtual bool KillTimer(ITask* task) = 0;
};

// The operation a socket task stands for. The reactor overwrites it with
// kTaskOpError when the descriptor reports an error condition.
enum SelectOp : int {
  eRead = 0,
  eWrite = 1,
  kTaskOpError = 2,
  kTaskOpAccept = 3,
  eConnect = 4,
};

// A one-shot wait for one socket: readable (write interest 0) or writable
// (1). Watched until ready, failed or timed out, then Done runs once and the
// task is dropped; a socket that must be watched again needs a new task.
class ITCPTask : public CReference {
 public:
  ITCPTask(int write_interest, int socket, int op) : m_write(write_interest), m_socket(socket), m_op(op) {}

  // The wait is over (ready, error or time-out); reads Op() and acts without
  // blocking for long: it holds up every other task of the reactor.
  virtual bool Done() = 0;
  // True once the task's own time-out has passed; cheap, asked every cycle.
  virtual bool timeout() = 0;
  // Milliseconds until the task's time-out, 0xFFFFFFFF for none.
  virtual unsigned long timeleft() = 0;

  int WriteInterest() const { return m_write; }
  int Socket() const { return m_socket; }
  int Op() const { return m_op; }
  // Only the reactor calls this, on the thread that watches the task.
  void SetOp(int op) { m_op = op; }

 private:
  int m_write;
  int m_socket;
  int m_op;
};

// Element of the reactor's socket queues; copying copies the reference.
class CTCPTask {
 public:
  CTCPTask() = default;
  explicit CTCPTask(ITCPTask* task) : m_task(task) {}
  ITCPTask* get() const { return m_task.get(); }
  ITCPTask* operator->() const { return m_task.get(); }
  explicit operator bool() const { return m_task.get() != nullptr; }

 private:
  CRefObj<ITCPTask> m_task;
};

class ITCPTaskTracker {
 public:
  virtual ~ITCPTaskTracker() = default;
  // Queues a socket task to be watched; false (the task is not taken) when
  // the tracker is not running.
  virtual bool AddTask(const CTCPTask& task) = 0;
};
