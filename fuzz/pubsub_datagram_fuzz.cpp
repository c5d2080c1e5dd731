// Fuzz target for the pub/sub datagram decoder: the head check of a received
// datagram (sizes, body bounds, CRC-16), then the channel data it carries.
// Whatever comes in, an accepted body lies inside the datagram, a decoded
// channel and its data lie inside that body, and a datagram built from what
// was decoded is accepted again with the same head fields.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "protocol/pubsub/pubsub_message.h"
#include "protocol/wire_constants.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  _VELKMSG_HEAD head;
  if (!parse_pubsub_message(data, size, &head)) return 0;
  if (quorv::kPubSubHeadSize + size_t{head.body_length} > size) std::abort();
  if (head.body_length > quorv::kPubSubMaxReceivedBody) std::abort();
  msg_type_to_string(head.type);

  const uint8_t* body = data + quorv::kPubSubHeadSize;
  std::string channel;
  const uint8_t* payload = nullptr;
  size_t payload_length = 0;
  if (decode_channel_data(body, head.body_length, &channel, &payload, &payload_length)) {
    if (payload < body || payload + payload_length > body + head.body_length) std::abort();
    if (channel.size() > head.body_length) std::abort();
  }

  // What the client would send with this head's fields is read back alike.
  std::string text(reinterpret_cast<const char*>(body), head.body_length);
  text = text.substr(0, text.find('\0'));
  if (text.size() > quorv::kPubSubMaxBodyText) return 0;
  uint8_t out[quorv::kPubSubMessageSize];
  size_t n = build_pubsub_message(out, head.session, head.sequence, head.type, head.argument, text);
  _VELKMSG_HEAD again;
  if (!parse_pubsub_message(out, n, &again) || again.session != head.session || again.sequence != head.sequence ||
      again.type != head.type || again.argument != head.argument)
    std::abort();
  return 0;
}
