/*
 * IBaseStream's public calls are thin forwarders: each asks the stream for the part that
 * implements it (I/O, user data, status, property list or handler) and delegates, answering a
 * neutral value when that part is null: 0 for I/O, false, nullptr, an empty name or untyped.
 */
#include "core/stream/stream.h"

// The reference-counted form is the fallback: a handler that overrides nothing handles no
// notification and answers false.
bool IBaseStream::IBaseHandler::Handle(CRefObj<IBaseStream>, NotifyType, CRefObj<IBuffer>) { return false; }

bool IBaseStream::IBaseHandler::Handle(IBaseStream* stream, NotifyType code, IBuffer* buffer, unsigned long) {
  // The raw-pointer form wraps both pointers in CRefObj and drops the length, so a handler
  // overriding only the reference-counted form still sees every notification.
  return Handle(CRefObj<IBaseStream>(stream), code, CRefObj<IBuffer>(buffer));
}

int IBaseStream::Write(_WRITE_BUF* items, unsigned long count, unsigned long ms) {
  IIOOperatorImpl* io = IOOperatorImpl();
  // A stream without an I/O part writes nothing and answers 0.
  return io ? io->Write_impl(items, count, ms) : 0;
}

int IBaseStream::Write(IBuffer* buffer, unsigned long size, unsigned long ms) {
  IIOOperatorImpl* io = IOOperatorImpl();
  return io ? io->Write_impl(buffer, size, ms) : 0;
}

int IBaseStream::Read(IBuffer* buffer, unsigned long size, unsigned long ms) {
  IIOOperatorImpl* io = IOOperatorImpl();
  return io ? io->Read_impl(buffer, size, ms) : 0;
}

int IBaseStream::Peek(IBuffer* buffer, unsigned long size, unsigned long ms) {
  IIOOperatorImpl* io = IOOperatorImpl();
  return io ? io->Peek_impl(buffer, size, ms) : 0;
}

bool IBaseStream::Disconnect(int code) {
  IIOOperatorImpl* io = IOOperatorImpl();
  // Without an I/O part there is nothing to close, so the answer is false.
  return io ? io->Disconnect_impl(code) : false;
}

void* IBaseStream::SetUserData(void* data) {
  IUserDataImpl* part = UserDataImpl();
  return part ? part->SetUserData_impl(data) : nullptr;
}

void* IBaseStream::GetUserData() const {
  IUserDataImpl* part = Self()->UserDataImpl();
  return part ? part->GetUserData_impl() : nullptr;
}

bool IBaseStream::IsConnect() const {
  IStatusImpl* part = Self()->StatusImpl();
  return part ? part->IsConnect_impl() : false;
}

bool IBaseStream::IsClosed() const {
  IStatusImpl* part = Self()->StatusImpl();
  return part ? part->IsClosed_impl() : false;
}

bool IBaseStream::HadConnected() const {
  IStatusImpl* part = Self()->StatusImpl();
  return part ? part->HadConnected_impl() : false;
}

IBaseStream::StreamType IBaseStream::GetStreamType() const {
  IStatusImpl* part = Self()->StatusImpl();
  // untyped is the type of a stream without a status part.
  return part ? part->GetStreamType_impl() : untyped;
}

const char* IBaseStream::GetStreamName() const {
  IStatusImpl* part = Self()->StatusImpl();
  return part ? part->GetStreamName_impl() : "";
}

const char* IBaseStream::GetPeerName() const {
  IStatusImpl* part = Self()->StatusImpl();
  return part ? part->GetPeerName_impl() : "";
}

bool IBaseStream::AddProperty(IReference* item) {
  IPropertyList* part = PropertyListImpl();
  return part ? part->AddProperty(item) : false;
}

bool IBaseStream::DelProperty(IReference* item) {
  IPropertyList* part = PropertyListImpl();
  return part ? part->DelProperty(item) : false;
}

bool IBaseStream::DeleteAll() {
  IPropertyList* part = PropertyListImpl();
  return part ? part->DeleteAll() : false;
}

IBaseStream::IBaseHandler* IBaseStream::Handler() const {
  IHandlerImpl* part = Self()->HandlerImpl();
  // The getter answers null with no handler part; the setter answers whatever Handler_impl returns
  // for the new handler.
  return part ? part->Handler_impl() : nullptr;
}

IBaseStream::IBaseHandler* IBaseStream::Handler(IBaseHandler* handler) {
  IHandlerImpl* part = HandlerImpl();
  return part ? part->Handler_impl(handler) : nullptr;
}
