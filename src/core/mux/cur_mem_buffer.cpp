/*
 * Builds the multiplexer's frame buffers and ties each one to the tunnel write it carries.
 * SetOrigin is where a buffer takes a tunnel's internal reference, and the destructor gives that
 * reference back.
 */
#include "core/mux/cur_mem_buffer.h"

#include "core/mux/multiplex_logic_stream.h"

CRefObj<IMemAlloctor> g_pCurAlloctor(new CMemAlloctorEx<CCurMemBuffer>());

CCurMemBuffer::CCurMemBuffer(IMemAlloctor* allocator, void* data, unsigned long capacity)
    : CMemBuffer(allocator, data, capacity) {}

CCurMemBuffer::CCurMemBuffer(void* data, unsigned long length, IMemAlloctor* allocator, CMultiplexLogicStream* tunnel,
                             IBuffer* parent)
    : CMemBuffer(allocator, data, length) {
  SetSize(length);
  SetOrigin(tunnel, parent, length);
}

CCurMemBuffer::~CCurMemBuffer() {
  if (m_pTunnel) m_pTunnel->InternalRelease();
  m_pParent = nullptr;
}

void CCurMemBuffer::SetOrigin(CMultiplexLogicStream* tunnel, IBuffer* parent, unsigned long length) {
  // The new reference is taken before the old one is dropped, so setting the same tunnel again
  // never lets its count reach zero.
  if (tunnel) tunnel->InternalAddRef();
  if (m_pTunnel) m_pTunnel->InternalRelease();
  m_pTunnel = tunnel;
  m_pParent = parent;
  m_ulLength = length;
}
