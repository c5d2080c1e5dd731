#include "service/desktop/input_worker.h"

#include <poll.h>

#include <utility>

#include "core/base/deadline.h"
#include "core/base/reference.h"
#include "core/buffer/mem_alloctor.h"
#include "core/buffer/mem_buffer.h"
#include "service/desktop/input_simulator.h"

namespace quorv {

InputWorker::InputWorker(std::string display, int peer) : m_display(std::move(display)), m_peer(peer) {
  m_thread = std::thread([this] {
    CRefObj<CInputSimulator> simulator(new CInputSimulator(m_display));
    simulator->SetEnd([this] { return Ended(); });
    Loop(*simulator);
  });
}

InputWorker::~InputWorker() {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_ending = true;
    m_changed.notify_all();
  }
  m_thread.join();
}

bool InputWorker::Push(const char* message, size_t length) {
  Item item;
  item.message.assign(message, message + length);
  return Queue(std::move(item));
}

void InputWorker::SetDisplay(int16_t left, int16_t top, uint16_t width, uint16_t height) {
  Item item;
  item.left = left;
  item.top = top;
  item.width = width;
  item.height = height;
  Queue(std::move(item));
}

bool InputWorker::Queue(Item item) {
  std::unique_lock<std::mutex> hold(m_lock);
  m_changed.wait(hold, [&] {
    return m_ending || m_queue.empty() ||
           (m_queue.size() < kInputQueueMessages && m_bytes + item.message.size() <= kInputQueueBytes);
  });
  if (m_ending) return false;
  m_bytes += item.message.size();
  m_queue.push_back(std::move(item));
  m_changed.notify_all();
  return true;
}

void InputWorker::Loop(CInputSimulator& simulator) {
  CRefObj<IMemAlloctor> allocator(new CMemAlloctorEx<CMemBuffer>());
  Deadline drain = Deadline::Never();  // once ended: until when the queue is still carried out
  for (;;) {
    Item item;
    {
      std::unique_lock<std::mutex> hold(m_lock);
      m_changed.wait(hold, [&] { return m_ending || !m_queue.empty(); });
      // What the connection sent before it ended is still carried out, so a
      // click or a key's release sent last is not lost; a text among it ends
      // at its first look, typing nothing (its sender has gone).
      if (m_queue.empty()) return;
      // Bounded, so that a display that stopped answering (each wait on it
      // may take kXAnswerBoundMs) does not hold a stop: what is left then is
      // dropped.
      if (m_ending && drain.IsNever()) drain = Deadline::After(kInputDrainMs);
      if (drain.Passed()) return;
      item = std::move(m_queue.front());
      m_queue.pop_front();
      m_bytes -= item.message.size();
      m_changed.notify_all();  // room for the connection's next message
    }
    if (item.message.empty()) {
      simulator.SetDisplay(item.left, item.top, item.width, item.height);
      continue;
    }
    CRefObj<IBuffer> message = cpy2buf(allocator, item.message.data(), item.message.size());
    if (message) simulator.Render(message);
  }
}

bool InputWorker::Ended() {
  if (m_ending) return true;
  pollfd peer{m_peer, POLLRDHUP, 0};
  if (::poll(&peer, 1, 0) <= 0 || !(peer.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) return false;
  std::lock_guard<std::mutex> hold(m_lock);
  m_ending = true;
  m_changed.notify_all();  // a connection waiting for room gives up
  return true;
}

}  // namespace quorv
