// CHandlerImpl (a handler slot) and CStreamInterfaceProxy, the base of every
// stream that wraps another stream (TLS, proxy connectors, keep-alive): its
// parts are those of the inner stream unless a wrapper replaces them.
// A wrapper typically replaces HandlerImpl, IOOperatorImpl and StatusImpl, so
// that user data, properties and the ownership token stay the innermost
// stream's. Thread-safety is that of the parts answered.
#pragma once

#include <atomic>

#include "core/stream/stream.h"

class CHandlerImpl : public IBaseStream::IHandlerImpl {
 public:
  IBaseStream::IBaseHandler* Handler_impl() const override { return m_handler.load(std::memory_order_acquire); }
  IBaseStream::IBaseHandler* Handler_impl(IBaseStream::IBaseHandler* handler) override {
    return m_handler.exchange(handler, std::memory_order_acq_rel);
  }

 private:
  std::atomic<IBaseStream::IBaseHandler*> m_handler{nullptr};  // not counted
};

class CStreamInterfaceProxy : public IBaseStream {
 public:
  // `inner` is not counted: the decorator machinery ties the two lives
  // together (the inner stream's property list holds the wrapper).
  explicit CStreamInterfaceProxy(IBaseStream* inner = nullptr) : m_inner(inner) {}

  IUserDataImpl* UserDataImpl() override { return m_inner ? m_inner->UserDataImpl() : nullptr; }
  IHandlerImpl* HandlerImpl() override { return m_inner ? m_inner->HandlerImpl() : nullptr; }
  IPropertyList* PropertyListImpl() override { return m_inner ? m_inner->PropertyListImpl() : nullptr; }
  IIOOperatorImpl* IOOperatorImpl() override { return m_inner ? m_inner->IOOperatorImpl() : nullptr; }
  IStatusImpl* StatusImpl() override { return m_inner ? m_inner->StatusImpl() : nullptr; }
  IThreadSafty* ThreadSaftyImpl() override { return m_inner ? m_inner->ThreadSaftyImpl() : nullptr; }
  bool ChangeThreadSaftyImpl(IThreadSafty* token) override {
    return m_inner ? m_inner->ChangeThreadSaftyImpl(token) : false;
  }

  IBaseStream* InnerStream() const { return m_inner; }

 protected:
  IBaseStream* m_inner;
};
