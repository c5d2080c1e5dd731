// IStreamInfoImpl: how a stream may report its traffic to the plugin that
// reads it. Not counted: the reporting stream outlives every caller.
#pragma once

#include <cstdint>

class IStreamInfoImpl {
 public:
  virtual uint64_t get_TotalRecv() = 0;
  virtual uint64_t get_TotalSend() = 0;
  virtual float get_CurrnetPacketPercent() = 0;
  // Only meaningful over a direct channel; false when there is nothing to say.
  virtual bool GetP2PInfo(unsigned long& first, unsigned long& second) = 0;
  virtual ~IStreamInfoImpl() = default;
};
