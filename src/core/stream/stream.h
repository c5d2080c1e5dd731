// IBaseStream: the asynchronous byte stream of the reactor-driven
// conversations, with its nested types (notification codes, stream types,
// the gather-write element, the handler interface, the initialisation hook)
// and the part interfaces behind which every stream keeps its state.
// The public operations are implemented once, here, as forwarders to the
// parts; an implementation supplies parts. Thread-safety is the parts'
// business: CBaseStream's requests and Disconnect may come from any thread.
#pragma once

#include <cstdint>

#include "core/base/reference.h"
#include "core/base/thread_safty.h"
#include "core/buffer/buffer.h"

// The objects attached to a stream (its decorators); holds one reference to
// each.
class IPropertyList {
 public:
  virtual ~IPropertyList() = default;
  virtual bool AddProperty(IReference* item) = 0;
  virtual bool DelProperty(IReference* item) = 0;
  virtual bool DeleteAll() = 0;
};

class IBaseStream : public virtual IReference {
 public:
  // How a stream reports to its handler: Handle(stream, code, buffer, count).
  enum NotifyType : int32_t {
    client_connect = 0,     // the connection is up; no buffer
    client_disconnect = 1,  // the stream was closed; delivered once; no buffer
    read_tranf = 2,         // a piece of a read arrived; the request's buffer, bytes in the piece
    write_tranf = 3,        // a piece of a write item was sent; the item's buffer, bytes in the piece
    read_completed = 4,     // a read is complete; its buffer, the requested size
    write_completed = 5,    // a write item is sent; its buffer, its size
    peek_tranf = 6,         // a peek is complete; its buffer, bytes peeked
  };

  enum StreamType : int32_t {
    accepted = 0,    // the accepted side of a connection
    connecting = 1,  // the connecting side
    untyped = 2,     // answered by a stream without a status part
  };

  // One element of a gather write: the first `size` bytes of `buffer`. The
  // stream takes its own reference to each buffer; the array stays the
  // caller's.
  struct _WRITE_BUF {
    IBuffer* buffer;
    uint32_t size;
  };

  // Receiver of a stream's notifications. Not reference counted: whoever
  // installs a handler keeps it alive (normally the decorator machinery).
  // Override the Handle with the byte count to see counts, or the one with
  // counted references to work with those. The answer is not consulted.
  class IBaseHandler {
   public:
    virtual bool Handle(CRefObj<IBaseStream> stream, NotifyType code, CRefObj<IBuffer> buffer);
    virtual bool Handle(IBaseStream* stream, NotifyType code, IBuffer* buffer, unsigned long count);
    virtual ~IBaseHandler() = default;
  };

  // Called by code that creates a stream on a caller's behalf, before the
  // stream is started, so the caller installs its handler before the first
  // notification can arrive.
  class IInitHook {
   public:
    virtual ~IInitHook() = default;
    virtual void OnInitialize(IBaseStream* stream) = 0;
  };

  // Parts. A part lives inside its stream and is not counted.
  class IUserDataImpl {
   public:
    virtual ~IUserDataImpl() = default;
    virtual void* SetUserData_impl(void* data) = 0;  // answers the previous value
    virtual void* GetUserData_impl() const = 0;
  };

  class IHandlerImpl {
   public:
    virtual ~IHandlerImpl() = default;
    virtual IBaseHandler* Handler_impl() const = 0;
    virtual IBaseHandler* Handler_impl(IBaseHandler* handler) = 0;  // answers the previous one
  };

  class IIOOperatorImpl {
   public:
    virtual ~IIOOperatorImpl() = default;
    virtual int Write_impl(_WRITE_BUF* items, unsigned long count, unsigned long ms) = 0;
    virtual int Read_impl(IBuffer* buffer, unsigned long size, unsigned long ms) = 0;
    virtual int Peek_impl(IBuffer* buffer, unsigned long size, unsigned long ms) = 0;
    virtual int Write_impl(IBuffer* buffer, unsigned long size, unsigned long ms) = 0;
    virtual bool Disconnect_impl(int code) = 0;
  };

  class IStatusImpl {
   public:
    virtual ~IStatusImpl() = default;
    virtual bool IsConnect_impl() const = 0;
    virtual bool IsClosed_impl() const = 0;
    virtual StreamType GetStreamType_impl() const = 0;
    virtual const char* GetStreamName_impl() const = 0;
    virtual const char* GetPeerName_impl() const = 0;
    virtual bool HadConnected_impl() const = 0;
  };

  // Requests. -1 when the stream is not connected (nothing is queued);
  // otherwise the request is queued and the answer is the number of bytes the
  // calling thread itself moved. Completion is reported by notifications.
  // `ms` bounds the whole request from the moment it is queued;
  // 0xFFFFFFFF (or more) means no limit.
  virtual int Write(_WRITE_BUF* items, unsigned long count, unsigned long ms);
  // A null buffer queues a close marker: the stream closes once every
  // earlier write is sent.
  virtual int Write(IBuffer* buffer, unsigned long size, unsigned long ms);
  // Appends exactly `size` bytes after the buffer's contents (it needs that
  // much free space); a null buffer makes the stream take one.
  virtual int Read(IBuffer* buffer, unsigned long size, unsigned long ms);
  // As Read, but completes with the first bytes available (1 to size) and
  // leaves them in the source.
  virtual int Peek(IBuffer* buffer, unsigned long size, unsigned long ms);
  // True only for the call that closed the stream.
  virtual bool Disconnect(int code);
  virtual void* SetUserData(void* data);
  virtual void* GetUserData() const;
  virtual bool IsConnect() const;
  virtual bool IsClosed() const;
  virtual bool HadConnected() const;
  virtual StreamType GetStreamType() const;
  // NUL-terminated texts owned by the stream ("ip:port"; empty when unknown).
  virtual const char* GetStreamName() const;
  virtual const char* GetPeerName() const;
  virtual bool AddProperty(IReference* item);
  virtual bool DelProperty(IReference* item);
  virtual bool DeleteAll();
  virtual IBaseHandler* Handler() const;
  // Installs a handler; answers the previous one.
  virtual IBaseHandler* Handler(IBaseHandler* handler);

  // Part accessors; a null part makes the forwarder answer a fixed default.
  virtual IUserDataImpl* UserDataImpl() = 0;
  virtual IHandlerImpl* HandlerImpl() = 0;
  virtual IPropertyList* PropertyListImpl() = 0;
  virtual IIOOperatorImpl* IOOperatorImpl() = 0;
  virtual IStatusImpl* StatusImpl() = 0;
  virtual IThreadSafty* ThreadSaftyImpl() = 0;
  virtual bool ChangeThreadSaftyImpl(IThreadSafty* token) = 0;

 private:
  IBaseStream* Self() const { return const_cast<IBaseStream*>(this); }
};
