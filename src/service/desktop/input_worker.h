// InputWorker: carries out one screen-agent connection's input on a thread of
// its own, in the order it came. The connection hands each INPUT over and
// answers it at once, so a long text (a paste of minutes) holds neither the
// service's wait for the answer nor the frames that share the connection; the
// connection's later input is typed after it, in order. The queue is bounded:
// while it is full, handing over waits for room (nothing is dropped).
// A text ends with its connection: between turns it looks whether the peer
// has closed (a poll, reading nothing) or the worker is being ended, which is
// also how a stop reaches it (CIpcServer::Stop shuts the connections' sockets
// down, and the connection's end ends the worker). The key and pointer input
// the connection sent before it ended is still carried out (a click or a
// key's release sent last is not lost); a queued text ends at its first look.
// The simulator, and with it the display connection, lives and dies on the
// worker's thread: the injectors are bound to the thread that opened them.
// Threading: the owner's calls come from the connection's thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorv {

class CInputSimulator;

// What the queue holds at most (one message of any size is always taken).
constexpr size_t kInputQueueMessages = 64;
constexpr size_t kInputQueueBytes = 4u << 20;
// How long, once the connection ended, what it queued is still carried out.
constexpr uint64_t kInputDrainMs = 1000;

class InputWorker {
 public:
  // `display`: the X display to drive (empty: $DISPLAY); `peer`: the
  // connection's socket, which outlives the worker.
  InputWorker(std::string display, int peer);
  // Ends the text in hand at its next look, carries out the key and pointer
  // input still queued for up to kInputDrainMs (a queued text ends at its
  // first look), and waits until the thread (and its display connection)
  // has ended.
  ~InputWorker();
  InputWorker(const InputWorker&) = delete;
  InputWorker& operator=(const InputWorker&) = delete;

  // Queues one input message (head and body, copied); waits while the queue
  // is full. False once the worker ends (the peer closed).
  bool Push(const char* message, size_t length);
  // The selected display, for the pointer positions of the input queued after.
  void SetDisplay(int16_t left, int16_t top, uint16_t width, uint16_t height);

 private:
  struct Item {
    std::vector<char> message;  // empty: a display selection
    int16_t left = 0, top = 0;
    uint16_t width = 0, height = 0;
  };

  bool Queue(Item item);
  void Loop(CInputSimulator& simulator);
  // Whether the input should end: the worker is being ended or the peer
  // closed (which then ends the worker too).
  bool Ended();

  const std::string m_display;
  const int m_peer;
  std::mutex m_lock;  // guards the queue
  std::condition_variable m_changed;
  std::deque<Item> m_queue;
  size_t m_bytes = 0;  // of the messages queued
  std::atomic<bool> m_ending{false};
  std::thread m_thread;
};

}  // namespace quorv
