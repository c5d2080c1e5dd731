// StreamDecorator<T>: builds a handler or wrapping stream T over an inner
// stream, installs it as the inner stream's handler and ties its life to the
// inner stream's. The decorator (StreamDecorator_T<T, A...>::CHandler) is T
// joined with an aggregated count: the innermost stream's property list holds
// the decorator's own count; every outside reference to the decorator also
// holds the inner stream. No cycle: the chain lives exactly as long as the
// innermost stream.
// Installation runs on the caller's thread without a lock of its own; install
// a first handler before the stream can deliver anything.
#pragma once

#include <utility>

#include "core/base/agg_ref.h"
#include "core/base/reference.h"
#include "core/stream/stream.h"

// T needs a constructor T(IBaseStream& inner, A...) and IBaseStream::
// IBaseHandler as a public base. Where T declares AddRef/Release (through
// IBaseStream), the decorator's versions run: they count the decorator and
// the inner stream.
template <class T, class... A>
class StreamDecorator_T {
 public:
  // A T that is a stream brings a virtual IReference of its own beside the
  // aggregated count's; the decorator's AddRef/Release serve both, so the
  // second IReference base is never named.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winaccessible-base"
  class CHandler : public CAggRef_T<IReference>, public T {
   public:
    // Builds the decorator without installing it; only the holder calls it.
    explicit CHandler(IBaseStream& inner, A... args)
        : CAggRef_T<IReference>(static_cast<IReference*>(&inner)), T(inner, std::move(args)...) {}
    long AddRef() override { return CAggRef_T<IReference>::AddRef(); }
    long Release() override { return CAggRef_T<IReference>::Release(); }
  };
#pragma GCC diagnostic pop

  // Builds and installs the decorator; null inner builds nothing.
  explicit StreamDecorator_T(IBaseStream* inner, A... args) {
    if (!inner) return;
    CHandler* handler = new CHandler(*inner, std::move(args)...);
    m_decorator = handler;  // inner stream +1, decorator +1
    // The entry lands in the innermost stream's list: a wrapping inner
    // stream answers its own inner stream's property part.
    inner->AddProperty(handler->GetInternalRef());
    inner->Handler(static_cast<IBaseStream::IBaseHandler*>(static_cast<T*>(handler)));
  }

  T* get() const { return m_decorator.get(); }

 private:
  CRefObj<CHandler> m_decorator;
};

// Answers the installed decorator's T part, or null for a null inner stream.
// The answer is not a counted reference: the inner stream's property list
// holds the decorator. Take one through T's AddRef (CRefObj) to keep it; that
// also keeps the inner stream. The caller must hold a reference to `inner`
// during the call.
template <class T, class... A>
T* StreamDecorator(IBaseStream* inner, A... args) {
  if (!inner) return nullptr;
  StreamDecorator_T<T, A...> holder(inner, std::move(args)...);
  return holder.get();
}
