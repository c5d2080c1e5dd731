// Pub/sub datagram codec: checks a received datagram must pass, and channel
// data whose counts point past the body.
#include "protocol/pubsub/pubsub_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "protocol/wire_constants.h"

namespace {

// Bitwise CRC-16/XMODEM (polynomial 0x1021, start 0), written apart from the
// table-driven code under test.
uint16_t XmodemCrc(const std::vector<uint8_t>& bytes) {
  uint16_t crc = 0;
  for (uint8_t b : bytes) {
    crc ^= static_cast<uint16_t>(b << 8);
    for (int i = 0; i < 8; ++i) crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

std::vector<uint8_t> Message(const std::string& body, uint16_t type = quorv::kPubSubData) {
  std::vector<uint8_t> m(quorv::kPubSubMessageSize);
  m.resize(build_pubsub_message(m.data(), 0x1234, 77, type, 0, body));
  return m;
}

TEST(PubSubMessageTest, HeadIsBigEndianWithChecksumOverHeadAndBody) {
  std::vector<uint8_t> m = Message("ab", quorv::kPubSubSubscribe);
  ASSERT_EQ(m.size(), 24u + 3u);
  EXPECT_EQ(std::string(m.begin(), m.begin() + 4), "klev");
  const uint8_t head[22] = {0x6B, 0x6C, 0x65, 0x76, 0, 0, 0x12, 0x34, 0, 0, 0, 77, 0, 3, 0, 1, 0, 1, 0, 0, 0, 3};
  EXPECT_EQ(std::memcmp(m.data(), head, sizeof head), 0);
  EXPECT_EQ(m[26], 0) << "the body's NUL is part of the message";
  // Bytes 22-23: the CRC over the head with that field zero, then the body.
  std::vector<uint8_t> zeroed = m;
  zeroed[22] = zeroed[23] = 0;
  uint16_t crc = XmodemCrc(zeroed);
  EXPECT_EQ(m[22], crc >> 8);
  EXPECT_EQ(m[23], crc & 0xFF);

  _VELKMSG_HEAD h;
  ASSERT_TRUE(parse_pubsub_message(m.data(), m.size(), &h));
  EXPECT_EQ(h.session, 0x1234u);
  EXPECT_EQ(h.sequence, 77);
  EXPECT_EQ(h.type, quorv::kPubSubSubscribe);
  EXPECT_EQ(h.body_length, 3);
  EXPECT_STREQ(msg_type_to_string(h.type), "MSG_COMMAND_SUBSCRIBE");
  EXPECT_STREQ(msg_type_to_string(2), "!!UNKNOWN MSG TYPE!!");
}

TEST(PubSubMessageTest, DamagedDatagramsAreRefused) {
  const std::vector<uint8_t> good = Message("payload");
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"shorter than a head", std::vector<uint8_t>(good.begin(), good.begin() + 23)});
  cases.push_back({"cut inside the body", std::vector<uint8_t>(good.begin(), good.end() - 1)});
  auto flipped = good;
  flipped[30] ^= 0x01;
  cases.push_back({"body bit flipped", flipped});
  auto bad_crc = good;
  bad_crc[23] ^= 0x80;
  cases.push_back({"checksum changed", bad_crc});
  // A body of 513 bytes with a correct checksum is still too long.
  std::vector<uint8_t> big(24 + 513);
  _VELKMSG_HEAD unused;
  {
    std::vector<uint8_t> tmp(quorv::kPubSubMessageSize);
    build_pubsub_message(tmp.data(), 0, 0, quorv::kPubSubData, 0, std::string());
    std::memcpy(big.data(), tmp.data(), 24);
    big[20] = 0x02;
    big[21] = 0x01;  // body length 513
    big[22] = big[23] = 0;
    uint16_t crc = XmodemCrc(big);
    big[22] = static_cast<uint8_t>(crc >> 8);
    big[23] = static_cast<uint8_t>(crc);
  }
  cases.push_back({"body above 512 bytes", big});

  for (const Case& c : cases) EXPECT_FALSE(parse_pubsub_message(c.bytes.data(), c.bytes.size(), &unused)) << c.what;
  EXPECT_TRUE(parse_pubsub_message(good.data(), good.size(), &unused));
  // Bytes after the body length are not part of the message.
  auto trailing = good;
  trailing.push_back(0xEE);
  EXPECT_TRUE(parse_pubsub_message(trailing.data(), trailing.size(), &unused));
}

TEST(PubSubMessageTest, ChannelDataCountsMustStayInsideTheBody) {
  std::string body = encode_channel_data("abc", "xyz");
  ASSERT_EQ(body.size(), 4u + 4u + 4u + 3u);
  std::string channel;
  const uint8_t* data = nullptr;
  size_t length = 0;
  const auto* b = reinterpret_cast<const uint8_t*>(body.data());
  ASSERT_TRUE(decode_channel_data(b, body.size(), &channel, &data, &length));
  EXPECT_EQ(channel, std::string("abc\0", 4));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), length), "xyz");

  auto be32 = [](uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  // 18 bytes: a channel count, 8 channel bytes, a data count, 2 data bytes.
  auto with_counts = [&](uint32_t n, uint32_t count) { return be32(n) + std::string(8, 'c') + be32(count) + "dd"; };
  struct Case {
    uint32_t n, count;
    bool ok;
  };
  const Case cases[] = {
      {8, 2, true},             // exactly fits
      {8, 3, false},            // data one byte too long
      {9, 0, false},            // channel reaches into the data count
      {0xFFFFFFFCu, 0, false},  // 4 + n + 4 wraps in 32 bits
      {8, 0xFFFFFFFFu, false},  // data length wraps in 32 bits
  };
  for (const Case& c : cases) {
    std::string s = with_counts(c.n, c.count);
    EXPECT_EQ(decode_channel_data(reinterpret_cast<const uint8_t*>(s.data()), s.size(), &channel, &data, &length), c.ok)
        << c.n << "/" << c.count;
  }
  EXPECT_FALSE(decode_channel_data(b, 3, &channel, &data, &length));
}

}  // namespace
