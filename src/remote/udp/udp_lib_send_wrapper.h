// IUDPLibSendWrapper: what a reliable-UDP stream sends through (the UDP
// wrapper that owns its connection). Operations may be called from any
// thread; none is called with the stream's own lock held.
#pragma once

#include "core/base/reference.h"

class CUDPLibStream;

class IUDPLibSendWrapper {
 public:
  virtual ~IUDPLibSendWrapper() = default;
  // Hands `len` bytes at `buf` (not empty) to the engine on the stream's
  // connection: without acknowledgement, or acknowledged. The bytes must
  // stay put until the engine reports them done (the stream's PopData).
  // False when the engine refused them.
  virtual bool UDPLibSendNoAck(CRefObj<CUDPLibStream> stream, const void* buf, unsigned len) = 0;
  virtual bool UDPLibSend(CRefObj<CUDPLibStream> stream, const void* buf, unsigned len) = 0;
  // Closes the stream's connection.
  virtual void UDPLibDisconnect(CRefObj<CUDPLibStream> stream) = 0;
  // Big-message progress and byte totals of the stream's connection.
  virtual bool LastRecvState(CRefObj<CUDPLibStream> stream, unsigned long& received, unsigned long& total) = 0;
  virtual bool GetTotalTraffic(CRefObj<CUDPLibStream> stream, unsigned long long& received,
                               unsigned long long& sent) = 0;
};
