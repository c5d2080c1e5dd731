/*
 * Takes a snapshot of one display head into a single pixel buffer and reuses that buffer for every
 * later snapshot. snapshot checks the head against the display's current list before each capture,
 * and the accessors expose the last result.
 */
#include "service/desktop/dc_buffer.h"

#include "core/buffer/mem_buffer.h"

namespace velk {

DCBuffer::DCBuffer(quorv::platform::ScreenCapturer* capturer, size_t index, const quorv::platform::ScreenHead& head)
    : m_capturer(capturer), m_index(index), m_head(head), m_allocator(new CMemAlloctorEx<CMemBuffer>()) {}

bool DCBuffer::snapshot() {
  // An empty head or a missing capturer fails here, before the display is asked for anything.
  if (!m_capturer || m_head.width <= 0 || m_head.height <= 0) return false;
  // The head as the display has it now: it may have moved, been resized or gone.
  const std::vector<quorv::platform::ScreenHead> heads = m_capturer->Heads();
  // A vanished head or a changed size sets m_sizeChanged, and nothing in this class clears it, so
  // every later snapshot also fails on this check.
  if (m_index >= heads.size() || heads[m_index].width != m_head.width || heads[m_index].height != m_head.height) {
    m_sizeChanged = true;
    return false;
  }
  // Only the position is refreshed. Width and height are unchanged past the check above, so the
  // size computed below stays the same for every snapshot.
  m_head.left = heads[m_index].left;
  m_head.top = heads[m_index].top;
  // This is done in unsigned long so a large head does not overflow int. For example, 1920 × 1080
  // gives 1920 * 4 * 1080 = 8,294,400 bytes.
  const unsigned long size = static_cast<unsigned long>(m_head.width) * 4 * static_cast<unsigned long>(m_head.height);
  // The buffer is taken once and kept, which is valid only because the size cannot change without
  // the check above failing first.
  if (!m_bitmap) {
    m_bitmap = m_allocator->GetFreeBuffer(size);
    // A buffer smaller than asked for is dropped, so the next call asks the allocator again.
    if (!m_bitmap || m_bitmap->GetBufferSize() < size) {
      m_bitmap = nullptr;
      return false;
    }
  }
  // SetSize runs only after a capture succeeds, so a failed capture leaves the recorded size as it
  // was.
  if (!m_capturer->Capture(m_head, reinterpret_cast<uint8_t*>(m_bitmap->GetPointer()))) return false;
  m_bitmap->SetSize(size);
  return true;
}

bool DCBuffer::Update(tagRECT&) { return snapshot(); }

char* DCBuffer::GetPointer() { return m_bitmap ? m_bitmap->GetPointer() : nullptr; }

unsigned long DCBuffer::GetActualSize() { return m_bitmap ? m_bitmap->GetSize() : 0; }

}  // namespace velk
