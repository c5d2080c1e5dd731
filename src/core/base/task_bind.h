// Task binders: function objects and member functions wrapped as ITask, so
// work can be posted to a reactor with SetTimer(ITaskBind(...), 0, true).
// A new binder has count 0; the timer that receives it takes the reference
// that keeps it alive until its Done has run. A bound object pointer is not
// referenced: its owner keeps it alive, or kills the timer before it goes.
#pragma once

#include <utility>

#include "core/base/reference.h"
#include "core/base/task.h"
#include "core/base/thread_safty.h"

// Base of the function-object tasks.
class CUnknownTask2 : public ITask, public CReference {
 public:
  long AddRef() override { return CReference::AddRef(); }
  long Release() override { return CReference::Release(); }
  void MarkedForDeletion() override {}
  void Done() override {}
  IThreadSafty* ThreadSaftyImpl() override { return &m_threadSafty; }

 private:
  IThreadSaftyImpl m_threadSafty;
};

// Calls f() in Done.
template <class F>
class Arg0TaskImpl : public CUnknownTask2 {
 public:
  explicit Arg0TaskImpl(F f) : m_f(std::move(f)) {}
  void Done() override { m_f(); }

 private:
  F m_f;
};

// Calls (object->*member)(argument) in Done; the argument is a copy.
template <class M, class T, class A>
class Arg1TaskImpl : public CUnknownTask2 {
 public:
  Arg1TaskImpl(M member, T* object, A argument) : m_object(object), m_member(member), m_arg(std::move(argument)) {}
  void Done() override { (m_object->*m_member)(m_arg); }

 private:
  T* m_object;
  M m_member;
  A m_arg;
};

// Calls (object->*member)() in Done and ignores a result. P is the object
// pointer type, M the member function pointer type.
template <class P, class M>
class ITaskImplEx : public ITask, public CReference {
 public:
  ITaskImplEx(P object, M member) : m_object(object), m_member(member) {}
  long AddRef() override { return CReference::AddRef(); }
  long Release() override { return CReference::Release(); }
  void MarkedForDeletion() override {}
  void Done() override { (void)((*m_object).*m_member)(); }
  IThreadSafty* ThreadSaftyImpl() override { return &m_threadSafty; }

 private:
  P m_object;
  M m_member;
  IThreadSaftyImpl m_threadSafty;
};

template <class F>
ITask* ITaskBind(F f) {
  return new Arg0TaskImpl<F>(std::move(f));
}

template <class M, class T, class A>
ITask* ITaskBind(M member, T* object, A argument) {
  return new Arg1TaskImpl<M, T, A>(member, object, std::move(argument));
}
