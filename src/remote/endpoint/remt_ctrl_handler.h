// CRemtCtrlHandler: the handler of the registration channel as the
// connection handlers see it: the forward tunnels it opened (connections to
// forward servers that carry controllers' virtual streams) and the removal
// of one of them when its acceptor reports it gone.
// Threading: tunnels are added on the registration channel's thread and
// erased on the tunnel's reactor thread; one lock guards the list and is
// never held while a tunnel is called.
#pragma once

#include <mutex>
#include <vector>

#include "core/base/reference.h"
#include "core/stream/stream.h"

class CRemtCtrlHandler : public CReference {
 public:
  CRemtCtrlHandler() = default;
  CRemtCtrlHandler(const CRemtCtrlHandler&) = delete;
  CRemtCtrlHandler& operator=(const CRemtCtrlHandler&) = delete;

  // Keeps a forward tunnel until it is erased.
  void AddStream(IBaseStream* tunnel);
  // Closes and forgets one tunnel; a stream not in the list is ignored.
  void EraseStream(IBaseStream* tunnel);
  size_t StreamCount();

 private:
  std::mutex m_lock;  // guards m_tunnels
  std::vector<CRefObj<IBaseStream>> m_tunnels;
};
