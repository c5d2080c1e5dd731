// CCurMemBuffer: the multiplexer's frame buffer. Besides the heap buffer it
// records which tunnel wrote it and the caller's buffer and count, so that
// the carrier's write completion can be reported to the tunnel as the
// caller's own. It either owns its memory (from g_pCurAlloctor) or views the
// memory of the caller's buffer (gather writes).
// Counts are atomic; a buffer's fields are set once by the writing thread
// before it is queued on the carrier.
#pragma once

#include "core/base/reference.h"
#include "core/buffer/buffer.h"
#include "core/buffer/mem_alloctor.h"
#include "core/buffer/mem_buffer.h"

class CMultiplexLogicStream;

class CCurMemBuffer : public CMemBuffer {
 public:
  // What CMemAlloctorEx builds: memory of its own, no tunnel yet.
  CCurMemBuffer(IMemAlloctor* allocator, void* data, unsigned long capacity);
  // A view of `length` bytes at `data`, the memory of `parent` (referenced).
  CCurMemBuffer(void* data, unsigned long length, IMemAlloctor* allocator, CMultiplexLogicStream* tunnel,
                IBuffer* parent);
  // Gives up the tunnel's internal reference, then the parent.
  ~CCurMemBuffer() override;

  // Records the write this frame carries: `tunnel` (internally referenced),
  // the caller's buffer (referenced) and the count given to Write.
  void SetOrigin(CMultiplexLogicStream* tunnel, IBuffer* parent, unsigned long length);

  CMultiplexLogicStream* Tunnel() const { return m_pTunnel; }
  IBuffer* Parent() const { return m_pParent.get(); }
  unsigned long Length() const { return m_ulLength; }

 private:
  unsigned long m_ulLength = 0;
  CRefObj<IBuffer> m_pParent;
  CMultiplexLogicStream* m_pTunnel = nullptr;  // one internal reference while set
};

// Hands out frame buffers with memory of their own; no size limit. Exists
// from before the main procedure until process exit.
extern CRefObj<IMemAlloctor> g_pCurAlloctor;
