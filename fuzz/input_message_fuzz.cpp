// Fuzz target for the input messages a controlling peer sends (mouse, key,
// text), as the screen agent hands them to the input simulator. The events
// go to an injector that drops them, so only the parsing runs.
#include <cstdint>
#include <memory>
#include <string>

#include "core/buffer/mem_alloctor.h"
#include "platform/input_injector.h"
#include "service/desktop/input_simulator.h"

namespace {}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CRefObj<quorv::CInputSimulator> simulator(
      new quorv::CInputSimulator(std::make_unique<quorv::platform::NullInputInjector>()));
  // The first two bytes pick the display's size, so the scaling sees odd sizes too.
  if (size >= 2) {
    simulator->SetDisplay(static_cast<int16_t>(data[0] * 7), 0, static_cast<uint16_t>(data[0] * 251 + 1),
                          static_cast<uint16_t>(data[1] * 131));
    data += 2;
    size -= 2;
  }
  CRefObj<IBuffer> message = cpy2buf(data, static_cast<unsigned long>(size));
  if (message) simulator->Render(message);
  return 0;
}
