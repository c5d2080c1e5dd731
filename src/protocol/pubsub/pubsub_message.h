// Datagrams of the pub/sub servers: the 24-byte big-endian head with its
// CRC-16, and the two body encodings (channel list, channel data).
// Free functions without shared state; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The head in host order. On the wire every field is big-endian.
struct _VELKMSG_HEAD {
  uint32_t magic = 0;
  uint32_t session = 0;
  int32_t sequence = 0;
  uint16_t type = 0;
  uint16_t version = 0;
  uint16_t word16 = 0;  // always 1 in what the client sends
  uint16_t argument = 0;
  uint16_t body_length = 0;  // body bytes including the text's NUL; 0 for none
  uint16_t checksum = 0;
};

// Name of a message type, "!!UNKNOWN MSG TYPE!!" for any other value.
const char* msg_type_to_string(int type);

// Builds a whole message into `out` (kPubSubMessageSize bytes, zero-filled
// first): magic, version, word 16, the given fields, the body and its NUL,
// and the checksum. `body` must be at most kPubSubMaxBodyText bytes.
// Answers the number of bytes to send (24 plus the body length).
size_t build_pubsub_message(uint8_t* out, uint32_t session, int32_t sequence, uint16_t type, uint16_t argument,
                            const std::string& body);

// Checks a received datagram: at least a head, the body within the
// datagram, the checksum right and a body of at most kPubSubMaxReceivedBody
// bytes. On success fills `head` (host order) and answers true; the body is
// the `head->body_length` bytes after the head. Magic and version are not
// checked.
bool parse_pubsub_message(const uint8_t* data, size_t size, _VELKMSG_HEAD* head);

// Channel list of one channel: count 1, the channel's length plus 1, its
// bytes and a NUL.
std::string encode_channel_list(const std::string& channel);
// Channel data: the channel's length plus 1, its bytes and a NUL, the data
// length and the data.
std::string encode_channel_data(const std::string& channel, const std::string& data);
// Reads channel data from a body of `length` bytes. The channel is the
// counted bytes as they stand, its NUL included. False when the body is
// shorter than its counts say.
bool decode_channel_data(const uint8_t* body, size_t length, std::string* channel, const uint8_t** data,
                         size_t* data_length);
