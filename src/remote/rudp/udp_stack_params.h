// Timers and caps of the reliable-UDP engine, with the values it ships with.
// Tests and owners change them before Open.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorv::rudp {

struct UdpStackParams {
  uint32_t keepalive_ms = 30000;       // connecting side's UDP_KEEPALIVE interval
  uint32_t liveness_check_ms = 18000;  // how often a connection looks at its last receive time
  uint32_t liveness_limit_ms = 91000;  // silence that ends a connection
  uint32_t handshake_delay_ms = 50;    // resend base until the handshake answer
  uint32_t min_delay_ms = 10;          // least resend base after it
  uint32_t resend_limit = 31;          // the firing with this count gives up (33 sends in all)
  // Caps against floods and reflection. A request over a half-open cap
  // takes the place of the oldest half-open connection (of its address, or
  // of the table) once that one is `half_open_replace_after_ms` old: a flood
  // can delay a handshake, never lock an address out.
  uint32_t half_open_per_address = 8;
  uint32_t half_open_per_stack = 256;
  uint32_t half_open_replace_after_ms = 1000;
  uint32_t connections_per_address = 256;
  uint32_t answer_factor = 3;                // answer bytes per received byte, per connection
  // Bytes of big messages being received, per stack, counted in pages as
  // parts arrive; a reception with no new part for `reassembly_stall_ms`
  // is dropped and its memory freed.
  uint64_t reassembly_budget = 64ull << 20;
  uint32_t reassembly_stall_ms = 5000;
  uint32_t datagrams_per_pass = 256;         // reads before the thread looks at its timers again
  int socket_buffer_bytes = 4 << 20;         // asked for both directions (forced when allowed)
};

}  // namespace quorv::rudp
