// The key-exchange classes against openssl: CUdpAes against "openssl enc
// -aes-256-ecb" (padding, odd paddings on decryption), CUdpRsa's PEM read by
// "openssl pkey" and its PKCS#1 v1.5 operations against "openssl pkeyutl" both
// ways; and the small pieces of the datagram: the part bitmap, the key order
// and the check that refuses a damaged datagram.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "remote/rudp/bigbit.h"
#include "remote/rudp/udp_aes.h"
#include "remote/rudp/udp_datagram.h"
#include "remote/rudp/udp_rsa.h"
#include "support/child_process.h"
#include "support/python_oracle.h"
#include "support/temp_dir.h"

namespace {

using quorv::test::have_program;
using quorv::test::read_file;
using quorv::test::run_program;
using quorv::test::TempDir;
using quorv::test::to_hex;
using quorv::test::write_file;

// The AES-256 key, 32 raw bytes; OpenSsl hands the same bytes to openssl as hex through -K, so
// both sides encrypt with one key.
const std::string kKey = "0123456789abcdef0123456789ABCDEF";  // 32 bytes

// Runs one crypt call and returns its output as a string, or an empty string when crypt returns 0
// or less; `out` starts null because crypt refuses a non-null *out.
std::string Crypt(CUdpAes& aes, const std::string& in, bool encrypt) {
  char* out = nullptr;
  int n = aes.crypt(in.data(), int(in.size()), &out, encrypt, nullptr);
  std::string result = n > 0 ? std::string(out, size_t(n)) : std::string();
  // Deleting a null pointer does nothing, so this is harmless when a failed call left `out` null.
  delete[] out;
  return result;
}

// openssl enc over `in`; "<exit N>" when it fails.
std::string OpenSsl(const TempDir& dir, const std::string& in, const std::vector<std::string>& flags) {
  // openssl reads the input from a file and writes to another in the same temporary directory; the
  // flags, such as -nopad, go after the fixed arguments.
  write_file(dir.file("in"), in);
  std::vector<std::string> argv = {"openssl", "enc",          "-aes-256-ecb", "-K",           to_hex(kKey),
                                   "-in",     dir.file("in"), "-out",         dir.file("out")};
  argv.insert(argv.end(), flags.begin(), flags.end());
  std::string status = run_program(argv);
  // A status that begins with "<" marks a failed run and is returned in place of the output.
  if (status.rfind("<", 0) == 0) return status;
  return read_file(dir.file("out"));
}

class UdpCryptoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test in this fixture compares against openssl, so without the program it is skipped
    // rather than failed.
    if (!have_program("openssl")) GTEST_SKIP() << "openssl is not installed";
  }
  TempDir dir_;
};

TEST_F(UdpCryptoTest, AesMatchesOpensslForEveryPaddingLength) {
  CUdpAes aes(false);
  aes.set_key_(kKey.data(), int(kKey.size()));
  std::vector<size_t> lengths;
  // Lengths 1 to 48 cover every padding count from 1 to 16 three times; 1358 is added as a longer
  // case.
  for (size_t n = 1; n <= 48; ++n) lengths.push_back(n);
  lengths.push_back(1358);
  for (size_t n : lengths) {
    std::string plain;
    // The byte pattern depends on both i and n, so inputs of different lengths do not share
    // prefixes.
    for (size_t i = 0; i < n; ++i) plain.push_back(char(i * 13 + n));
    std::string ours = Crypt(aes, plain, true);
    // Padding always adds 1 to 16 bytes: 15 bytes become 16, 16 become 32, and 1358 becomes (84 +
    // 1) * 16 = 1360.
    EXPECT_EQ(ours.size(), (n / 16 + 1) * 16) << n;
    EXPECT_EQ(to_hex(ours), to_hex(OpenSsl(dir_, plain, {}))) << n;
    // Decrypting our own output must strip the padding and give back the exact plain text.
    EXPECT_EQ(Crypt(aes, ours, false), plain) << n;
  }
}

// A decrypted last block whose tail is not valid padding is returned whole instead of being cut.
TEST_F(UdpCryptoTest, AesKeepsEveryByteWhenThePaddingIsNotOne) {
  CUdpAes aes(false);
  aes.set_key_(kKey.data(), int(kKey.size()));
  const std::string body(30, 'b');
  const std::vector<std::string> tails = {
      std::string(1, '\0') + std::string(1, '\0'),      // last byte 0
      std::string(1, '\x11') + std::string(1, '\x11'),  // 17
      std::string(1, '\x03') + std::string(1, '\x02'),  // says 2, the byte before is not 2
  };
  for (const std::string& tail : tails) {
    std::string plain = body + tail;  // 32 bytes, whole blocks, sent without padding
    // With -nopad, openssl encrypts the 32 bytes as exactly two blocks with nothing added, so any
    // "padding" seen on decryption is really data.
    std::string cipher = OpenSsl(dir_, plain, {"-nopad"});
    ASSERT_EQ(cipher.size(), 32u);
    EXPECT_EQ(Crypt(aes, cipher, false), plain);
  }
  // 17 bytes are not a whole number of 16-byte blocks, so decryption yields nothing.
  EXPECT_EQ(Crypt(aes, std::string(17, 'x'), false), "");  // not whole blocks
  // A non-null sentinel that is never dereferenced or freed; crypt must return 0 when handed it.
  char* out = reinterpret_cast<char*>(1);
  EXPECT_EQ(aes.crypt("abc", 3, &out, true, nullptr), 0);  // *out must be null
  // An object built without generating a key, and given none through set_key_, encrypts nothing.
  CUdpAes empty(false);
  EXPECT_EQ(Crypt(empty, "abc", true), "");
}

TEST_F(UdpCryptoTest, GeneratedKeysDiffer) {
  // Built with true, each object makes its own 32-byte key; two of them must not match.
  CUdpAes a(true), b(true);
  char ka[32], kb[32];
  int la = 0, lb = 0;
  ASSERT_TRUE(a.get_key(ka, la));
  ASSERT_TRUE(b.get_key(kb, lb));
  EXPECT_EQ(la, 32);
  EXPECT_NE(std::string(ka, 32), std::string(kb, 32));
}

TEST_F(UdpCryptoTest, RsaPemAndPkcs1MatchOpenssl) {
  CUdpRsa ours;
  ASSERT_TRUE(ours.initialize(true, 1024));
  char* pem = nullptr;
  int pem_len = ours.pem_output_public_key(&pem);
  ASSERT_GT(pem_len, 0);
  const std::string pem_text(pem, size_t(pem_len));
  delete[] pem;
  ASSERT_TRUE(write_file(dir_.file("ours.pem"), pem_text));
  std::string text = run_program({"openssl", "pkey", "-pubin", "-in", dir_.file("ours.pem"), "-text", "-noout"});
  // openssl's text dump must show a 1024-bit modulus and the public exponent 65537.
  EXPECT_NE(text.find("(1024 bit)"), std::string::npos) << text;
  EXPECT_NE(text.find("Exponent: 65537"), std::string::npos) << text;

  // openssl encrypts to our key, we decrypt.
  const std::string secret = "0123456789abcdef0123456789abcdef";
  write_file(dir_.file("secret"), secret);
  run_program({"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", dir_.file("ours.pem"), "-pkeyopt",
               "rsa_padding_mode:pkcs1", "-in", dir_.file("secret"), "-out", dir_.file("to_us")});
  std::string to_us = read_file(dir_.file("to_us"));
  // A 1024-bit modulus makes every PKCS#1 ciphertext exactly 128 bytes.
  ASSERT_EQ(to_us.size(), 128u);
  unsigned char plain[1024];
  // decode returns the recovered plain length, 32 here.
  ASSERT_EQ(ours.decode(reinterpret_cast<const unsigned char*>(to_us.data()), 128, plain), 32);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(plain), 32), secret);

  // We encrypt to openssl's key, openssl decrypts.
  run_program({"openssl", "genrsa", "-out", dir_.file("theirs.key"), "1024"});
  run_program({"openssl", "pkey", "-in", dir_.file("theirs.key"), "-pubout", "-out", dir_.file("theirs.pem")});
  std::string their_pem = read_file(dir_.file("theirs.pem"));
  CUdpRsa peer;
  // peer holds only openssl's public key, read from the PEM that openssl wrote.
  ASSERT_TRUE(peer.pem_read_public_key(their_pem.data(), int(their_pem.size())));
  unsigned char cipher[128];
  ASSERT_EQ(peer.encode(reinterpret_cast<const unsigned char*>(secret.data()), 32, cipher), 128);
  write_file(dir_.file("to_them"), std::string(reinterpret_cast<char*>(cipher), 128));
  run_program({"openssl", "pkeyutl", "-decrypt", "-inkey", dir_.file("theirs.key"), "-pkeyopt",
               "rsa_padding_mode:pkcs1", "-in", dir_.file("to_them"), "-out", dir_.file("back")});
  EXPECT_EQ(read_file(dir_.file("back")), secret);
  // A public key cannot decrypt; garbage does not decrypt.
  EXPECT_EQ(peer.decode(cipher, 128, plain), 0);
  // The cipher was made for openssl's key, so our private key cannot recover it.
  EXPECT_EQ(ours.decode(cipher, 128, plain), 0);
}

TEST_F(UdpCryptoTest, RsaRefusesKeysOtherThan1024BitsWithExponent65537) {
  struct Case {
    std::vector<std::string> gen;
  } cases[] = {
      {{"openssl", "genrsa", "-out", "", "2048"}},
      {{"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-pkeyopt",
        "rsa_keygen_pubexp:3", "-out", ""}},
      {{"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", ""}},
  };
  for (Case& c : cases) {
    for (auto& a : c.gen) {
      // An empty argument marks where the key file's path goes; each case writes over the same
      // file "k".
      if (a.empty()) a = dir_.file("k");
    }
    run_program(c.gen);
    run_program({"openssl", "pkey", "-in", dir_.file("k"), "-pubout", "-out", dir_.file("k.pem")});
    std::string pem = read_file(dir_.file("k.pem"));
    ASSERT_FALSE(pem.empty());
    CUdpRsa rsa;
    // c.gen[1] names the openssl command, so a failure shows which kind of key was accepted.
    EXPECT_FALSE(rsa.pem_read_public_key(pem.data(), int(pem.size()))) << c.gen[1];
  }
  CUdpRsa rsa;
  // A well-framed PEM whose body is no RSA key must be refused.
  EXPECT_FALSE(rsa.pem_read_public_key("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", 55));
}

TEST(UdpDatagramPiecesTest, BitmapCountsAndLoadsWords) {
  CBigbit bits;
  // reset(40) sizes the bitmap to 40 bits, indexes 0 to 39.
  bits.reset(40);
  bits.set(0, true);
  bits.set(39, true);
  // Setting a bit twice still counts once, so count stays at 2.
  bits.set(39, true);
  bits.set(40, true);  // beyond: ignored
  EXPECT_EQ(bits.count(), 2u);
  EXPECT_FALSE(bits[40]);
  uint32_t words[2] = {0xFFFFFFFFu, 0xFFFFFFFFu};
  // Two full words give 64 ones, but only 40 bits exist: 32 from the first word plus the low 8 of
  // the second.
  bits.Init(words, 40);
  EXPECT_EQ(bits.count(), 40u);  // high bits of the last word cleared
  // With only one word present, the second word counts as zero, so 32 bits remain.
  bits.Init(words, 40, 1);       // only one word present
  EXPECT_EQ(bits.count(), 32u);
  uint32_t out[2];
  // Copy writes the bitmap back as words; the second is zero because Init loaded only one.
  bits.Copy(out, 2);
  EXPECT_EQ(out[0], 0xFFFFFFFFu);
  EXPECT_EQ(out[1], 0u);
}

TEST(UdpDatagramPiecesTest, KeysOrderFieldByFieldUnsigned) {
  SOCK_INDEX a{1, 2, 3, 4};
  // The order compares fields from first to last, and a later field decides only when all earlier
  // ones are equal.
  EXPECT_TRUE((a < SOCK_INDEX{2, 0, 0, 0}));
  EXPECT_TRUE((a < SOCK_INDEX{1, 3, 0, 0}));
  EXPECT_TRUE((a < SOCK_INDEX{1, 2, 4, 0}));
  EXPECT_TRUE((a < SOCK_INDEX{1, 2, 3, 5}));
  EXPECT_FALSE((a < a));
  // 0x7FFFFFFF comes before 0x80000000 only under an unsigned comparison; a signed one would treat
  // the second as negative.
  EXPECT_TRUE((SOCK_INDEX{0x7FFFFFFF, 0, 0, 0} < SOCK_INDEX{0x80000000u, 0, 0, 0}));
  // 0xD22000 is 13,770,752 bytes, which is exactly 10496 parts of 1312 bytes.
  EXPECT_EQ(quorv::rudp::PartCount(0xD22000), 10496u);
  // The last part holds what is left: 1359 - 1312 = 47, while 2624 = 2 * 1312 ends on a full part.
  EXPECT_EQ(quorv::rudp::PartLength(1359, 1), 47u);
  EXPECT_EQ(quorv::rudp::PartLength(2624, 1), 1312u);
}

// A whole datagram with one byte changed anywhere (head, body or CRC) is
// never taken as valid: a body whose parser would accept it stands behind
// the CRC alone.
TEST(UdpDatagramPiecesTest, EveryDamagedByteIsRefused) {
  struct Case {
    uint8_t type;
    size_t head_len;
    size_t body;
  } cases[] = {{UDP_DATA_RELIABLE, 24, 40}, {UDP_DATA, 24, 1}, {UDP_BIGPACK_PART, 28, 100}, {UDP_ACK_RES, 24, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.type));
    UDP_CTRL_MSG msg{};
    msg.head.magic = quorv::rudp::kMagic;
    msg.head.version = 3;
    msg.head.type = c.type;
    msg.head.head_len = uint8_t(c.head_len);
    msg.head.body_len = uint16_t(c.body);
    msg.head.src_port = 4000;
    msg.head.dst_port = 5000;
    msg.head.value = 1;
    // The payload starts after any head bytes beyond 24: 4 bytes in for BIGPACK_PART, where
    // WriteU32 stores the value 2000.
    uint8_t* data = msg.body + (c.head_len - 24);
    if (c.type == UDP_BIGPACK_PART) {
      msg.head.big_flag = 1;
      quorv::rudp::WriteU32(msg.body, 2000);
    }
    for (size_t i = 0; i < c.body; ++i) data[i] = uint8_t(i * 37 + 1);
    // SealDatagram computes the CRC over the filled datagram and returns its whole length on the
    // wire.
    const size_t len = quorv::rudp::SealDatagram(&msg);
    const std::string whole(reinterpret_cast<const char*>(&msg), len);
    ASSERT_EQ(quorv::rudp::ParseDatagram(whole.data(), whole.size(), nullptr), quorv::rudp::DatagramKind::kValid);
    for (size_t at = 0; at < len; ++at) {
      // Each byte is flipped in its low bit, its high bit and all eight bits, and every damaged
      // copy must be refused.
      for (uint8_t flip : {0x01, 0x80, 0xFF}) {
        std::string damaged = whole;
        damaged[at] = char(damaged[at] ^ flip);
        EXPECT_NE(quorv::rudp::ParseDatagram(damaged.data(), damaged.size(), nullptr),
                  quorv::rudp::DatagramKind::kValid)
            << "byte " << at << " ^ " << int(flip);
      }
    }
  }
}

}  // namespace
