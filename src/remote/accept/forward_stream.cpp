/*
 * Forwards each inner-stream notification to the handler installed on this decorator, naming this
 * stream as the source.
 */
#include "remote/accept/forward_stream.h"

namespace velk {

CForwardStream::CForwardStream(IBaseStream& inner) : CStreamInterfaceProxy(&inner) {}

bool CForwardStream::Handle(IBaseStream*, IBaseStream::NotifyType code, IBuffer* buffer, unsigned long count) {
  IBaseStream::IBaseHandler* next = Handler_impl();
  // With no handler installed the notification is dropped and reported as handled.
  return next ? next->Handle(this, code, buffer, count) : true;
}

}  // namespace velk
