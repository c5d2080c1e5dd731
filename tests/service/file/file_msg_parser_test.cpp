// FileMsgParser's transfers without a connection: messages dispatched on the
// test's thread into a scripted stream, so the map of transfers can be looked
// at between messages. A transfer leaves the map as soon as it has finished,
// after the step that finished it returned (the sanitizer build catches a
// transfer deleted inside its own step).
#include "service/file/file_msg_parser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <cstring>
#include <string>

#include "core/buffer/mem_alloctor.h"
#include "file_test_helpers.h"
#include "support/fake_plugin_stream.h"
#include "support/temp_dir.h"

namespace quorv {
namespace {

std::string U16(const std::string& ascii) {
  std::string out;
  for (char c : ascii) out += std::string{c, '\0'};
  return out + std::string(2, '\0');
}

std::string DataBody(uint32_t flags, const std::string& data) {
  std::string h(20, '\0');
  const uint32_t fields[5] = {flags, 20, static_cast<uint32_t>(data.size()), static_cast<uint32_t>(data.size()), 0};
  std::memcpy(&h[0], fields, 20);
  return h + data;
}

std::string UploadBody(const std::string& destination) {
  const std::string dest = U16(destination);
  std::string body(12, '\0');
  const uint16_t fields[4] = {12, 0, 12, static_cast<uint16_t>(dest.size())};
  std::memcpy(&body[0], fields, 8);
  return body + dest;
}

class FileParserTransfers : public ::testing::Test {
 protected:
  void SetUp() override {
    stream_ = new test::FakePluginStream();
    parser_ = new FileMsgParser(stream_.get());
  }
  void Dispatch(const std::string& message) {
    CRefObj<IBuffer> buffer = cpy2buf(message.data(), static_cast<unsigned long>(message.size()));
    parser_->SeparationMessage(buffer->GetPointer(), buffer->GetSize(), buffer.get());
  }
  // The id byte of every message written so far.
  std::string Ids() {
    const std::string w = stream_->Written();
    std::string ids;
    for (size_t at = 0; at + 24 <= w.size();) {
      uint32_t outer;
      std::memcpy(&outer, w.data() + at, 4);
      ids += static_cast<char>('0' + w[at + 12]);
      at += 8 + outer;
    }
    return ids;
  }
  std::string File(const std::string& name, size_t size) {
    const std::string path = dir_.file(name);
    EXPECT_TRUE(test::write_file(path, std::string(size, 'z')));
    return path;
  }

  test::TempDir dir_;
  CRefObj<test::FakePluginStream> stream_;
  CRefObj<FileMsgParser> parser_;
};

TEST_F(FileParserTransfers, DownloadsLeaveTheMapWhenTheirLastPieceIsSent) {
  const struct {
    size_t size;
    size_t controls_to_finish;  // control messages after the request
  } rows[] = {{0, 0}, {1, 0}, {131072, 0}, {131073, 1}, {300000, 2}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.size);
    const std::string path = File("d" + std::to_string(row.size), row.size);
    Dispatch(test::FileMessage(0x03, 0, 9, U16(path)));
    uint32_t transfer;
    const std::string written = stream_->Written();
    ASSERT_GE(written.size(), 44u);
    std::memcpy(&transfer, written.data() + written.size() - 44 - std::min<size_t>(row.size, 131072) + 20, 4);
    for (size_t i = 0; i < row.controls_to_finish; ++i) {
      EXPECT_EQ(1u, parser_->TransferCount());
      Dispatch(test::FileMessage(0x06, transfer, 9, ""));
    }
    EXPECT_EQ(0u, parser_->TransferCount());
  }
  // A file that cannot be opened leaves nothing behind either.
  Dispatch(test::FileMessage(0x03, 0, 9, U16(dir_.file("missing"))));
  EXPECT_EQ(0u, parser_->TransferCount());
}

// The root directory is never deleted, however a peer spells it. The parser
// runs in a child process shut in a folder of its own (chroot), so that a
// parser that did delete "/" would only empty that folder.
TEST_F(FileParserTransfers, DeletingTheRootIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for chroot";
  const std::string jail = dir_.file("jail");
  ASSERT_EQ(0, ::mkdir(jail.c_str(), 0755));
  ASSERT_EQ(0, ::mkdir((jail + "/etc").c_str(), 0755));
  ASSERT_EQ(0, ::mkdir((jail + "/gone").c_str(), 0755));
  ASSERT_TRUE(test::write_file(jail + "/etc/keep", "kept"));
  ASSERT_TRUE(test::write_file(jail + "/gone/x", "x"));
  ASSERT_EQ(0, ::symlink("/", (jail + "/up").c_str()));
  const struct {
    const char* path;
    int32_t result;
    uint32_t error;
  } rows[] = {
      {"/", -1, EPERM},      {"//", -1, EPERM},    {"/.", -1, EPERM},  {"/etc/..", -1, EPERM},
      {"\\", -1, EPERM},     {"/etc/../", -1, EPERM}, {"/up/", -1, EPERM}, {"/gone", 0, 0},
  };

  int answers[2];
  ASSERT_EQ(0, ::pipe(answers));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(answers[0]);
    if (::chroot(jail.c_str()) != 0 || ::chdir("/") != 0) ::_exit(2);
    for (const auto& row : rows) {
      Dispatch(test::FileMessage(0x07, 0, 9, U16(row.path)));
      const std::string w = stream_->Written();
      if (w.size() < 8 || ::write(answers[1], w.data() + w.size() - 8, 8) != 8) ::_exit(3);
    }
    ::_exit(0);
  }
  ::close(answers[1]);
  std::string got;
  char chunk[256];
  for (ssize_t n; (n = ::read(answers[0], chunk, sizeof chunk)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    got.append(chunk, static_cast<size_t>(n));
  }
  ::close(answers[0]);
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_EQ(8 * (sizeof rows / sizeof rows[0]), got.size());
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    int32_t result;
    uint32_t error;
    std::memcpy(&result, got.data() + 8 * i, 4);
    std::memcpy(&error, got.data() + 8 * i + 4, 4);
    EXPECT_EQ(rows[i].result, result) << rows[i].path;
    EXPECT_EQ(rows[i].error, error) << rows[i].path;
  }
  EXPECT_EQ("kept", test::read_file(jail + "/etc/keep"));
  struct stat st {};
  EXPECT_EQ(0, ::lstat((jail + "/up").c_str(), &st));
  EXPECT_NE(0, ::lstat((jail + "/gone").c_str(), &st));
}

TEST_F(FileParserTransfers, UploadsLeaveTheMapAtTheEndOrOnTheirRespond) {
  Dispatch(test::FileMessage(0x04, 0, 5, UploadBody(dir_.file("a"))));
  Dispatch(test::FileMessage(0x04, 0, 6, UploadBody(dir_.file("b"))));
  ASSERT_EQ(2u, parser_->TransferCount());
  EXPECT_EQ("66", Ids());  // two acceptances
  // Transfer ids: the operation count, 1 and 2.
  Dispatch(test::FileMessage(0x05, 1, 5, DataBody(0x0A, "first")));
  Dispatch(test::FileMessage(0x05, 1, 5, DataBody(0x01, "")));  // no data flag: nothing happens, end included
  EXPECT_EQ(2u, parser_->TransferCount());
  Dispatch(test::FileMessage(0x06, 1, 5, ""));  // a download's control does not move an upload
  Dispatch(test::FileMessage(0x05, 1, 5, DataBody(0x09, "last")));
  EXPECT_EQ(1u, parser_->TransferCount());
  EXPECT_EQ("firstlast", test::read_file(dir_.file("a")));
  Dispatch(test::FileMessage(0x05, 2, 6, DataBody(0x0A, "kept")));
  Dispatch(test::FileMessage(0x14, 2, 6, std::string(8, '\0')));
  EXPECT_EQ(0u, parser_->TransferCount());
  EXPECT_EQ("kept", test::read_file(dir_.file("b.###")));  // for a later resume
  EXPECT_EQ("66666", Ids());                               // two acceptances, three acknowledgements
}

// A data message whose header size and data length add up past 32 bits:
// 0xFFFFFFF8 + 0x1C would wrap to 20, inside a 28-byte body. It is refused
// without an answer and the upload goes on with the next message.
TEST_F(FileParserTransfers, DataWhoseBoundsWrapIsRefusedAndTheUploadGoesOn) {
  Dispatch(test::FileMessage(0x04, 0, 5, UploadBody(dir_.file("w"))));
  ASSERT_EQ(1u, parser_->TransferCount());
  ASSERT_EQ("6", Ids());
  std::string wrapping = DataBody(0x0B, "12345678");
  const uint32_t bounds[2] = {0xFFFFFFF8u, 0x1Cu};
  std::memcpy(&wrapping[4], bounds, 8);
  ASSERT_EQ(28u, wrapping.size());
  Dispatch(test::FileMessage(0x05, 1, 5, wrapping));
  EXPECT_EQ(1u, parser_->TransferCount());
  EXPECT_EQ("6", Ids());
  EXPECT_EQ("", test::read_file(dir_.file("w.###")));
  Dispatch(test::FileMessage(0x05, 1, 5, DataBody(0x0B, "whole")));
  EXPECT_EQ(0u, parser_->TransferCount());
  EXPECT_EQ("66", Ids());
  EXPECT_EQ("whole", test::read_file(dir_.file("w")));
}

}  // namespace
}  // namespace quorv
