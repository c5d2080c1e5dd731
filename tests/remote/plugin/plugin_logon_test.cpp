// The plugin logon message: its bounds, the new form's Host and Session
// lines, the old form, and the 24-byte result.
#include "remote/plugin/plugin_logon.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using quorv::CheckPluginLogon;
using quorv::PluginLogon;

// Writes v little-endian at m[at] through m[at + 3], so 62 becomes the bytes 3e 00 00 00; the
// caller must already have sized m past at + 4.
void Put32(std::string &m, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) m[at + i] = static_cast<char>(v >> (8 * i));
}

// Each field set to -1 is filled in from the text or the built size, so a row changes only the one
// field it is testing.
struct Message {
  std::string tag = "remt";
  std::string text;
  uint16_t version = 1;
  int64_t text_length = -1;  // -1: the text's
  int64_t code_length = -1;  // -1: 4 + text
  uint32_t n = 0;
  int64_t total = -1;  // -1: the message's size
  size_t cut = 0;      // bytes dropped from the end after building

  // Lays out a zeroed 40-byte head with the tag at 0, n at 20, the block length at 32 and the
  // total at 8, then adds the version, the text length and the text. The default text below is 31
  // bytes, which gives a block of 35 and a message of 75.
  std::string Build() const {
    const uint32_t t = text_length < 0 ? static_cast<uint32_t>(text.size()) : static_cast<uint32_t>(text_length);
    // By default the block covers the text plus its 4-byte prefix, which holds the version and the
    // text length.
    const uint32_t l = code_length < 0 ? 4 + static_cast<uint32_t>(text.size()) : static_cast<uint32_t>(code_length);
    std::string m(40, '\0');
    m.replace(0, 4, tag);
    Put32(m, 20, n);
    Put32(m, 32, l);
    m += std::string(1, static_cast<char>(version & 0xFF)) + std::string(1, static_cast<char>(version >> 8));
    m += std::string(1, static_cast<char>(t & 0xFF)) + std::string(1, static_cast<char>(t >> 8));
    m += text;
    m.resize(m.size() - cut);
    // The total is written after the cut, so by default it matches the bytes the checker gets;
    // only an explicit total makes them differ.
    Put32(m, 8, total < 0 ? static_cast<uint32_t>(m.size()) : static_cast<uint32_t>(total));
    return m;
  }
};

PluginLogon Check(const std::string &m) {
  return CheckPluginLogon(reinterpret_cast<const uint8_t *>(m.data()), m.size());
}

TEST(PluginLogon, NewAndOldForms) {
  struct Row {
    const char *tag;
    std::string text;
    int result;
    std::string session;
    const char *plugin;
  };
  const std::string forty = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
  // In the old-form rows the session is the text from byte 8 on, and the plugin follows the tag. A
  // 31-byte text yields result 5.
  const Row rows[] = {
      {"remt", "Host:ZKSRC_HTTPS://10.0.0.5:443/abc/desktop\nSession:s1", 1, "s1", "desktop"},
      {"file", "Host:ZKOBS://box.file\nSession:s2", 1, "s2", "file"},
      {"remt", "Host:zkobs://box.file", 1, "", "file"},
      {"remt", "Host:ZKSRC://abc/file\nSession:s3", 1, "s3", "file"},
      {"remt", "Host:ZKSRC://12/desktop\nSession:s4", 1, "s4", "desktop"},
      {"remt", "Session:a%20b\nHost:ZKSRC%3A%2F%2Fh%2Ffile%3Bx=1", 1, "a b", "file"},  // decoded, cut at ';'
      {"remt", "Host:ZKSRC:\\\\h\\file\nSession:s5", 1, "s5", "file"},                 // backslashes
      // An address without a further '/' is no plugin URL: the old form.
      {"remt", "Host:ZKSRC://10.0.0.5/desktop\nSession:" + forty, 1, forty.substr(8), "desktop"},
      {"remt", forty, 1, forty.substr(8), "desktop"},
      {"file", forty, 1, forty.substr(8), "file"},
      {"xxxx", forty, 1, forty.substr(8), ""},
      {"remt", forty.substr(0, 31), 5, "", ""},
      {"remt", forty + std::string(1, '\0') + "tail", 1, forty.substr(8), "desktop"},  // ends at a zero byte
  };
  // Every row uses the default lengths and version, so each one is well formed; session and plugin
  // are only compared when the result is 1.
  for (const Row &r : rows) {
    Message m;
    m.tag = r.tag;
    m.text = r.text;
    const PluginLogon got = Check(m.Build());
    ASSERT_TRUE(got.well_formed) << r.text;
    EXPECT_EQ(r.result, got.result) << r.text;
    if (r.result != 1) continue;
    EXPECT_EQ(r.session, got.session) << r.text;
    EXPECT_EQ(r.plugin, got.plugin) << r.text;
  }
}

TEST(PluginLogon, Bounds) {
  const std::string text = "Host:ZKSRC://abc/file\nSession:s";
  struct Row {
    const char *what;
    Message m;
    bool well_formed;
    int result;
  };
  // Starts from a valid new-form message and applies a single change, so each row differs from
  // "ok" in one field only.
  auto with = [&](auto change) {
    Message m;
    m.text = text;
    change(m);
    return m;
  };
  const Row rows[] = {
      {"ok", with([](Message &) {}), true, 1},
      {"version 2", with([](Message &m) { m.version = 2; }), true, 2},
      {"text longer than its block", with([](Message &m) { m.code_length = 10; }), true, 2},
      // The text's 4-byte prefix counts: a block of text + 3 bytes is one short.
      {"block one byte short of its text", with([](Message &m) { m.code_length = 4 + m.text.size() - 1; }), true, 2},
      {"block one byte short, ending the message",
       with([](Message &m) {
         // The cut drops the last text byte, so the recomputed total is 74 while the block stays
         // at 34.
         m.code_length = 4 + m.text.size() - 1;
         m.cut = 1;
       }),
       true, 2},
      {"block past the end", with([](Message &m) { m.code_length = 4000; }), true, 2},
      {"block of 3 bytes", with([](Message &m) { m.code_length = 3; }), true, 2},
      {"block past the end by wrap", with([](Message &m) { m.code_length = 0xFFFFFFF0u; }), true, 2},
      {"n + 24 past the end", with([](Message &m) { m.n = 4000; }), false, 0},
      {"n + 24 wraps", with([](Message &m) { m.n = 0xFFFFFFF0u; }), false, 0},
      {"shorter than its total", with([](Message &m) { m.total = 4000; }), false, 0},
      {"under 40 bytes", with([](Message &m) { m.cut = m.text.size() + 10; }), true, 2},
  };
  // Rows that are not well formed have no meaningful result, so only well_formed is compared for
  // them.
  for (const Row &r : rows) {
    const PluginLogon got = Check(r.m.Build());
    EXPECT_EQ(r.well_formed, got.well_formed) << r.what;
    if (r.well_formed) {
      EXPECT_EQ(r.result, got.result) << r.what;
    }
  }
  EXPECT_FALSE(CheckPluginLogon(nullptr, 0).well_formed);
  // Twenty bytes are too few to hold the words at 8 and 20.
  const std::string tiny(20, '\0');
  EXPECT_FALSE(Check(tiny).well_formed);
}

TEST(PluginLogon, ResultBytes) {
  const std::string ok = quorv::PluginLogonResult(1);
  ASSERT_EQ(24u, ok.size());
  // Six little-endian 32-bit words: 0x10, 0xF2, 8, 2, the result, and 2.
  EXPECT_EQ(std::string("\x10\0\0\0\xF2\0\0\0\x08\0\0\0\x02\0\0\0\x01\0\0\0\x02\0\0\0", 24), ok);
  // Result 5 lands in bytes 16-19, and the word after it is zero here, unlike the 2 that follows
  // result 1.
  EXPECT_EQ(std::string("\x05\0\0\0\0\0\0\0", 8), quorv::PluginLogonResult(5).substr(16));
}

}  // namespace
